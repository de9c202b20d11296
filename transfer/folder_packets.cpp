/*
 * Turns each folder packet into bytes and back. Integers go big-endian, the folder id comes first,
 * and a digest, a text or raw bytes, where a packet has them, come last. Encoders check their
 * input and throw before anything is built; decoders return an ExtensionError and read through a
 * Reader, whose length checks must come before its reads. Packets of fixed size are held against
 * that size at once, the others field by field. Codes, statuses and reasons pass as plain numbers:
 * no value of them is refused here, so judging them is left to the caller.
 */
#include "transfer/folder_packets.h"

#include <QtEndian>

#include "net/packet.h"
#include "net/socket_error.h"

namespace {

// Reads big-endian fields from the front, each held against what is left.
class Reader
{
public:
    // Keeps a view, not a copy, so the payload must outlive the reader. What leaves a decoder is
    // copied with toByteArray or decoded into a QString.
    explicit Reader(QByteArrayView bytes)
        : _bytes(bytes)
    {}
    // With 10 bytes and _at at 4, has(6) holds and has(7) does not. The subtraction cannot
    // overflow, as _at + n could.
    bool has(qsizetype n) const { return _bytes.size() - _at >= n; }
    qsizetype left() const { return _bytes.size() - _at; }
    template <class T>
    T take()
    {
        // Nothing is checked here: the caller must have asked has() or compared the whole
        // payload's size first, or this reads past the end. qFromBigEndian does not need an
        // aligned address.
        const T value = qFromBigEndian<T>(_bytes.data() + _at);
        _at += qsizetype(sizeof(T));
        return value;
    }
    // The same precondition as take(). The result points into the payload.
    QByteArrayView take_bytes(qsizetype n)
    {
        const QByteArrayView part = _bytes.sliced(_at, n);
        _at += n;
        return part;
    }

private:
    QByteArrayView _bytes;
    qsizetype _at = 0;
};

// The argument's type sets the width on the wire: a quint8 adds one byte, a quint64 eight.
// Changing the type of a packet's field therefore changes the format, and the decoder's sizes must
// follow.
template <class T>
void put(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, qsizetype(sizeof(T)));
}

[[noreturn]] void refuse(const char *what)
{
    throw FramingError(
        QStringLiteral("Folder packet not encodable: %1").arg(QLatin1StringView(what)));
}

// The counterpart of take_id, so that no encoder gives out an id that its decoder refuses.
void check_id(quint32 folder_id)
{
    if (folder_id == 0)
        refuse("folder id 0");
}

// The id opens every folder packet; 0 is never one.
Decoded<quint32> take_id(Reader &in)
{
    if (!in.has(4))
        return ExtensionError::TRUNCATED;
    const quint32 id = in.take<quint32>();
    if (id == 0)
        return ExtensionError::ZERO_TRANSFER_ID;
    return id;
}

// A u16 length and that many bytes of strict UTF-8, the last field.
Decoded<QString> take_text(Reader &in)
{
    if (!in.has(2))
        return ExtensionError::TRUNCATED;
    const quint16 length = in.take<quint16>();
    // The bound comes before the comparison with what is left, so a length of 5000 is TOO_LONG
    // however many bytes follow it.
    if (length > MAX_FOLDER_TEXT)
        return ExtensionError::TOO_LONG;
    // Nothing may follow the text. For a length of 10, 8 bytes left are TRUNCATED and 12 are
    // WRONG_LENGTH.
    if (in.left() != length)
        return in.left() < length ? ExtensionError::TRUNCATED : ExtensionError::WRONG_LENGTH;
    std::optional<QString> text = decode_utf8_strict(in.take_bytes(length));
    if (!text)
        return ExtensionError::BAD_ENTRY;
    return *text;
}

// A long text is cut, not refused, so an answer or a summary still goes out. MAX_FOLDER_TEXT fits
// in the u16 length, so the cast loses nothing.
void put_text(QByteArray &out, const QString &text)
{
    const QByteArray bytes = utf8_within(text, MAX_FOLDER_TEXT);
    put(out, quint16(bytes.size()));
    out.append(bytes);
}

} // namespace

QByteArray utf8_within(const QString &text, qsizetype max_bytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= max_bytes)
        return bytes;
    // bytes[cut] is the first byte to be left out. "aé" is 61 C3 A9: with a limit of 2, bytes[2]
    // is A9, a continuation byte, so the cut moves to 1 and only "a" stays.
    qsizetype cut = max_bytes;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (quint8(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(cut);
    return bytes;
}

QByteArray encode_folder_manifest_part(const FolderManifestPart &part)
{
    check_id(part.folder_id);
    // The decoder takes a part without bytes for a cut packet, so none may be sent.
    if (part.bytes.isEmpty() || part.bytes.size() > MAX_MANIFEST_PART)
        refuse("manifest part size");
    QByteArray out;
    put(out, part.folder_id);
    out.append(part.bytes);
    return out;
}

Decoded<FolderManifestPart> decode_folder_manifest_part(QByteArrayView payload)
{
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    if (in.left() == 0)
        return ExtensionError::TRUNCATED;
    if (in.left() > MAX_MANIFEST_PART)
        return ExtensionError::TOO_LONG;
    // There is no length field: whatever follows the id is the part. Its place among the parts is
    // not on the wire either, so they must be joined in the order they come.
    return FolderManifestPart{std::get<quint32>(id), in.take_bytes(in.left()).toByteArray()};
}

QByteArray encode_folder_offer(const FolderOffer &offer)
{
    check_id(offer.folder_id);
    // The digest goes without a length, so any other size would fail the decoder's exact size
    // check.
    if (offer.manifest_sha256.size() != SHA256_SIZE)
        refuse("manifest digest size");
    QByteArray out;
    put(out, offer.folder_id);
    put(out, offer.manifest_bytes);
    out.append(offer.manifest_sha256);
    return out;
}

Decoded<FolderOffer> decode_folder_offer(QByteArrayView payload)
{
    // This one comparison covers all the reads below: 4 bytes of id, 8 of manifest length, then
    // the digest.
    if (payload.size() != 4 + 8 + SHA256_SIZE)
        return payload.size() < 4 + 8 + SHA256_SIZE ? ExtensionError::TRUNCATED
                                                    : ExtensionError::WRONG_LENGTH;
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    FolderOffer offer;
    offer.folder_id = std::get<quint32>(id);
    offer.manifest_bytes = in.take<quint64>();
    offer.manifest_sha256 = in.take_bytes(SHA256_SIZE).toByteArray();
    return offer;
}

QByteArray encode_folder_answer(const FolderAnswer &answer)
{
    check_id(answer.folder_id);
    QByteArray out;
    put(out, answer.folder_id);
    put(out, answer.code);
    put(out, answer.first_entry);
    put(out, answer.offset);
    // The text must stay the last field, because take_text demands that it ends the packet.
    put_text(out, answer.text);
    return out;
}

Decoded<FolderAnswer> decode_folder_answer(QByteArrayView payload)
{
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    // These 13 bytes are the code, the entry and the offset; the text checks its own length.
    if (!in.has(1 + 4 + 8))
        return ExtensionError::TRUNCATED;
    FolderAnswer answer;
    answer.folder_id = std::get<quint32>(id);
    answer.code = in.take<quint8>();
    answer.first_entry = in.take<quint32>();
    answer.offset = in.take<quint64>();
    // Not const, unlike the id, so that the string can be moved out below.
    auto text = take_text(in);
    if (auto *error = std::get_if<ExtensionError>(&text))
        return *error;
    answer.text = std::get<QString>(std::move(text));
    return answer;
}

QByteArray encode_folder_data(quint32 folder_id, quint32 entry, QByteArrayView bytes)
{
    check_id(folder_id);
    if (bytes.isEmpty() || bytes.size() > CHUNK_SIZE)
        refuse("data size");
    QByteArray out;
    // The 8 bytes are the two u32 fields; reserving them with the data spares a second allocation
    // for each chunk.
    out.reserve(8 + bytes.size());
    put(out, folder_id);
    put(out, entry);
    out.append(bytes);
    return out;
}

Decoded<FolderData> decode_folder_data(QByteArrayView payload)
{
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    // The 1 asks for at least one byte after the entry index, so an empty chunk is TRUNCATED.
    if (!in.has(4 + 1))
        return ExtensionError::TRUNCATED;
    FolderData data;
    data.folder_id = std::get<quint32>(id);
    data.entry = in.take<quint32>();
    if (in.left() > CHUNK_SIZE)
        return ExtensionError::TOO_LONG;
    data.bytes = in.take_bytes(in.left()).toByteArray();
    return data;
}

QByteArray encode_folder_file_end(const FolderFileEnd &end)
{
    check_id(end.folder_id);
    // This holds for a file that could not be read too: the field has a fixed size and must be
    // filled.
    if (end.sha256.size() != SHA256_SIZE)
        refuse("file digest size");
    QByteArray out;
    put(out, end.folder_id);
    put(out, end.entry);
    put(out, end.status);
    out.append(end.sha256);
    return out;
}

Decoded<FolderFileEnd> decode_folder_file_end(QByteArrayView payload)
{
    constexpr qsizetype SIZE = 4 + 4 + 1 + SHA256_SIZE;
    if (payload.size() != SIZE)
        return payload.size() < SIZE ? ExtensionError::TRUNCATED : ExtensionError::WRONG_LENGTH;
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    FolderFileEnd end;
    end.folder_id = std::get<quint32>(id);
    end.entry = in.take<quint32>();
    end.status = in.take<quint8>();
    end.sha256 = in.take_bytes(SHA256_SIZE).toByteArray();
    return end;
}

QByteArray encode_folder_end(const FolderEnd &end)
{
    check_id(end.folder_id);
    QByteArray out;
    put(out, end.folder_id);
    put(out, end.skipped);
    return out;
}

Decoded<FolderEnd> decode_folder_end(QByteArrayView payload)
{
    if (payload.size() != 8)
        return payload.size() < 8 ? ExtensionError::TRUNCATED : ExtensionError::WRONG_LENGTH;
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    return FolderEnd{std::get<quint32>(id), in.take<quint32>()};
}

QByteArray encode_folder_summary(const FolderSummary &summary)
{
    check_id(summary.folder_id);
    QByteArray out;
    put(out, summary.folder_id);
    put(out, summary.received);
    put(out, summary.failed);
    put(out, summary.complete);
    // When the list of failures is too long its end is lost, but the counts before it stay exact.
    put_text(out, summary.text);
    return out;
}

Decoded<FolderSummary> decode_folder_summary(QByteArrayView payload)
{
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    if (!in.has(4 + 4 + 1))
        return ExtensionError::TRUNCATED;
    FolderSummary summary;
    summary.folder_id = std::get<quint32>(id);
    summary.received = in.take<quint32>();
    summary.failed = in.take<quint32>();
    summary.complete = in.take<quint8>();
    auto text = take_text(in);
    if (auto *error = std::get_if<ExtensionError>(&text))
        return *error;
    summary.text = std::get<QString>(std::move(text));
    return summary;
}

QByteArray encode_folder_cancel(const FolderCancel &cancel)
{
    check_id(cancel.folder_id);
    QByteArray out;
    put(out, cancel.folder_id);
    put(out, cancel.reason);
    return out;
}

Decoded<FolderCancel> decode_folder_cancel(QByteArrayView payload)
{
    if (payload.size() != 5)
        return payload.size() < 5 ? ExtensionError::TRUNCATED : ExtensionError::WRONG_LENGTH;
    Reader in(payload);
    const auto id = take_id(in);
    if (auto *error = std::get_if<ExtensionError>(&id))
        return *error;
    return FolderCancel{std::get<quint32>(id), in.take<quint8>()};
}
