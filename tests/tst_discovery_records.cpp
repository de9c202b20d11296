/*
 * Checks how discovery data is read and filtered: TXT strings into an Announcement, claimed bytes
 * into cleaned text, and interface names and addresses into a reason to skip them. Apart from the
 * round trip, the tests come in pairs: Qt Test calls the _data method first to fill a table, then
 * runs the method of the same name once per row. The rows share no state, so one can be added
 * without touching the others. A column's name and type must match the QFETCH that reads it, or
 * the row fails at run time.
 */
#include <QtTest>

#include "discovery/announcement.h"
#include "discovery/reachable.h"

class tst_DiscoveryRecords : public QObject
{
    Q_OBJECT

private slots:
    void round_trips_our_announcement();
    void decodes_within_bounds_data();
    void decodes_within_bounds();
    void cleans_claims_data();
    void cleans_claims();
    void skips_unreachable_interfaces_data();
    void skips_unreachable_interfaces();
    void skips_unreachable_addresses_data();
    void skips_unreachable_addresses();
};

void tst_DiscoveryRecords::round_trips_our_announcement()
{
    // The key id is 64 lower-case hex digits, the form that decoding keeps, so the whole record
    // can be compared with what went in.
    const Announcement own{7, QStringLiteral("Zoë 🙂"), QString(64, u'c')};
    QCOMPARE(decode_announcement(encode_announcement(own)), own);
    // An over-long nickname of ours is cut to what a peer keeps, at a character.
    const Announcement wordy{1, QString(60, u'é'), QString()};
    const Announcement sent = decode_announcement(encode_announcement(wordy));
    // Each é takes two bytes in UTF-8, so 60 of them make 120 bytes and the limit in bytes leaves
    // half as many characters. The limit must stay below 120 for this to test a cut.
    QCOMPARE(sent.nickname, QString(MAX_NICKNAME_BYTES / 2, u'é'));
}

void tst_DiscoveryRecords::decodes_within_bounds_data()
{
    QTest::addColumn<QList<QByteArray>>("txt");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("key_id");
    // 64 hex digits, half of them upper-case letters, so that lower-casing shows in the result.
    const QByteArray key = QByteArray(32, 'A') + QByteArray(32, '9');
    QTest::newRow("empty") << QList<QByteArray>{} << 0 << QString() << QString();
    QTest::newRow("upper-case key id kept lower-case")
        << QList<QByteArray>{"id=" + key} << 0 << QString() << QString::fromLatin1(key).toLower();
    QTest::newRow("short key id") << QList<QByteArray>{"id=" + key.left(63)} << 0 << QString()
                                  << QString();
    // 63 digits and a space have the right length, so only a check of the characters can refuse
    // this one.
    QTest::newRow("key id with a space")
        << QList<QByteArray>{"id=" + key.left(63) + ' '} << 0 << QString() << QString();
    QTest::newRow("largest version")
        << QList<QByteArray>{"v=65535"} << 65535 << QString() << QString();
    QTest::newRow("version past 16 bits")
        << QList<QByteArray>{"v=65536"} << 0 << QString() << QString();
    QTest::newRow("signed version") << QList<QByteArray>{"v=-1"} << 0 << QString() << QString();
    // In turn: no equals sign, an empty key, and an empty value. All leave the fields at their
    // defaults.
    QTest::newRow("key without value or equals")
        << QList<QByteArray>{"nick", "=x", "v="} << 0 << QString() << QString();
    QTest::newRow("first of a repeated key wins, any case")
        << QList<QByteArray>{"V=2", "v=3", "Nick=a", "nick=b"} << 2 << QStringLiteral("a")
        << QString();
    // The fillers use up the allowed number of strings, which makes the nickname the first one
    // past it.
    QList<QByteArray> many(MAX_TXT_STRINGS, "x=y");
    many.append("nick=late");
    QTest::newRow("past the strings read") << many << 0 << QString() << QString();
    // Each filler is 2 + 253 = 255 bytes. One more than MAX_TXT_BYTES / 255 of them always exceeds
    // the limit, so the nickname behind them is not read.
    QList<QByteArray> heavy(MAX_TXT_BYTES / 255 + 1, "x=" + QByteArray(253, 'y'));
    heavy.append("nick=late");
    QTest::newRow("past the bytes read") << heavy << 0 << QString() << QString();
}

void tst_DiscoveryRecords::decodes_within_bounds()
{
    QFETCH(QList<QByteArray>, txt);
    QFETCH(int, version);
    QFETCH(QString, nickname);
    QFETCH(QString, key_id);
    const Announcement found = decode_announcement(txt);
    QCOMPARE(int(found.version), version);
    QCOMPARE(found.nickname, nickname);
    QCOMPARE(found.key_id, key_id);
}

void tst_DiscoveryRecords::cleans_claims_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("max_bytes");
    QTest::addColumn<QString>("cleaned");
    QTest::newRow("plain") << QByteArray("Alice") << 96 << QStringLiteral("Alice");
    // The byte c3 opens a two-byte character but "(" cannot continue it, so only c3 is replaced
    // and "(" stays.
    QTest::newRow("invalid UTF-8 replaced")
        << QByteArray("a\xc3(b\xff") << 96 << QStringLiteral("a\uFFFD(b\uFFFD");
    QTest::newRow("overlong encoding replaced")
        << QByteArray("\xc0\xafx") << 96 << QStringLiteral("\uFFFD\uFFFDx");
    // Only the escape byte goes; "[31m" is ordinary text and stays. The literal is split before
    // "c" because a hex escape would otherwise swallow that letter as another digit.
    QTest::newRow("controls, bidi and separators removed")
        << QByteArray("\x1b[31mA\tb\r\n\xe2\x80\xae"
                      "c\xe2\x80\xa8\xc2\x85")
        << 96 << QStringLiteral("[31mAbc");
    QTest::newRow("trimmed") << QByteArray("  Bob  ") << 96 << QStringLiteral("Bob");
    // The last character needs four bytes and 2 + 4 is over 5, so it is dropped whole.
    QTest::newRow("cut at a character, not in one")
        << QByteArray("ab\xf0\x9f\x99\x82") << 5 << QStringLiteral("ab");
    QTest::newRow("four-byte character fits exactly")
        << QByteArray("a\xf0\x9f\x99\x82") << 5 << QStringLiteral("a🙂");
    QTest::newRow("huge input cut") << QByteArray(1 << 20, 'z') << 63 << QString(63, u'z');
}

void tst_DiscoveryRecords::cleans_claims()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, max_bytes);
    QFETCH(QString, cleaned);
    const QString result = clean_utf8_claim(bytes, max_bytes);
    QCOMPARE(result, cleaned);
    // Counted in bytes after cleaning, because a replacement character takes three bytes and can
    // make the text longer than its input.
    QVERIFY(result.toUtf8().size() <= max_bytes);
}

void tst_DiscoveryRecords::skips_unreachable_interfaces_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("skipped");
    for (const char *name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "tun0", "wg0", "bridge0"})
        QTest::newRow(name) << QString::fromLatin1(name) << false;
    // The empty name counts as skipped too, and gets a readable label as its row name.
    for (const char *name :
         {"lo", "", "docker0", "br-3f2a9b1c04de", "veth12ab", "virbr0", "vnet3", "lxcbr0", "lxdbr0",
          "podman0", "cni0", "flannel.1", "cali12345", "vboxnet0", "vmnet8"})
        QTest::newRow(*name ? name : "(none)") << QString::fromLatin1(name) << true;
}

void tst_DiscoveryRecords::skips_unreachable_interfaces()
{
    QFETCH(QString, name);
    QFETCH(bool, skipped);
    QCOMPARE(!skipped_interface_reason(name).isEmpty(), skipped);
}

void tst_DiscoveryRecords::skips_unreachable_addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("skipped");
    for (const char *address : {"192.168.1.20", "10.0.0.1", "172.16.5.4", "100.64.0.1", "1.2.3.4",
                                "169.253.255.255", "169.255.0.1", "223.255.255.254"})
        QTest::newRow(address) << QString::fromLatin1(address) << false;
    // Besides special ranges, this holds IPv6 addresses and malformed text: wrong part counts,
    // 256, a leading zero, a sign, a space.
    for (const char *address : {"127.0.0.1", "127.255.255.254", "169.254.0.1", "169.254.255.255",
                                "0.0.0.0",   "0.1.2.3",         "224.0.0.251", "239.255.255.250",
                                "240.0.0.1", "255.255.255.255", "fe80::1",     "::1",
                                "1.2.3",     "1.2.3.4.5",       "1.2.3.256",   "01.2.3.4",
                                "1.2.3.-4",  " 1.2.3.4",        "1..3.4",      ""})
        QTest::newRow(*address ? address : "(empty)") << QString::fromLatin1(address) << true;
}

void tst_DiscoveryRecords::skips_unreachable_addresses()
{
    QFETCH(QString, address);
    QFETCH(bool, skipped);
    // A reason that is not empty means skipped; its wording is left open here.
    QCOMPARE(!skipped_address_reason(address).isEmpty(), skipped);
}

// The tests call plain functions and wait for no events, so no application object is created.
QTEST_APPLESS_MAIN(tst_DiscoveryRecords)
#include "tst_discovery_records.moc"
