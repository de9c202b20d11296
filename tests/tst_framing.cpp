/*
 * Pins the byte layout of packets and how malformed or partial input is answered. A packet is a
 * type byte, a four-byte big-endian length and the payload; a file start's payload holds an
 * eight-byte size, a two-byte name length and the name in UTF-8. The encoders are compared with
 * literal bytes and their output is decoded again, so a mistake made alike in both directions
 * still shows. The later tests feed the decoders hand-written bytes, and the stream parser has to
 * tell a whole packet, one still arriving and one to refuse apart.
 */
#include <QtTest>

#include "net/packet.h"
#include "net/socket_error.h"
#include "support/packet_stream.h"
#include "support/test_data.h"

class tst_Framing : public QObject
{
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void file_start_data();
    void file_start();
    void refuses_what_the_wire_cannot_carry();
    void decode_file_start_data();
    void decode_file_start();
    void strict_utf8_data();
    void strict_utf8();
    void parse_stream();
    void parse_rejects_oversized_length_before_body();
};

void tst_Framing::encode_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("chat hi") << 1 << QByteArray("hi") << hex("01 00 00 00 02 68 69");
    QTest::newRow("nickname Anonymous")
        << 3 << QByteArray("Anonymous") << hex("03 00 00 00 09 41 6E 6F 6E 79 6D 6F 75 73");
    QTest::newRow("file end") << 7 << QByteArray() << hex("07 00 00 00 00");
    QTest::newRow("file cancel") << 8 << QByteArray() << hex("08 00 00 00 00");
    QTest::newRow("file ack") << 9 << QByteArray() << hex("09 00 00 00 00");
    QTest::newRow("empty chat") << 1 << QByteArray() << hex("01 00 00 00 00");
    QTest::newRow("empty nickname") << 3 << QByteArray() << hex("03 00 00 00 00");
    const QByteArray chunk(131072, 'x');
    // 131072 is 0x00020000, so the length bytes are 00 02 00 00; a swapped byte order would show
    // here.
    QTest::newRow("full chunk") << 6 << chunk << hex("06 00 02 00 00") + chunk;
}

void tst_Framing::encode()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);
    QCOMPARE(encode_packet(DataPacketType(type), payload), wire);
    // The header is decoded from its own bytes alone, without the payload behind it.
    const PacketHeader header = decode_header(wire.first(HEADER_SIZE));
    QCOMPARE(int(header.type), type);
    QCOMPARE(qsizetype(header.length), payload.size());
}

void tst_Framing::file_start_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QByteArray>("wire");
    // The payload is 8 + 2 + 5 = 15 bytes, hence 0F in the header; 1000000 is 0x0F4240.
    QTest::newRow("a.txt") << QStringLiteral("a.txt") << quint64(1000000)
                           << hex("05 00 00 00 0F 00 00 00 00 00 0F 42 40 00 05 61 2E 74 78 74");
    // The name length counts UTF-8 bytes, not characters: é takes two (C3 A9), so five characters
    // give 6 and the payload is 16 bytes, 0x10.
    QTest::newRow("é.txt") << QStringLiteral("é.txt") << quint64(5)
                           << hex("05 00 00 00 10 00 00 00 00 00 00 00 05 00 06 C3 A9 2E 74 78 74");
    QTest::newRow("beyond 32 bits") << QStringLiteral("big") << quint64(0x123456789ABCull)
                                    << hex("05 00 00 00 0D 00 00 12 34 56 78 9A BC 00 03 62 69 67");
}

void tst_Framing::file_start()
{
    QFETCH(QString, name);
    QFETCH(quint64, size);
    QFETCH(QByteArray, wire);
    QCOMPARE(encode_packet(DataPacketType::FILE_START, encode_file_start(size, name)), wire);
    // The :: is needed: inside the class, the test slot of the same name hides the free function.
    auto decoded = ::decode_file_start(wire.sliced(HEADER_SIZE));
    QVERIFY(std::holds_alternative<FileStart>(decoded));
    QCOMPARE(std::get<FileStart>(decoded).filename, name);
    QCOMPARE(std::get<FileStart>(decoded).filesize, size);
}

void tst_Framing::refuses_what_the_wire_cannot_carry()
{
    // The length field has 32 bits, so 0xFFFFFFFF is the last value that fits. Passing only a
    // length tests this edge without allocating a payload of 4 GiB.
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_header(DataPacketType::CHAT, 0x100000000ull));
    QCOMPARE(encode_header(DataPacketType::CHAT, 0xFFFFFFFFull), hex("01 FF FF FF FF"));

    // 65535 is the most a two-byte name length can state; the 10 is the size and name length
    // fields ahead of the name.
    QCOMPARE(encode_file_start(1, QString(65535, u'n')).size(), 10 + 65535);
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_file_start(1, QString(65536, u'n')));
    // The limit is on bytes: 32768 two-byte characters are 65536 bytes.
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_file_start(1, QString(32768, QChar(0xE9))));
}

void tst_Framing::decode_file_start_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    // One byte short of the ten that come before the name, so the name length itself is cut off.
    QTest::newRow("nine bytes") << hex("00 00 00 00 00 00 00 05 00") << false << QString();
    QTest::newRow("empty name") << hex("00 00 00 00 00 00 00 05 00 00") << true << QString();
    // The declared length is 0x14 = 20 but five bytes follow; the name is what is there, not an
    // error.
    QTest::newRow("name shorter than declared")
        << hex("00 00 00 00 00 00 00 05 00 14 61 62 63 64 65") << true << QStringLiteral("abcde");
    QTest::newRow("bytes after the name ignored")
        << hex("00 00 00 00 00 00 00 05 00 01 61 62 63") << true << QStringLiteral("a");
    QTest::newRow("invalid utf-8")
        << hex("00 00 00 00 00 00 00 05 00 02 FF FE") << false << QString();
}

void tst_Framing::decode_file_start()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    auto decoded = ::decode_file_start(payload);
    QCOMPARE(std::holds_alternative<FileStart>(decoded), valid);
    // std::get throws when the variant holds the other alternative, so the branch follows the
    // comparison above, which leaves the test if it fails.
    if (valid)
        QCOMPARE(std::get<FileStart>(decoded).filename, name);
    else
        QVERIFY(!std::get<DecodeError>(decoded).description.isEmpty());
}

void tst_Framing::strict_utf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ascii") << QByteArray("hello") << true;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("astral") << hex("F0 9F 98 80") << true;
    // A byte order mark is kept as a character; dropping it would make the round trip in
    // strict_utf8 three bytes short.
    QTest::newRow("bom kept") << hex("EF BB BF 61") << true;
    QTest::newRow("lone continuation") << hex("80") << false;
    QTest::newRow("truncated") << hex("E2 82") << false;
    // C0 AF spells 0x2F, the slash, in two bytes where one is enough. Accepting it would give one
    // character several encodings.
    QTest::newRow("overlong slash") << hex("C0 AF") << false;
    QTest::newRow("overlong three byte") << hex("E0 80 AF") << false;
    // These bytes would be U+D800, a surrogate, which UTF-8 may not encode; the next row would be
    // U+110000, one past the last code point.
    QTest::newRow("encoded surrogate") << hex("ED A0 80") << false;
    QTest::newRow("above U+10FFFF") << hex("F4 90 80 80") << false;
    QTest::newRow("ff fe") << hex("FF FE") << false;
}

void tst_Framing::strict_utf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    auto text = decode_utf8_strict(bytes);
    QCOMPARE(text.has_value(), valid);
    if (valid)
        QCOMPARE(text->toUtf8(), bytes);
}

void tst_Framing::parse_stream()
{
    // Four packets back to back, of 7, 8, 6 and 5 bytes. Type 0xC8 = 200 is there to show that the
    // parser hands on the type number as it came, and the 07 packet carries a payload unlike the
    // empty one in encode_data.
    const QByteArray stream = hex("01 00 00 00 02 68 69") + hex("07 00 00 00 03 AA BB CC")
                              + hex("C8 00 00 00 01 00") + hex("09 00 00 00 00");
    QList<int> types;
    // A view into stream, which has to outlive the loop; no bytes are copied as it moves forward.
    QByteArrayView rest(stream);
    while (!rest.isEmpty()) {
        auto result = parse_packet(rest);
        QVERIFY(std::holds_alternative<Parsed>(result));
        const Parsed &parsed = std::get<Parsed>(result);
        types << parsed.packet.type;
        // consumed covers header and payload, so the next pass starts on a type byte; counting
        // only the payload would leave the parser out of step.
        rest = rest.sliced(parsed.consumed);
    }
    QCOMPARE(types, (QList<int>{1, 7, 200, 9}));
    // First an incomplete header, then a full header with one of its two payload bytes: both ask
    // for more data instead of failing.
    QVERIFY(std::holds_alternative<NeedMore>(parse_packet(hex("01 00 00"))));
    QVERIFY(std::holds_alternative<NeedMore>(parse_packet(hex("01 00 00 00 02 68"))));
}

void tst_Framing::parse_rejects_oversized_length_before_body()
{
    // Only the header has arrived: the declared length alone is enough to refuse it.
    auto result = parse_packet(hex("06 FF FF FF FF"));
    QVERIFY(std::holds_alternative<DecodeError>(result));
    // 0x00100000 = 1048576 is the largest length accepted here, so the parser waits for the body;
    // one byte more is refused at once.
    QVERIFY(std::holds_alternative<NeedMore>(parse_packet(hex("06 00 10 00 00"))));
    QVERIFY(std::holds_alternative<DecodeError>(parse_packet(hex("06 00 10 00 01"))));
}

// Runs the tests without creating an application object. The moc include after it is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(tst_Framing)
#include "tst_framing.moc"
