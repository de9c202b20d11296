/*
 * Tests the codecs for the extension packets, the trailer that can follow the name in a FILE_START
 * payload, and the transcript that identity proofs are made over. Table-driven slots feed rows to
 * short checkers: one table pins exact bytes, one pairs malformed payloads with the error each
 * must give, and one holds payloads that carry no trailer. Rows of malformed input pass through a
 * single dispatcher that reduces the decoders' different result types to an optional error. The
 * remaining slots check round trips, tolerance of unknown entries and the encoders' own refusals.
 * The tests share only a constant digest, so they don't depend on each other's order.
 */
#include <QtTest>

#include "net/extensions.h"
#include "net/socket_error.h"
#include "support/packet_stream.h"

// QTest columns and QFETCH go through Qt's meta type system, so the error enum has to be known
// there before a row can carry it.
Q_DECLARE_METATYPE(ExtensionError)

class tst_Extensions : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs private slots as tests and calls a slot named X_data before X to fill its table.
    // The two names must stay paired, or X runs without rows and QFETCH has nothing to fetch.
    void wire_layout_data();
    void wire_layout();
    void round_trips();
    void hostile_data();
    void hostile();
    void hello_ignores_what_it_does_not_know();
    void trailer_only_after_a_whole_name_data();
    void trailer_only_after_a_whole_name();
    void encoders_refuse_what_decoders_would_drop();
    void identity_transcript_binds_both_sides();
};

// Spaces are dropped before decoding, so a field can be set apart in the text, and two adjacent
// literals may join without a space between them. Zero bytes can be written as 00, which a plain C
// string could not hold.
static QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// 32 bytes is the length of a SHA-256 digest. The same value also stands in for challenges and
// proofs, which the packets give the same width.
static const QByteArray digest_a(32, '\xAA');

// One entry point for the table rows: the error of decoding `payload` as `type`, if any.
// `context` is the FILE_START size for an offer and the offered offset for an accept.
static std::optional<ExtensionError> decode_as(int type, QByteArrayView payload, quint64 context)
{
    // Each decoder returns a variant with its own success type, so the lambda is generic and looks
    // only for the error alternative. A trailer decode that succeeds without finding a trailer
    // also comes out as nullopt.
    auto error_of = [](const auto &decoded) -> std::optional<ExtensionError> {
        if (auto *error = std::get_if<ExtensionError>(&decoded))
            return *error;
        return std::nullopt;
    };
    // There is no default label, which lets a compiler that checks enum switches point out a new
    // packet type. Values matching no case, such as 5, drop out to the return at the end.
    switch (ExtensionPacketType(type)) {
    case ExtensionPacketType::HELLO:
        return error_of(decode_hello(payload));
    case ExtensionPacketType::IDENTITY_PROOF:
        return error_of(decode_identity_proof(payload));
    case ExtensionPacketType::FILE_DIGEST:
        return error_of(decode_file_digest(payload));
    case ExtensionPacketType::FILE_VERDICT:
        return error_of(decode_file_verdict(payload));
    case ExtensionPacketType::FILE_REJECT:
        return error_of(decode_file_reject(payload));
    case ExtensionPacketType::RESUME_OFFER:
        return error_of(decode_resume_offer(payload, context));
    case ExtensionPacketType::RESUME_ACCEPT:
        return error_of(decode_resume_accept(payload, context));
    case ExtensionPacketType::RESUME_REFUSE:
        return error_of(decode_resume_refuse(payload));
    case ExtensionPacketType::VERIFY_PROGRESS:
        return error_of(decode_verify_progress(payload));
    case ExtensionPacketType::HELLO_DIGEST:
        // No decoder: the listener compares it whole with this side's own digest.
        return std::nullopt;
    }
    return error_of(decode_file_start_trailer(payload)); // type 5: a whole FILE_START payload
}

// A round trip would still pass if an encoder and its decoder changed together, so these rows hold
// the expected bytes as literals. A row that has to be edited means that peers built earlier would
// no longer agree on the format.
void tst_Extensions::wire_layout_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("wire");
    Hello hello;
    hello.extensions = {"resume"};
    // The header is one type byte and a four-byte big-endian payload length. Here the length is
    // 0x10 = 16: four bytes of magic, two of version, then an entry of two-byte tag, two-byte
    // length and the six letters of "resume".
    QTest::newRow("hello") << encode_packet(DataPacketType(quint8(ExtensionPacketType::HELLO)),
                                            encode_hello(hello))
                           << hex("10 00 00 00 10 51 4D 45 58 00 01 00 01 00 06") + "resume";
    QTest::newRow("digest") << encode_packet(
        DataPacketType(quint8(ExtensionPacketType::FILE_DIGEST)), encode_file_digest({7, digest_a}))
                            << hex("12 00 00 00 24 00 00 00 07") + digest_a;
    // The length 0x2C = 44 is a 4-byte id, an 8-byte offset and 32 bytes of digest. The offset
    // 0x0102030405 needs more than 32 bits and has distinct bytes, so both a narrowed field and a
    // swapped byte order would show.
    QTest::newRow("offer") << encode_packet(wire_type(ExtensionPacketType::RESUME_OFFER),
                                            encode_resume_offer({1, 0x0102030405ull, digest_a}))
                           << hex("19 00 00 00 2C 00 00 00 01 00 00 00 01 02 03 04 05") + digest_a;
    QTest::newRow("accept") << encode_packet(wire_type(ExtensionPacketType::RESUME_ACCEPT),
                                             encode_resume_accept({1, 0x0102030405ull, digest_a}))
                            << hex("1A 00 00 00 2C 00 00 00 01 00 00 00 01 02 03 04 05") + digest_a;
    // HMAC-SHA256 keyed with the challenge "c" * 32, over the context, id 1, offset 1000 and
    // the prefix digest: a peer's author checks its own against this.
    QTest::newRow("resume proof") << resume_proof(
        QByteArray(32, 'c'), 1, 1000,
        digest_a) << hex("3d752906bb38faccd5e553fed1555056ae97f05acc104f06517b1ce0cf985b52");
    // Length 0x14 = 20 is the id plus two 8-byte counts. The total of 1 << 40 puts its single set
    // bit in the third byte of its field.
    QTest::newRow("verify progress")
        << encode_packet(DataPacketType(quint8(ExtensionPacketType::VERIFY_PROGRESS)),
                         encode_verify_progress({7, 0x0102030405ull, 1ull << 40}))
        << hex("18 00 00 00 14 00 00 00 07 00 00 00 01 02 03 04 05 00 00 01 00 00 00 00 00");
    // This row compares the payload alone, without type byte or length: id 2, then one reason
    // byte.
    QTest::newRow("reject declined")
        << encode_file_reject({2, quint8(RejectReason::DECLINED)}) << hex("00 00 00 02 02");
    // The base part is an 8-byte size, a 2-byte name length and the name. After the magic the
    // entries follow directly, with no version as in a hello: tag 1 holds the features, tag 2 the
    // transfer id 3, tag 3 the source tag.
    QTest::newRow("trailer") << encode_file_start_with_trailer(5, QStringLiteral("a"),
                                                               {3, FEATURE_VERIFY, "t"})
                             << hex("00 00 00 00 00 00 00 05 00 01 61") + "QMEX"
                                    + hex("00 01 00 04 00 00 00 01 00 02 00 04 00 00 00 03"
                                          "00 03 00 01 74");
}

void tst_Extensions::wire_layout()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, wire);
    // Comparing as spaced hex makes a failure print readable bytes, so the field that moved can be
    // found.
    QCOMPARE(encoded.toHex(' '), wire.toHex(' '));
}

// Encodes a value, decodes the result and compares fields. Several values sit on a limit on
// purpose, to show that the limit itself is still accepted. std::get throws if a decode gave an
// error, so that case fails the test too.
void tst_Extensions::round_trips()
{
    Hello hello;
    hello.extensions = {EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray(), "x-9"};
    hello.software = QStringLiteral("Quillmoor 3.5 é");
    hello.public_key = QByteArray(32, '\x01');
    hello.nonce = QByteArray(32, '\x02');
    auto h = decode_hello(encode_hello(hello));
    QVERIFY(std::holds_alternative<Hello>(h));
    QCOMPARE(std::get<Hello>(h).extensions, hello.extensions);
    QCOMPARE(std::get<Hello>(h).software, hello.software);
    QCOMPARE(std::get<Hello>(h).public_key, hello.public_key);
    QCOMPARE(std::get<Hello>(h).nonce, hello.nonce);

    // The largest 32-bit id, a feature bit beyond the two named ones and a 32-byte source tag. The
    // unnamed bit must come back unchanged, and a tag one byte longer is refused by a row in
    // hostile_data.
    const FileStartTrailer trailer{0xFFFFFFFFu, FEATURE_VERIFY | FEATURE_RESUME | (1u << 31),
                                   QByteArray(32, 'm')};
    const QByteArray start =
        encode_file_start_with_trailer(1ull << 40, QStringLiteral("é.txt"), trailer);
    // A base reader still sees the same name and size.
    auto base = decode_file_start(start);
    QCOMPARE(std::get<FileStart>(base).filename, QStringLiteral("é.txt"));
    QCOMPARE(std::get<FileStart>(base).filesize, 1ull << 40);
    auto t = decode_file_start_trailer(start);
    QVERIFY(std::holds_alternative<std::optional<FileStartTrailer>>(t));
    // Two layers are unwrapped here: the variant says that decoding succeeded, the optional inside
    // it that a trailer was present.
    const auto &got = *std::get<std::optional<FileStartTrailer>>(t);
    QCOMPARE(got.transfer_id, trailer.transfer_id);
    QCOMPARE(got.features, trailer.features);
    QCOMPARE(got.source_tag, trailer.source_tag);

    auto v = decode_file_verdict(encode_file_verdict({9, quint8(Verdict::MISMATCH), digest_a}));
    QVERIFY(!std::get<FileVerdict>(v).matched());
    QCOMPARE(std::get<FileVerdict>(v).receiver_sha256, digest_a);
    // The offset equals the file size passed as context, 1000 of 1000. An offer may therefore
    // cover the whole file, while 1001 is refused in hostile_data.
    auto o = decode_resume_offer(encode_resume_offer({4, 1000, digest_a}), 1000);
    QCOMPARE(std::get<ResumeOffer>(o).offset, 1000u);
    QCOMPARE(std::get<ResumeOffer>(o).challenge, digest_a);
    auto a = decode_resume_accept(encode_resume_accept({4, 1000, digest_a}), 1000);
    QCOMPARE(std::get<ResumeAccept>(a).transfer_id, 4u);
    QCOMPARE(std::get<ResumeAccept>(a).proof, digest_a);
    auto r = decode_resume_refuse(encode_resume_refuse({4, quint8(RefuseReason::PARTIAL_CHANGED)}));
    QCOMPARE(std::get<ResumeRefuse>(r).reason, quint8(RefuseReason::PARTIAL_CHANGED));
    auto p =
        decode_identity_proof(encode_identity_proof({KEY_ALGORITHM_ED25519, QByteArray(64, 's')}));
    QCOMPARE(std::get<IdentityProof>(p).signature, QByteArray(64, 's'));
    auto d = decode_file_digest(encode_file_digest({1, digest_a}));
    QCOMPARE(std::get<FileDigest>(d).sha256, digest_a);
    // Done may equal the total, as at the end of a verification; only a count above it is an
    // error.
    auto g = decode_verify_progress(encode_verify_progress({3, 10, 10}));
    QCOMPARE(std::get<VerifyProgress>(g).done, 10u);
    QCOMPARE(std::get<VerifyProgress>(g).total, 10u);
    auto j = decode_file_reject(encode_file_reject({1, 200}));
    QCOMPARE(std::get<FileReject>(j).reason, quint8(200)); // unknown reasons pass as rejections
}

// Each row names a packet type, a payload, the context for decode_as and the error expected.
// Payloads are otherwise kept well formed where the check under test comes late, since an earlier
// check would answer with a different error. Rows that need no context pass 0.
void tst_Extensions::hostile_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<quint64>("context");
    QTest::addColumn<ExtensionError>("error");
    const QByteArray magic = "QMEX";
    const QByteArray hello_head = magic + hex("00 01");
    const QByteArray id = hex("00 00 00 01");
    using E = ExtensionError;
    // The type numbers are written out instead of taken from the enum, so they act as a second
    // record of the wire values: 16 is the 0x10 and 25 the 0x19 that wire_layout_data expects as
    // leading bytes.
    const int HELLO = 16, PROOF = 17, DIGEST = 18, VERDICT = 19, REJECT = 20, OFFER = 25,
              ACCEPT = 26, REFUSE = 23, PROGRESS = 24, START = 5;

    QTest::newRow("hello of 1 MiB")
        << HELLO << hello_head + QByteArray((1 << 20) - 6, '\0') << quint64(0) << E::TOO_LONG;
    // Six bytes of head and 4091 of filler make 4097. The zero filler could also be read as
    // entries, so the length has to be judged before the entries are.
    QTest::newRow("hello one past 4096")
        << HELLO << hello_head + QByteArray(4091, '\0') << quint64(0) << E::TOO_LONG;
    QTest::newRow("hello empty") << HELLO << QByteArray() << quint64(0) << E::TRUNCATED;
    QTest::newRow("hello wrong magic")
        << HELLO << QByteArray("QMEY") + hex("00 01") << quint64(0) << E::BAD_MAGIC;
    QTest::newRow("hello version 0")
        << HELLO << magic + hex("00 00") << quint64(0) << E::BAD_VERSION;
    QTest::newRow("hello entry length past end")
        << HELLO << hello_head + hex("00 01 00 07") + "resume" << quint64(0) << E::TRUNCATED;
    QTest::newRow("hello half an entry header")
        << HELLO << hello_head + hex("00 01 00") << quint64(0) << E::TRUNCATED;
    // Each entry has the unknown tag 7F00 and length 0. Unknown entries are skipped, yet they must
    // still count, or a payload could make the decoder walk through any number of them.
    QByteArray many = hello_head;
    for (int i = 0; i < 65; ++i)
        many += hex("7F 00 00 00");
    QTest::newRow("hello 65 entries") << HELLO << many << quint64(0) << E::TOO_MANY_ENTRIES;
    // The names run from "10" to "42", all different, so merging repeats cannot bring the count
    // back under the limit.
    QByteArray names = hello_head;
    for (int i = 0; i < 33; ++i)
        names += hex("00 01 00 02") + QByteArray::number(10 + i);
    QTest::newRow("hello 33 names") << HELLO << names << quint64(0) << E::TOO_MANY_ENTRIES;
    QTest::newRow("hello short nonce")
        << HELLO << hello_head + hex("00 04 00 1F") + QByteArray(31, 'n') << quint64(0)
        << E::BAD_ENTRY;
    // Both nonces are valid by themselves. A second one is an error rather than a replacement,
    // unlike a repeated extension name, which hello_ignores_what_it_does_not_know expects to be
    // merged.
    QTest::newRow("hello two nonces") << HELLO
                                      << hello_head + hex("00 04 00 20") + QByteArray(32, 'n')
                                             + hex("00 04 00 20") + QByteArray(32, 'n')
                                      << quint64(0) << E::DUPLICATE_ENTRY;
    // The entry length 0x20 = 32 is honest, but it covers the algorithm byte too, which leaves 31
    // bytes for the key. The fault lies inside the entry, hence BAD_ENTRY and not TRUNCATED.
    QTest::newRow("hello ed25519 key of 31 bytes")
        << HELLO << hello_head + hex("00 03 00 20 01") + QByteArray(31, 'k') << quint64(0)
        << E::BAD_ENTRY;
    QTest::newRow("hello software not utf-8")
        << HELLO << hello_head + hex("00 02 00 02 FF FE") << quint64(0) << E::BAD_ENTRY;

    // One byte too few gives TRUNCATED and one too many WRONG_LENGTH, so the fixed-size packets do
    // not ignore trailing bytes.
    QTest::newRow("digest of 31 bytes")
        << DIGEST << id + QByteArray(31, 'd') << quint64(0) << E::TRUNCATED;
    QTest::newRow("digest of 33 bytes")
        << DIGEST << id + QByteArray(33, 'd') << quint64(0) << E::WRONG_LENGTH;
    // The first four digest bytes get read as the id, which leaves 28 of the 32 needed.
    QTest::newRow("digest without id") << DIGEST << digest_a << quint64(0) << E::TRUNCATED;
    QTest::newRow("digest id 0") << DIGEST << hex("00 00 00 00") + digest_a << quint64(0)
                                 << E::ZERO_TRANSFER_ID;
    QTest::newRow("verdict without digest")
        << VERDICT << id + hex("00") << quint64(0) << E::TRUNCATED;
    QTest::newRow("reject empty") << REJECT << QByteArray() << quint64(0) << E::TRUNCATED;
    QTest::newRow("reject with extra byte")
        << REJECT << id + hex("01 00") << quint64(0) << E::WRONG_LENGTH;
    QTest::newRow("refuse of 1 MiB")
        << REFUSE << id + QByteArray((1 << 20) - 4, '\1') << quint64(0) << E::WRONG_LENGTH;
    QTest::newRow("proof of unknown algorithm")
        << PROOF << hex("02") + QByteArray(64, 's') << quint64(0) << E::BAD_ENTRY;
    QTest::newRow("proof short") << PROOF << hex("01") + QByteArray(63, 's') << quint64(0)
                                 << E::TRUNCATED;

    // 0x03E9 is 1001, one past the size of 1000.
    QTest::newRow("offer past the size") << OFFER << id + hex("00 00 00 00 00 00 03 E9") + digest_a
                                         << quint64(1000) << E::OFFSET_PAST_SIZE;
    QTest::newRow("offer at 2^64-1") << OFFER << id + hex("FF FF FF FF FF FF FF FF") + digest_a
                                     << quint64(1000) << E::OFFSET_PAST_SIZE;
    // With size 0 the smallest nonzero offset is already too large, and offset 0 is refused by
    // itself, so an empty file has no valid offer.
    QTest::newRow("offer of an empty file")
        << OFFER << id + hex("00 00 00 00 00 00 00 01") + digest_a << quint64(0)
        << E::OFFSET_PAST_SIZE;
    QTest::newRow("offer at 0") << OFFER << id + hex("00 00 00 00 00 00 00 00") + digest_a
                                << quint64(1000) << E::ZERO_OFFSET;
    QTest::newRow("offer with digest of 16 bytes")
        << OFFER << id + hex("00 00 00 00 00 00 00 10") + QByteArray(16, 'd') << quint64(1000)
        << E::TRUNCATED;
    QTest::newRow("progress past its total")
        << PROGRESS << id + hex("00 00 00 00 00 00 00 11 00 00 00 00 00 00 00 10") << quint64(0)
        << E::OFFSET_PAST_SIZE;
    QTest::newRow("progress without its total")
        << PROGRESS << id + hex("00 00 00 00 00 00 00 11") << quint64(0) << E::TRUNCATED;
    // Twenty zero bytes have the right length, and 0 of 0 is not past its total, which leaves the
    // id as the only thing to refuse.
    QTest::newRow("progress id 0")
        << PROGRESS << QByteArray(20, '\0') << quint64(0) << E::ZERO_TRANSFER_ID;
    // The offset 0x11 = 17 must equal the offered 16. An accept cannot move the resume point, not
    // even forward.
    QTest::newRow("accept at another offset")
        << ACCEPT << id + hex("00 00 00 00 00 00 00 11") + digest_a << quint64(16)
        << E::OFFSET_MISMATCH;
    // The unkeyed resume's accept, without a proof.
    QTest::newRow("accept without its proof")
        << ACCEPT << id + hex("00 00 00 00 00 00 00 10") << quint64(16) << E::TRUNCATED;

    // A complete base payload of 11 bytes: size 5, name length 1 and the name "a". The rows below
    // append a trailer to it or cut it short.
    const QByteArray start = hex("00 00 00 00 00 00 00 05 00 01 61");
    QTest::newRow("trailer junk after name")
        << START << start + "junk" << quint64(0) << E::BAD_MAGIC;
    QTest::newRow("trailer cut in magic") << START << start + "QM" << quint64(0) << E::TRUNCATED;
    QTest::newRow("trailer without id") << START << start + magic + hex("00 01 00 04 00 00 00 01")
                                        << quint64(0) << E::MISSING_ENTRY;
    QTest::newRow("trailer id 0") << START
                                  << start + magic
                                         + hex("00 01 00 04 00 00 00 01 00 02 00 04 00 00 00 00")
                                  << quint64(0) << E::ZERO_TRANSFER_ID;
    // The features value 2 asks for resume without verify, whose bit is 1. The id is present and
    // nonzero, so that the missing-id and zero-id errors do not apply.
    QTest::newRow("trailer resume without verify")
        << START << start + magic + hex("00 01 00 04 00 00 00 02 00 02 00 04 00 00 00 01")
        << quint64(0) << E::RESUME_WITHOUT_VERIFY;
    QTest::newRow("trailer entry past end")
        << START << start + magic + hex("00 03 FF FF 74") << quint64(0) << E::TRUNCATED;
    // Magic and filler make 4 + 509 = 513 bytes. The base part in front is not counted.
    QTest::newRow("trailer of 513 bytes")
        << START << start + magic + QByteArray(509, '\0') << quint64(0) << E::TOO_LONG;
    QTest::newRow("trailer source tag of 33 bytes")
        << START
        << start + magic + hex("00 01 00 04 00 00 00 01 00 02 00 04 00 00 00 01 00 03 00 21")
               + QByteArray(33, 't')
        << quint64(0) << E::BAD_ENTRY;
    // Nine bytes hold the size and only half of the name length, so the base part already fails
    // before a trailer is looked for.
    QTest::newRow("start of 9 bytes") << START << start.first(9) << quint64(0) << E::TRUNCATED;
}

// A failed QVERIFY2 returns from the slot, so the optional is not dereferenced when decoding
// succeeded. The last check makes sure that the error has a text to show.
void tst_Extensions::hostile()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(quint64, context);
    QFETCH(ExtensionError, error);
    const std::optional<ExtensionError> got = decode_as(type, payload, context);
    QVERIFY2(got.has_value(), "decoded what should have been refused");
    QCOMPARE(*got, error);
    QVERIFY(!describe(*got).isEmpty());
}

// A newer peer must still be understood, so what is unknown is skipped by its stated length and
// the entries after it are still read. That is why a known name closes the payload: it is found
// only if the skipped lengths were honoured.
void tst_Extensions::hello_ignores_what_it_does_not_know()
{
    const QByteArray payload = QByteArray("QMEX") + hex("00 07")   // a later version
                               + hex("00 01 00 06") + "resume"     // known name
                               + hex("7F 7F 00 03 01 02 03")       // unknown tag
                               + hex("00 01 00 06") + "Resume"     // not a name: ignored
                               + hex("00 01 00 00")                // empty name: ignored
                               + hex("00 01 00 06") + "resume"     // repeated: once
                               + hex("00 03 00 05 09 01 02 03 04") // key of unknown kind
                               + hex("00 01 00 0D") + "sha256-verify";
    auto decoded = decode_hello(payload);
    QVERIFY(std::holds_alternative<Hello>(decoded));
    const Hello &hello = std::get<Hello>(decoded);
    QCOMPARE(hello.version, quint16(7));
    QCOMPARE(hello.extensions, QByteArrayList({"resume", "sha256-verify"}));
    QVERIFY(hello.speaks(EXT_VERIFY) && !hello.speaks(EXT_IDENTITY));
    QVERIFY(hello.public_key.isEmpty());

    // Exactly at the limit still decodes.
    const QByteArray padded =
        QByteArray("QMEX") + hex("00 01 7F 00 0F F6") + QByteArray(MAX_HELLO_PAYLOAD - 6 - 4, 'p');
    QCOMPARE(padded.size(), MAX_HELLO_PAYLOAD);
    QVERIFY(std::holds_alternative<Hello>(decode_hello(padded)));
}

// These payloads decode without error but carry no trailer. In the last row the name claims 0x40 =
// 64 bytes while 9 follow, so the name takes them all, magic included.
void tst_Extensions::trailer_only_after_a_whole_name_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("base start") << hex("00 00 00 00 00 00 00 05 00 01 61");
    QTest::newRow("empty name") << hex("00 00 00 00 00 00 00 05 00 00");
    // The name runs to the payload's end, so what looks like a trailer is part of the name.
    QTest::newRow("name longer than payload")
        << hex("00 00 00 00 00 00 00 05 00 40 61") + QByteArray("QMEX") + hex("00 01 00 04");
}

void tst_Extensions::trailer_only_after_a_whole_name()
{
    QFETCH(QByteArray, payload);
    auto decoded = decode_file_start_trailer(payload);
    QVERIFY(std::holds_alternative<std::optional<FileStartTrailer>>(decoded));
    QVERIFY(!std::get<std::optional<FileStartTrailer>>(decoded).has_value());
}

// The encoders throw on values that the decoders would reject, so a mistake shows up at the sender
// instead of as a refused packet at the peer.
void tst_Extensions::encoders_refuse_what_decoders_would_drop()
{
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_file_digest({1, QByteArray(31, 'd')}));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_file_digest({0, digest_a}));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_resume_offer({1, 0, digest_a}));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_verify_progress({1, 11, 10}));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_file_start_with_trailer(1, QStringLiteral("a"),
                                                                          {1, FEATURE_RESUME, {}}));
    Hello bad_name;
    bad_name.extensions = {"Resume"};
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_hello(bad_name));
    // One name over the limit must throw. Taking the last one away leaves exactly the limit, which
    // has to encode and decode.
    Hello too_many;
    for (int i = 0; i < MAX_EXTENSION_NAMES + 1; ++i)
        too_many.extensions.append("e" + QByteArray::number(i));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_hello(too_many));
    too_many.extensions.removeLast();
    QVERIFY(std::holds_alternative<Hello>(decode_hello(encode_hello(too_many))));
}

void tst_Extensions::identity_transcript_binds_both_sides()
{
    const QByteArray key_a(32, 'A'), nonce_a(32, 'a'), key_b(32, 'B'), nonce_b(32, 'b');
    const QByteArray t = identity_transcript(key_a, nonce_a, key_b, nonce_b);
    QCOMPARE(t,
             QByteArray("quillmoor identity proof v1") + '\0' + key_a + nonce_a + key_b + nonce_b);
    // Each side signs its own view, so a proof cannot be reflected back to its author.
    QVERIFY(t != identity_transcript(key_b, nonce_b, key_a, nonce_a));
    // The label has 27 characters and a NUL, 28 in all, and key_a with nonce_a adds 64, so the
    // slice is the place of the other side's key. An absent key still takes up its 32 bytes.
    QCOMPARE(identity_transcript(key_a, nonce_a, {}, nonce_b).sliced(28 + 64, 32),
             QByteArray(32, '\0'));
    // The fields are joined without lengths, so a nonce of 31 bytes would shift those after it and
    // blur where one ends.
    QVERIFY_THROWS_EXCEPTION(FramingError,
                             identity_transcript(key_a, nonce_a.first(31), key_b, nonce_b));
}

// No application object is created, since nothing here needs an event loop. The moc include below
// is required because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(tst_Extensions)
#include "tst_extensions.moc"
