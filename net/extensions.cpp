/*
 * Builds and parses the payloads of a HELLO, of the trailer behind a FILE_START, and of the
 * packets for digests, verdicts, rejections, resuming, progress and identity proofs. Encoders
 * check their fields with require and throw FramingError, while decoders return an ExtensionError
 * inside a Decoded value. HELLO and trailer are lists of tagged entries that pass through
 * append_entry and split_entries; the packets led by a transfer id have a fixed size that
 * fixed_payload checks. Numbers longer than a byte are big-endian, and no state is kept between
 * calls.
 */
#include "net/extensions.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

#include "net/socket_error.h"

namespace {

// The value is a view into the payload it was split from, so an Entry must not outlive those
// bytes; the decoders copy what they keep.
struct Entry {
    quint16 tag = 0;
    QByteArrayView value;
};

// Splits TLV entries; a declared length past the end is a truncation, not a shorter entry.
Decoded<QList<Entry>> split_entries(QByteArrayView bytes, int max_entries)
{
    QList<Entry> entries;
    while (!bytes.isEmpty()) {
        if (bytes.size() < TLV_HEADER_SIZE)
            return ExtensionError::TRUNCATED;
        // Two bytes of tag, two of length, then the value: 00 01 00 03 61 62 63 gives tag 1,
        // length 3 and the value abc, and the next entry starts 7 bytes on.
        const quint16 tag = qFromBigEndian<quint16>(bytes.data());
        const qsizetype length = qFromBigEndian<quint16>(bytes.data() + 2);
        if (bytes.size() - TLV_HEADER_SIZE < length)
            return ExtensionError::TRUNCATED;
        // Asked before the append, so exactly max_entries are allowed. Entries with unknown tags
        // count as well.
        if (entries.size() == max_entries)
            return ExtensionError::TOO_MANY_ENTRIES;
        entries.append({tag, bytes.sliced(TLV_HEADER_SIZE, length)});
        bytes = bytes.sliced(TLV_HEADER_SIZE + length);
    }
    return entries;
}

// The length field has 16 bits, so the value must fit in 65535 bytes; nothing here checks it.
void append_entry(QByteArray &out, quint16 tag, QByteArrayView value)
{
    char header[TLV_HEADER_SIZE];
    qToBigEndian(tag, header);
    qToBigEndian(quint16(value.size()), header + 2);
    out.append(header, TLV_HEADER_SIZE);
    out.append(value);
}

// Puts the most significant byte first, whatever the machine's own order: 258 becomes 00 00 01 02.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray be64(quint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// Reads without a bounds check: the caller must have made sure that four bytes lie at that
// position.
quint32 read32(QByteArrayView bytes, qsizetype at)
{
    return qFromBigEndian<quint32>(bytes.data() + at);
}

quint64 read64(QByteArrayView bytes, qsizetype at)
{
    return qFromBigEndian<quint64>(bytes.data() + at);
}

// Lower-case letters, digits and inner hyphens: a name that can never be mistaken.
bool is_extension_name(QByteArrayView name)
{
    // The empty test comes first because front() and back() need a byte to look at. A name like
    // a-1 passes, while -a, a- and A do not.
    if (name.isEmpty() || name.size() > MAX_EXTENSION_NAME_BYTES || name.front() == '-'
        || name.back() == '-')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

[[noreturn]] void refuse(const char *what)
{
    throw FramingError(QString::fromLatin1(what));
}

void require(bool condition, const char *what)
{
    if (!condition)
        refuse(what);
}

// Payloads of a fixed layout begin with the transfer id and are exactly their size.
Decoded<quint32> fixed_payload(QByteArrayView payload, qsizetype size)
{
    // For a size of 5, four bytes are TRUNCATED and six are WRONG_LENGTH. Settling the size first
    // keeps read32, and the callers' own reads afterwards, inside the payload.
    if (payload.size() != size)
        return payload.size() < size ? ExtensionError::TRUNCATED : ExtensionError::WRONG_LENGTH;
    const quint32 id = read32(payload, 0);
    if (id == 0)
        return ExtensionError::ZERO_TRANSFER_ID;
    return id;
}

} // namespace

QString describe(ExtensionError error)
{
    // There is no default case, so a compiler can warn when a new error has no text; a value
    // outside the enum reaches the last return.
    switch (error) {
    case ExtensionError::TOO_LONG:
        return QStringLiteral("payload longer than its limit");
    case ExtensionError::TRUNCATED:
        return QStringLiteral("payload ends inside a field");
    case ExtensionError::WRONG_LENGTH:
        return QStringLiteral("payload longer than its fixed size");
    case ExtensionError::BAD_MAGIC:
        return QStringLiteral("payload does not begin with QMEX");
    case ExtensionError::BAD_VERSION:
        return QStringLiteral("announcement version 0");
    case ExtensionError::TOO_MANY_ENTRIES:
        return QStringLiteral("more entries than allowed");
    case ExtensionError::DUPLICATE_ENTRY:
        return QStringLiteral("an entry that may appear once appears twice");
    case ExtensionError::MISSING_ENTRY:
        return QStringLiteral("a required entry is missing");
    case ExtensionError::BAD_ENTRY:
        return QStringLiteral("an entry of the wrong size or encoding");
    case ExtensionError::ZERO_TRANSFER_ID:
        return QStringLiteral("transfer id 0");
    case ExtensionError::RESUME_WITHOUT_VERIFY:
        return QStringLiteral("resume offered without verification");
    case ExtensionError::ZERO_OFFSET:
        return QStringLiteral("resume offset 0");
    case ExtensionError::OFFSET_PAST_SIZE:
        return QStringLiteral("resume offset past the file's size");
    case ExtensionError::OFFSET_MISMATCH:
        return QStringLiteral("resume offset differs from the offer");
    }
    return QStringLiteral("unknown error");
}

// Writes the magic, a two-byte version and then the entries, leaving out software, key and nonce
// when they are empty. A field beyond its limits throws and no payload is returned.
QByteArray encode_hello(const Hello &hello)
{
    require(hello.version != 0, "HELLO version 0");
    require(hello.extensions.size() <= MAX_EXTENSION_NAMES, "HELLO names too many extensions");
    require(hello.public_key.isEmpty() || hello.public_key.size() == ED25519_PUBLIC_KEY_SIZE,
            "HELLO public key is not 32 bytes");
    require(hello.nonce.isEmpty() || hello.nonce.size() == NONCE_SIZE,
            "HELLO nonce is not 32 bytes");
    QByteArray out(EXTENSION_MAGIC.data(), EXTENSION_MAGIC.size());
    char version[2];
    qToBigEndian(hello.version, version);
    out.append(version, 2);
    for (const QByteArray &name : hello.extensions) {
        require(is_extension_name(name), "HELLO extension name is malformed");
        append_entry(out, quint16(HelloTag::EXTENSION), name);
    }
    if (!hello.software.isEmpty()) {
        const QByteArray software = hello.software.toUtf8();
        require(software.size() <= MAX_SOFTWARE_BYTES, "HELLO software text too long");
        append_entry(out, quint16(HelloTag::SOFTWARE), software);
    }
    // One algorithm byte goes ahead of the 32 key bytes, so the entry's value is 33 bytes long.
    if (!hello.public_key.isEmpty())
        append_entry(out, quint16(HelloTag::PUBLIC_KEY),
                     QByteArray(1, char(KEY_ALGORITHM_ED25519)) + hello.public_key);
    if (!hello.nonce.isEmpty())
        append_entry(out, quint16(HelloTag::NONCE), hello.nonce);
    // The fields have their own limits above; this one holds for their sum, entry headers
    // included.
    require(out.size() <= MAX_HELLO_PAYLOAD, "HELLO longer than 4096 bytes");
    return out;
}

// Checks from the outside in: total size, magic, version, the split into entries, then each entry.
// The first problem found is returned in place of a half-filled Hello. Kept values are copied, so
// the result does not depend on the payload's memory.
Decoded<Hello> decode_hello(QByteArrayView payload)
{
    if (payload.size() > MAX_HELLO_PAYLOAD)
        return ExtensionError::TOO_LONG;
    // With magic and version present, the reads and slices below stay in range. A payload of just
    // this size can be a valid HELLO without entries.
    if (payload.size() < EXTENSION_MAGIC.size() + 2)
        return ExtensionError::TRUNCATED;
    if (payload.first(EXTENSION_MAGIC.size()) != EXTENSION_MAGIC)
        return ExtensionError::BAD_MAGIC;
    Hello hello;
    hello.version = qFromBigEndian<quint16>(payload.data() + EXTENSION_MAGIC.size());
    if (hello.version == 0)
        return ExtensionError::BAD_VERSION;
    auto split = split_entries(payload.sliced(EXTENSION_MAGIC.size() + 2), MAX_HELLO_ENTRIES);
    if (auto *error = std::get_if<ExtensionError>(&split))
        return *error;
    bool seen_software = false, seen_key = false, seen_nonce = false;
    for (const Entry &entry : std::get<QList<Entry>>(split)) {
        switch (HelloTag(entry.tag)) {
        case HelloTag::EXTENSION:
            // A name this side cannot read is an extension it does not speak.
            if (is_extension_name(entry.value) && !hello.speaks(entry.value)) {
                // Only names not yet held count towards this limit; a repeated one is skipped and
                // is no error. The number of raw entries was already limited in the split.
                if (hello.extensions.size() == MAX_EXTENSION_NAMES)
                    return ExtensionError::TOO_MANY_ENTRIES;
                hello.extensions.append(entry.value.toByteArray());
            }
            break;
        case HelloTag::SOFTWARE: {
            // exchange returns the old value and sets the flag, so the first entry passes and a
            // second one is a duplicate.
            if (std::exchange(seen_software, true))
                return ExtensionError::DUPLICATE_ENTRY;
            std::optional<QString> text = decode_utf8_strict(entry.value);
            if (entry.value.size() > MAX_SOFTWARE_BYTES || !text)
                return ExtensionError::BAD_ENTRY;
            hello.software = *text;
            break;
        }
        case HelloTag::PUBLIC_KEY:
            // The flag is set before the algorithm is looked at, so two key entries are a
            // duplicate even if one has an unknown algorithm.
            if (std::exchange(seen_key, true))
                return ExtensionError::DUPLICATE_ENTRY;
            // A key of an algorithm not known here is ignored like an unknown entry.
            if (!entry.value.isEmpty() && quint8(entry.value[0]) == KEY_ALGORITHM_ED25519) {
                if (entry.value.size() != 1 + ED25519_PUBLIC_KEY_SIZE)
                    return ExtensionError::BAD_ENTRY;
                hello.public_key = entry.value.sliced(1).toByteArray();
            }
            break;
        case HelloTag::NONCE:
            if (std::exchange(seen_nonce, true))
                return ExtensionError::DUPLICATE_ENTRY;
            if (entry.value.size() != NONCE_SIZE)
                return ExtensionError::BAD_ENTRY;
            hello.nonce = entry.value.toByteArray();
            break;
        // Entries with unknown tags are passed over, so a peer may send more than this side
        // understands.
        default:
            break;
        }
    }
    return hello;
}

// Puts the trailer straight behind an ordinary FILE_START payload. Features and transfer id are
// written even when features is 0, because the decoder requires both; the source tag is written
// only when it is not empty.
QByteArray encode_file_start_with_trailer(quint64 filesize, const QString &filename,
                                          const FileStartTrailer &trailer)
{
    require(trailer.transfer_id != 0, "FILE_START trailer with transfer id 0");
    // The resume bit alone is refused here, and the decoder answers it with RESUME_WITHOUT_VERIFY;
    // verify alone is fine.
    require(!(trailer.features & FEATURE_RESUME) || (trailer.features & FEATURE_VERIFY),
            "FILE_START trailer offers resume without verification");
    require(trailer.source_tag.size() <= MAX_SOURCE_TAG_BYTES,
            "FILE_START source tag longer than 32 bytes");
    QByteArray payload = encode_file_start(filesize, filename);
    payload.append(EXTENSION_MAGIC);
    append_entry(payload, quint16(TrailerTag::FEATURES), be32(trailer.features));
    append_entry(payload, quint16(TrailerTag::TRANSFER_ID), be32(trailer.transfer_id));
    if (!trailer.source_tag.isEmpty())
        append_entry(payload, quint16(TrailerTag::SOURCE_TAG), trailer.source_tag);
    return payload;
}

// Has three outcomes: an error, a trailer, or an empty optional for a FILE_START without one,
// which is valid. The name itself is only skipped, not checked.
Decoded<std::optional<FileStartTrailer>> decode_file_start_trailer(QByteArrayView payload)
{
    if (payload.size() < FILE_START_FIXED_SIZE)
        return ExtensionError::TRUNCATED;
    // The name's length is the 16-bit number at byte 8, and the trailer begins behind the name: a
    // length of 6 puts it 6 bytes past the fixed part.
    const qsizetype name_end = FILE_START_FIXED_SIZE + qFromBigEndian<quint16>(payload.data() + 8);
    // A name cut short by the payload's end leaves no room for a trailer.
    if (payload.size() <= name_end)
        return std::optional<FileStartTrailer>();
    const QByteArrayView rest = payload.sliced(name_end);
    if (rest.size() > MAX_FILE_START_TRAILER)
        return ExtensionError::TOO_LONG;
    if (rest.size() < EXTENSION_MAGIC.size())
        return ExtensionError::TRUNCATED;
    if (rest.first(EXTENSION_MAGIC.size()) != EXTENSION_MAGIC)
        return ExtensionError::BAD_MAGIC;
    auto split = split_entries(rest.sliced(EXTENSION_MAGIC.size()), MAX_TRAILER_ENTRIES);
    if (auto *error = std::get_if<ExtensionError>(&split))
        return *error;
    FileStartTrailer trailer;
    bool seen_features = false, seen_id = false, seen_tag = false;
    for (const Entry &entry : std::get<QList<Entry>>(split)) {
        switch (TrailerTag(entry.tag)) {
        case TrailerTag::FEATURES:
            if (std::exchange(seen_features, true))
                return ExtensionError::DUPLICATE_ENTRY;
            if (entry.value.size() != 4)
                return ExtensionError::BAD_ENTRY;
            trailer.features = read32(entry.value, 0);
            break;
        case TrailerTag::TRANSFER_ID:
            if (std::exchange(seen_id, true))
                return ExtensionError::DUPLICATE_ENTRY;
            if (entry.value.size() != 4)
                return ExtensionError::BAD_ENTRY;
            trailer.transfer_id = read32(entry.value, 0);
            if (trailer.transfer_id == 0)
                return ExtensionError::ZERO_TRANSFER_ID;
            break;
        case TrailerTag::SOURCE_TAG:
            if (std::exchange(seen_tag, true))
                return ExtensionError::DUPLICATE_ENTRY;
            // An empty tag is an error, as the encoder leaves the whole entry out instead.
            if (entry.value.isEmpty() || entry.value.size() > MAX_SOURCE_TAG_BYTES)
                return ExtensionError::BAD_ENTRY;
            trailer.source_tag = entry.value.toByteArray();
            break;
        default:
            break;
        }
    }
    // Asked after the loop, because the entries may come in any order.
    if (!seen_features || !seen_id)
        return ExtensionError::MISSING_ENTRY;
    if (trailer.has(FEATURE_RESUME) && !trailer.has(FEATURE_VERIFY))
        return ExtensionError::RESUME_WITHOUT_VERIFY;
    return std::optional<FileStartTrailer>(std::move(trailer));
}

QByteArray encode_file_digest(const FileDigest &digest)
{
    require(digest.transfer_id != 0, "FILE_DIGEST with transfer id 0");
    require(digest.sha256.size() == SHA256_SIZE, "FILE_DIGEST digest is not 32 bytes");
    return be32(digest.transfer_id) + digest.sha256;
}

// The payload is 4 bytes of id and 32 of digest; fixed_payload has proved the length, so the slice
// is a whole digest.
Decoded<FileDigest> decode_file_digest(QByteArrayView payload)
{
    auto id = fixed_payload(payload, 4 + SHA256_SIZE);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    return FileDigest{std::get<quint32>(id), payload.sliced(4).toByteArray()};
}

// Lays out the id, one byte of code and the digest: 4 + 1 + 32 = 37 bytes.
QByteArray encode_file_verdict(const FileVerdict &verdict)
{
    require(verdict.transfer_id != 0, "FILE_VERDICT with transfer id 0");
    require(verdict.receiver_sha256.size() == SHA256_SIZE, "FILE_VERDICT digest is not 32 bytes");
    return be32(verdict.transfer_id) + QByteArray(1, char(verdict.code)) + verdict.receiver_sha256;
}

// The code is passed on as the raw byte: an unknown value is no error here, and the caller has to
// deal with it.
Decoded<FileVerdict> decode_file_verdict(QByteArrayView payload)
{
    auto id = fixed_payload(payload, 5 + SHA256_SIZE);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    return FileVerdict{std::get<quint32>(id), quint8(payload[4]), payload.sliced(5).toByteArray()};
}

QByteArray encode_file_reject(const FileReject &reject)
{
    require(reject.transfer_id != 0, "FILE_REJECT with transfer id 0");
    return be32(reject.transfer_id) + QByteArray(1, char(reject.reason));
}

// As with a verdict's code, the reason comes back unchecked.
Decoded<FileReject> decode_file_reject(QByteArrayView payload)
{
    auto id = fixed_payload(payload, 5);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    return FileReject{std::get<quint32>(id), quint8(payload[4])};
}

// Refuses offset 0, where there would be nothing to resume. The layout is 4 + 8 + 32 = 44 bytes.
QByteArray encode_resume_offer(const ResumeOffer &offer)
{
    require(offer.transfer_id != 0, "RESUME_OFFER with transfer id 0");
    require(offer.offset != 0, "RESUME_OFFER at offset 0");
    require(offer.challenge.size() == NONCE_SIZE, "RESUME_OFFER challenge is not 32 bytes");
    return be32(offer.transfer_id) + be64(offer.offset) + offer.challenge;
}

// Needs the file's size to judge the offset. One equal to filesize is accepted: for a file of 1000
// bytes, 1 and 1000 pass, while 0 and 1001 do not.
Decoded<ResumeOffer> decode_resume_offer(QByteArrayView payload, quint64 filesize)
{
    auto id = fixed_payload(payload, 12 + NONCE_SIZE);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    const quint64 offset = read64(payload, 4);
    if (offset == 0)
        return ExtensionError::ZERO_OFFSET;
    if (offset > filesize)
        return ExtensionError::OFFSET_PAST_SIZE;
    return ResumeOffer{std::get<quint32>(id), offset, payload.sliced(12).toByteArray()};
}

// Unlike in the offer, the offset is not checked here; decode_resume_accept compares it with the
// offered one.
QByteArray encode_resume_accept(const ResumeAccept &accept)
{
    require(accept.transfer_id != 0, "RESUME_ACCEPT with transfer id 0");
    require(accept.proof.size() == SHA256_SIZE, "RESUME_ACCEPT proof is not 32 bytes");
    return be32(accept.transfer_id) + be64(accept.offset) + accept.proof;
}

// The offset must repeat the offered one exactly, so that both sides continue from the same byte;
// a smaller one is refused as well.
Decoded<ResumeAccept> decode_resume_accept(QByteArrayView payload, quint64 offered)
{
    auto id = fixed_payload(payload, 12 + SHA256_SIZE);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    const quint64 offset = read64(payload, 4);
    if (offset != offered)
        return ExtensionError::OFFSET_MISMATCH;
    return ResumeAccept{std::get<quint32>(id), offset, payload.sliced(12).toByteArray()};
}

QByteArray encode_resume_refuse(const ResumeRefuse &refuse)
{
    require(refuse.transfer_id != 0, "RESUME_REFUSE with transfer id 0");
    return be32(refuse.transfer_id) + QByteArray(1, char(refuse.reason));
}

// The reason is handed over as a raw byte, as in decode_file_reject.
Decoded<ResumeRefuse> decode_resume_refuse(QByteArrayView payload)
{
    auto id = fixed_payload(payload, 5);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    return ResumeRefuse{std::get<quint32>(id), quint8(payload[4])};
}

// A done equal to total is allowed, and so is 0 of 0. The layout is 4 + 8 + 8 = 20 bytes.
QByteArray encode_verify_progress(const VerifyProgress &progress)
{
    require(progress.transfer_id != 0, "VERIFY_PROGRESS with transfer id 0");
    require(progress.done <= progress.total, "VERIFY_PROGRESS past its total");
    return be32(progress.transfer_id) + be64(progress.done) + be64(progress.total);
}

Decoded<VerifyProgress> decode_verify_progress(QByteArrayView payload)
{
    auto id = fixed_payload(payload, 20);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    const quint64 done = read64(payload, 4);
    const quint64 total = read64(payload, 12);
    if (done > total)
        return ExtensionError::OFFSET_PAST_SIZE;
    return VerifyProgress{std::get<quint32>(id), done, total};
}

// Carries one algorithm byte and 64 of signature, 65 in all, and no transfer id. The algorithm is
// written as given, while the decoder accepts only Ed25519.
QByteArray encode_identity_proof(const IdentityProof &proof)
{
    require(proof.signature.size() == ED25519_SIGNATURE_SIZE,
            "IDENTITY_PROOF signature is not 64 bytes");
    return QByteArray(1, char(proof.algorithm)) + proof.signature;
}

// Checks the size itself, since fixed_payload would take the first four bytes for a transfer id.
// The signature is only copied out here, not verified.
Decoded<IdentityProof> decode_identity_proof(QByteArrayView payload)
{
    if (payload.size() != 1 + ED25519_SIGNATURE_SIZE)
        return payload.size() < 1 + ED25519_SIGNATURE_SIZE ? ExtensionError::TRUNCATED
                                                           : ExtensionError::WRONG_LENGTH;
    if (quint8(payload[0]) != KEY_ALGORITHM_ED25519)
        return ExtensionError::BAD_ENTRY;
    return IdentityProof{KEY_ALGORITHM_ED25519, payload.sliced(1).toByteArray()};
}

// Computes an HMAC-SHA256 with the challenge as key over the context, a zero byte, the id, the
// offset and the prefix's SHA-256. Both sides must agree on all of these to get the same 32 bytes,
// so a proof made for another challenge, transfer or offset does not match.
QByteArray resume_proof(QByteArrayView challenge, quint32 transfer_id, quint64 offset,
                        QByteArrayView prefix_sha256)
{
    require(challenge.size() == NONCE_SIZE && prefix_sha256.size() == SHA256_SIZE,
            "resume proof from fields of the wrong size");
    QByteArray message(RESUME_CONTEXT.data(), RESUME_CONTEXT.size());
    // Ends the context; behind it come 4 + 8 + 32 = 44 bytes at fixed places.
    message.append('\0');
    message.append(be32(transfer_id));
    message.append(be64(offset));
    message.append(prefix_sha256);
    return QMessageAuthenticationCode::hash(message, challenge.toByteArray(),
                                            QCryptographicHash::Sha256);
}

// Joins both sides' keys and nonces, own side first; 4 times 32 = 128 bytes follow the zero byte.
// The order matters: to rebuild the transcript as the peer makes it, its key and nonce must be
// passed as the own ones.
QByteArray identity_transcript(QByteArrayView own_key, QByteArrayView own_nonce,
                               QByteArrayView peer_key, QByteArrayView peer_nonce)
{
    // Only the peer's key may be missing; the own key and both nonces are required.
    require(own_key.size() == ED25519_PUBLIC_KEY_SIZE && own_nonce.size() == NONCE_SIZE
                && (peer_key.isEmpty() || peer_key.size() == ED25519_PUBLIC_KEY_SIZE)
                && peer_nonce.size() == NONCE_SIZE,
            "identity transcript from fields of the wrong size");
    QByteArray transcript(IDENTITY_CONTEXT.data(), IDENTITY_CONTEXT.size());
    transcript.append('\0');
    transcript.append(own_key);
    transcript.append(own_nonce);
    // A peer without a key still takes the key's place, so that every field stays put.
    transcript.append(peer_key.isEmpty() ? QByteArray(ED25519_PUBLIC_KEY_SIZE, '\0')
                                         : peer_key.toByteArray());
    transcript.append(peer_nonce);
    return transcript;
}
