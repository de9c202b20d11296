/*
 * Checks how TrustStore grants, finds, removes and persists trusted keys and addresses. One group
 * of tests works through the store's own calls and watches its list, its changed signal and the
 * settings. The other hands raw variants to from_setting(), both directly and through the
 * settings, to pin which stored entries survive parsing. Lists run from newest to oldest, and the
 * tests index them on that basis. Settings are emptied before each test, and a test that reopens
 * them closes the first QSettings object beforehand.
 */
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include "connection/trust_store.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

using Peers = std::vector<TrustedPeer>;
// Lets a whole list of peers be a column of test data.
Q_DECLARE_METATYPE(Peers)

namespace {

QSettings store()
{
    return QSettings(u"Varnock Software"_s, u"Quillmoor"_s);
}

// 32 bytes is the one key length the store takes; distinct fill characters give distinct keys.
QByteArray key(char fill)
{
    return QByteArray(32, fill);
}

// The form in which the store keeps a key: 64 lower-case hex digits, so 'a' (0x61) gives 6161 and
// so on.
QString hex_of(char fill)
{
    return QString::fromLatin1(key(fill).toHex());
}

// The fields are variants, so a row can also store a value of the wrong type. The default time is
// the one peer() builds.
QVariantMap entry(const QVariant &kind, const QVariant &value, const QVariant &label = {},
                  const QVariant &added = u"2024-05-01T10:00:00Z"_s)
{
    return {{u"kind"_s, kind}, {u"value"_s, value}, {u"label"_s, label}, {u"added"_s, added}};
}

// Must carry the same time as the default of entry(), or the parsed and expected peers would
// differ.
TrustedPeer peer(TrustedPeer::Kind kind, const QString &value, const QString &label = {})
{
    return {kind, value, label, QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC)};
}

} // namespace

class tst_TrustStore : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void trust_query_and_remove();
    void kept_across_starts();
    void again_renews_one_entry();
    void refused_data();
    void refused();
    void bounded();
    void read_back_data();
    void read_back();
};

void tst_TrustStore::trust_query_and_remove()
{
    QSettings settings = store();
    TrustStore trust(settings);
    QSignalSpy changed(&trust, &TrustStore::changed);

    QVERIFY(trust.trust_key(key('a'), u"Alice"_s));
    QVERIFY(trust.trust_address(u"192.168.1.20"_s, u"Bob"_s));
    QCOMPARE(changed.count(), 2);
    QVERIFY(trust.is_trusted_key(key('a')));
    QVERIFY(!trust.is_trusted_key(key('b')));
    // The first 31 bytes of a trusted key are not enough: the whole key has to match.
    QVERIFY(!trust.is_trusted_key(key('a').first(31)));
    QVERIFY(trust.is_trusted_address(u"192.168.1.20"_s));
    QVERIFY(!trust.is_trusted_address(u"192.168.1.21"_s));
    // A key is never an address, nor the other way round.
    QVERIFY(!trust.is_trusted_address(hex_of('a')));

    QCOMPARE(trust.list().size(), 2u);
    // The address was trusted second, so it is at index 0 and Alice's key at index 1.
    QCOMPARE(trust.list()[0].kind, TrustedPeer::Kind::ADDRESS);
    QCOMPARE(trust.list()[1].value, hex_of('a'));
    QCOMPARE(trust.list()[1].label, u"Alice"_s);
    // A new entry is stamped with the current UTC time; a minute's slack covers a slow run.
    QVERIFY(qAbs(trust.list()[1].added.secsTo(QDateTime::currentDateTimeUtc())) < 60);

    // The entry is found by what it trusts; its label and time do not matter.
    QVERIFY(trust.remove(peer(TrustedPeer::Kind::KEY, hex_of('a'))));
    QVERIFY(!trust.is_trusted_key(key('a')));
    // Already removed, so this returns false and emits nothing.
    QVERIFY(!trust.remove(peer(TrustedPeer::Kind::KEY, hex_of('a'))));
    // The address is trusted, but not as a key: kind and value have to match together.
    QVERIFY(!trust.remove(peer(TrustedPeer::Kind::KEY, u"192.168.1.20"_s)));
    // Two grants and one successful removal; the failed removals add no signal.
    QCOMPARE(changed.count(), 3);
    QVERIFY(trust.is_trusted_address(u"192.168.1.20"_s));
}

void tst_TrustStore::kept_across_starts()
{
    {
        QSettings settings = store();
        TrustStore trust(settings);
        trust.trust_key(key('a'), u"Alice"_s);
        trust.trust_address(u"10.0.0.7"_s, u"Bob"_s);
        trust.trust_key(key('c'), u"Carol"_s);
        // Index 0 is the newest entry, Carol's key, which leaves Bob and then Alice.
        trust.remove(trust.list()[0]);
    }
    // The first pair is destroyed by now, and a QSettings writes out pending changes when it is
    // destroyed.
    QSettings settings = store();
    TrustStore again(settings);
    QCOMPARE(again.list().size(), 2u);
    QVERIFY(again.is_trusted_address(u"10.0.0.7"_s));
    QVERIFY(again.is_trusted_key(key('a')));
    QVERIFY(!again.is_trusted_key(key('c')));
    // The order survives the restart along with the labels: Bob at 0, Alice at 1.
    QCOMPARE(again.list()[1].label, u"Alice"_s);
    QVERIFY(again.list()[1].added.isValid());
}

void tst_TrustStore::again_renews_one_entry()
{
    QSettings settings = store();
    TrustStore trust(settings);
    trust.trust_key(key('a'), u"Alice"_s);
    trust.trust_address(u"10.0.0.7"_s, u"Bob"_s);
    trust.trust_key(key('a'), u"Alice at work"_s);
    QCOMPARE(trust.list().size(), 2u);
    // Trusting Alice again moves her from index 1 to the front and replaces her label, with no
    // second entry.
    QCOMPARE(trust.list()[0].value, hex_of('a'));
    QCOMPARE(trust.list()[0].label, u"Alice at work"_s);
}

void tst_TrustStore::refused_data()
{
    // A row fills one column: key rows leave the address null, and address rows leave the key
    // empty.
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("address");

    QTest::newRow("short key") << key('a').first(31) << QString();
    // 33 bytes, one more than a key has.
    QTest::newRow("long key") << key('a') + 'a' << QString();
    QTest::newRow("no key") << QByteArray() << QString();
    // An address is four plain decimal numbers from 0 to 255, with no sign, blank, exponent or
    // leading zero. The last one starts with a full-width digit, which is a digit in Unicode but
    // not in ASCII.
    for (const char *address :
         {"", "10.0.0", "10.0.0.1.2", "10.0.0.256", "010.0.0.1", "10.0.0.-1", " 10.0.0.1",
          "10.0.0.1 ", "10.0.0.+1", "10..0.1", "host.example", "::1", "1e1.0.0.1", "１0.0.0.1"})
        QTest::newRow(address) << QByteArray() << QString::fromUtf8(address);
}

void tst_TrustStore::refused()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, address);
    QSettings settings = store();
    TrustStore trust(settings);
    QSignalSpy changed(&trust, &TrustStore::changed);
    // Null, not merely empty, marks a key row; fromUtf8() on a literal gives a string that is not
    // null.
    if (address.isNull())
        QVERIFY(!trust.trust_key(key, u"x"_s));
    else
        QVERIFY(!trust.trust_address(address, u"x"_s));
    QVERIFY(trust.list().empty());
    QCOMPARE(changed.count(), 0);
    // A refusal must not even write an empty list to the settings.
    QVERIFY(!settings.contains(u"trusted_peers"_s));
}

void tst_TrustStore::bounded()
{
    QSettings settings = store();
    TrustStore trust(settings);
    for (int i = 0; i <= TrustStore::MAX_PEERS; ++i)
        trust.trust_address(u"10.0.%1.%2"_s.arg(i / 256).arg(i % 256), {});
    QCOMPARE(qsizetype(trust.list().size()), TrustStore::MAX_PEERS);
    // The oldest gave way.
    QVERIFY(!trust.is_trusted_address(u"10.0.0.0"_s));
    QVERIFY(trust.is_trusted_address(u"10.0.0.1"_s));
    // Present only if the loop got as far as 256, so MAX_PEERS must not go below that.
    QVERIFY(trust.is_trusted_address(u"10.0.1.0"_s));
    // The stored list is held to the same limit as the one in memory.
    QCOMPARE(qsizetype(TrustStore::from_setting(settings.value(u"trusted_peers"_s)).size()),
             TrustStore::MAX_PEERS);
}

void tst_TrustStore::read_back_data()
{
    using Kind = TrustedPeer::Kind;
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<Peers>("peers");

    const QString a = hex_of('a');
    QTest::newRow("nothing") << QVariant() << Peers{};
    QTest::newRow("not a list") << QVariant(u"10.0.0.1"_s) << Peers{};
    QTest::newRow("good entries, in order")
        << QVariant(QVariantList{entry(u"key"_s, a, u"Alice"_s),
                                 entry(u"address"_s, u"10.0.0.1"_s, u"Bob"_s)})
        << Peers{peer(Kind::KEY, a, u"Alice"_s), peer(Kind::ADDRESS, u"10.0.0.1"_s, u"Bob"_s)};
    // Bad entries are dropped one by one; the good one after them is still read.
    QTest::newRow("entries that are not maps")
        << QVariant(QVariantList{u"x"_s, 5, QVariantList{a}, entry(u"key"_s, a)})
        << Peers{peer(Kind::KEY, a)};
    // Kinds match exactly, so upper-case KEY is as unknown as nickname.
    QTest::newRow("unknown kind") << QVariant(
        QVariantList{entry(u"nickname"_s, u"Alice"_s), entry(u"KEY"_s, a)})
                                  << Peers{};
    // Byte 0xab is used because its hex has letters: ABAB differs from abab, while the 6161 of 'a'
    // has no case. The next two are 62 and 66 digits long instead of 64.
    QTest::newRow("keys that are not") << QVariant(
        QVariantList{entry(u"key"_s, hex_of('\xab').toUpper()), entry(u"key"_s, a.left(62)),
                     entry(u"key"_s, a + u"aa"_s), entry(u"key"_s, a.left(62) + u"zz"_s),
                     entry(u"key"_s, QVariant()), entry(u"key"_s, 12345)})
                                       << Peers{};
    QTest::newRow("a kind's value under the other kind")
        << QVariant(QVariantList{entry(u"address"_s, a), entry(u"key"_s, u"10.0.0.1"_s)})
        << Peers{};
    QTest::newRow("addresses that are not") << QVariant(
        QVariantList{entry(u"address"_s, u"10.0.0.300"_s), entry(u"address"_s, u"example.org"_s),
                     entry(u"address"_s, u"10.0.0.1/8"_s)})
                                            << Peers{};
    // The first one wins, which in a list ordered from newest to oldest is the most recent.
    QTest::newRow("repeats count once")
        << QVariant(QVariantList{entry(u"key"_s, a, u"first"_s), entry(u"key"_s, a, u"second"_s)})
        << Peers{peer(Kind::KEY, a, u"first"_s)};
    TrustedPeer undated = peer(Kind::ADDRESS, u"10.0.0.1"_s);
    // An unreadable time becomes an invalid QDateTime, and the entry itself is kept.
    undated.added = QDateTime();
    QTest::newRow("a time that does not read keeps the trust")
        << QVariant(QVariantList{entry(u"address"_s, u"10.0.0.1"_s, {}, u"yesterday"_s)})
        << Peers{undated};
    // Leading blanks go, and the line break and the bell character each become a space. That
    // leaves 67 characters, cut to 50 (7 for "Al ice " and 43 x) plus an ellipsis.
    QTest::newRow("label cut and cleaned")
        << QVariant(QVariantList{entry(u"key"_s, a, u"  Al\nice\u0007"_s + QString(60, u'x'))})
        << Peers{peer(Kind::KEY, a, u"Al ice "_s + QString(43, u'x') + QChar(0x2026))};
}

void tst_TrustStore::read_back()
{
    QFETCH(QVariant, stored);
    QFETCH(Peers, peers);
    QCOMPARE(TrustStore::from_setting(stored), peers);

    // Through the settings file, and written back unchanged.
    {
        QSettings settings = store();
        // Written raw, past the store, so that reading it back has to cope with the bad entries.
        settings.setValue(u"trusted_peers"_s, stored);
    }
    QSettings settings = store();
    TrustStore trust(settings);
    QCOMPARE(trust.list(), peers);
    // Nothing is lost on the way out and in again: order, labels and even an invalid time come
    // back equal.
    QCOMPARE(TrustStore::from_setting(TrustStore::to_setting(peers)), peers);
}

QUILLMOOR_TEST_MAIN(tst_TrustStore)

#include "tst_trust_store.moc"
