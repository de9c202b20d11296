// What a found peer claims, against what its link proves: the verdict, and which link answers
// for which choice. No daemon: the directory has no bus, and the sessions link over loopback.
#include <QtTest>

#include <QDBusConnection>
#include <QSettings>

#include "connection/trust_store.h"
#include "discovery/local_discovery.h"
#include "support/linked_session.h"
#include "support/test_environment.h"

// Both types travel through test data columns, and ClaimCheck's verdict is compared against one of
// them, so QMetaType has to know them.
Q_DECLARE_METATYPE(LinkSecurity)
Q_DECLARE_METATYPE(ClaimVerdict)

class tst_DiscoveryClaims : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void only_the_chosen_link_answers_data();
    void only_the_chosen_link_answers();
};

namespace {

// Two keys of equal length that differ in every byte: one is the key a peer claims, the other
// stands for a different key proved by the link.
const QByteArray ALICE_KEY(32, 'a');
const QByteArray MALLORY_KEY(32, 'm');

// A settled, encrypted link whose peer has proved the given key.
LinkSecurity encrypted(const QByteArray &key)
{
    LinkSecurity security;
    security.state = LinkSecurity::State::ENCRYPTED;
    security.peer_key = key;
    return security;
}

// A settled link without encryption. The reason turns up in brackets in the warning for an
// unproven claim.
LinkSecurity plain(const QString &reason)
{
    LinkSecurity security;
    security.state = LinkSecurity::State::PLAIN;
    security.reason = reason;
    return security;
}

FoundPeer found(const QString &claimed_key_id, const QString &address = QStringLiteral("10.1.2.3"),
                quint16 port = 8000)
{
    return {QStringLiteral("Quillmoor 12345678"),
            QStringLiteral("Alice"),
            address,
            port,
            claimed_key_id,
            1};
}

// A session of its own on a port the system picks, with its own settings and key.
struct Side {
    // Declared first because the settings and the session take paths inside it. Members are
    // destroyed in reverse order, so the folder is removed only after both are gone.
    QTemporaryDir folder;
    QSettings settings{folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    Session session{settings, IdentityKey::generate(),
                    folder.filePath(QStringLiteral("partial.json"))};
};

} // namespace

void tst_DiscoveryClaims::verdicts_data()
{
    QTest::addColumn<QString>("claimed");
    QTest::addColumn<QString>("label"); // trusted label of the claimed key
    QTest::addColumn<LinkSecurity>("security");
    QTest::addColumn<ClaimVerdict>("verdict");
    QTest::addColumn<QString>("text");

    const QString alice = key_id(ALICE_KEY);
    QTest::newRow("proved") << alice << QStringLiteral("Alice") << encrypted(ALICE_KEY)
                            << ClaimVerdict::PROVED << QString();
    // The label decides the wording: with one, the warning names the trusted peer; with an empty
    // one, as in the next row, it shows the fingerprint of the claimed key. The verdict is the
    // same.
    QTest::newRow("a trusted key claimed, another proved")
        << alice << QStringLiteral("Alice") << encrypted(MALLORY_KEY) << ClaimVerdict::DISPROVED
        << QStringLiteral("⚠ Alice at 10.1.2.3:8000 claims the trusted peer \"Alice\" but proved "
                          "another key: not trusted");
    QTest::newRow("an unknown key claimed, another proved")
        << alice << QString() << encrypted(MALLORY_KEY) << ClaimVerdict::DISPROVED
        << QStringLiteral("⚠ Alice at 10.1.2.3:8000 claims the key %1 but proved another key: "
                          "not trusted")
               .arg(key_fingerprint(ALICE_KEY));
    QTest::newRow("plain, a key claimed")
        << alice << QStringLiteral("Alice") << plain(QStringLiteral("encryption is off here"))
        << ClaimVerdict::UNPROVEN
        << QStringLiteral("⚠ Alice at 10.1.2.3:8000 claims the trusted peer \"Alice\", but the "
                          "link is not encrypted (encryption is off here): the claim is unproven");
    // With no key claimed there is nothing to prove or disprove, whether the link is plain or
    // encrypted.
    QTest::newRow("plain, nothing claimed")
        << QString() << QString() << plain(QStringLiteral("x")) << ClaimVerdict::NONE << QString();
    QTest::newRow("encrypted, nothing claimed")
        << QString() << QString() << encrypted(MALLORY_KEY) << ClaimVerdict::NONE << QString();
    // A default LinkSecurity is not settled yet, so even a claimed key gets no verdict and no
    // text.
    QTest::newRow("not settled") << alice << QString() << LinkSecurity{} << ClaimVerdict::NONE
                                 << QString();
}

void tst_DiscoveryClaims::verdicts()
{
    QFETCH(QString, claimed);
    QFETCH(QString, label);
    QFETCH(LinkSecurity, security);
    QFETCH(ClaimVerdict, verdict);
    QFETCH(QString, text);
    const ClaimCheck check = check_claim(found(claimed), security, label);
    QCOMPARE(check.verdict, verdict);
    QCOMPARE(check.text, text);
}

void tst_DiscoveryClaims::only_the_chosen_link_answers_data()
{
    QTest::addColumn<bool>("chosen_matches");
    QTest::addColumn<bool>("mismatch");
    QTest::addColumn<int>("checks");
    QTest::newRow("the chosen peer proves another key") << true << true << 1;
    QTest::newRow("the chosen peer proves its key") << true << false << 1;
    // The link proves another key here too, yet no check is expected, because the answer does not
    // come from the chosen peer.
    QTest::newRow("a link to an address other than the chosen one") << false << true << 0;
}

void tst_DiscoveryClaims::only_the_chosen_link_answers()
{
    QFETCH(bool, chosen_matches);
    QFETCH(bool, mismatch);
    QFETCH(int, checks);

    Side listener;
    QVERIFY(listener.session.start_server(0));
    // Port 0 lets the system pick one, and the number is known only once listening_port stops
    // returning 0.
    QVERIFY(wait_until([&] { return listener.session.listening_port() != 0; }));
    const quint16 port = listener.session.listening_port();
    Side chooser;
    QVERIFY(chooser.session.trust().trust_key(ALICE_KEY, QStringLiteral("Alice")));
    // A bus that is not connected: the directory is unavailable, the claims are still checked.
    LocalDiscovery discovery(chooser.session, QDBusConnection(QStringLiteral("no bus")), {});
    QSignalSpy checked(&discovery, &LocalDiscovery::claim_checked);
    // The address is the same in all rows. Only the port differs where the choice should not
    // match, so a comparison by address alone would fail the last row.
    const FoundPeer peer = found(key_id(ALICE_KEY), QStringLiteral("127.0.0.1"),
                                 chosen_matches ? port : quint16(port + 1));
    // The choice has to be made before the link comes up, since the verdict is weighed against the
    // peer chosen by then.
    discovery.choose(peer);
    // Settles the link the moment it is up, as the handshake's verdict would, and before any
    // other word on it.
    const LinkSecurity proved = encrypted(mismatch ? MALLORY_KEY : ALICE_KEY);
    QSignalSpy up(&chooser.session, &Session::link_up);
    connect(&chooser.session, &Session::link_up, this,
            [&] { emit chooser.session.link_secured(proved); });
    chooser.session.connect_to_peer(QStringLiteral("127.0.0.1"), port);
    // The count covers a link that came up before this line; wait looks only for a new signal and
    // would run into its time limit.
    QVERIFY(up.count() || up.wait());
    QCOMPARE(checked.count(), checks);
    // Where no check took place, the claim must not be marked as disproved, even though the link
    // proved another key.
    QCOMPARE(discovery.claim_not_proved(peer), checks && mismatch);
    if (checks) {
        // The second argument of claim_checked carries the result.
        const auto check = checked.front().at(1).value<ClaimCheck>();
        QCOMPARE(check.verdict, mismatch ? ClaimVerdict::DISPROVED : ClaimVerdict::PROVED);
    }
    // A second verdict on the same link is not taken as the peer's again.
    emit chooser.session.link_secured(encrypted(MALLORY_KEY));
    // The count stays at 1 for the chosen peer and at 0 for the other link, although the key in
    // this last signal differs from the one claimed.
    QCOMPARE(checked.count(), checks);
}

QUILLMOOR_CORE_TEST_MAIN(tst_DiscoveryClaims)
#include "tst_discovery_claims.moc"
