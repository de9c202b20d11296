#include <QDir>
#include <QtTest>

#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/extensions.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

namespace {

using State = LinkSecurity::State;

QByteArrayList without_encryption()
{
    QByteArrayList extensions = SPOKEN_EXTENSIONS;
    extensions.removeAll(EXT_TLS13.toByteArray());
    return extensions;
}

// One installation: its settings, its key and its session, which start() makes again as the
// program's next start would, with the same key and settings.
struct Side {
    explicit Side(const QString &nickname)
        : nickname(nickname)
        , settings(store.filePath(u"settings.ini"_s), QSettings::IniFormat)
    {
        start();
    }
    void start()
    {
        recorder.reset();
        if (session)
            session->close();
        session = std::make_unique<Session>(settings, key);
        recorder = std::make_unique<SessionRecorder>(*session);
        session->set_download_directory(downloads.path());
        session->set_nickname(nickname);
        session->set_ask_before_receiving(ask);
    }
    QStringList warnings() const
    {
        QStringList texts;
        for (const auto &[tone, text] : recorder->notices)
            if (tone == NoticeTone::WARNING)
                texts << text;
        return texts;
    }

    QString nickname;
    bool ask = true;
    IdentityKey key = IdentityKey::generate();
    QTemporaryDir store;
    QTemporaryDir downloads;
    QSettings settings;
    std::unique_ptr<Session> session;
    std::unique_ptr<SessionRecorder> recorder;
};

// The link's settling on `side`, whose peer is `peer`, as the upgrade tells it.
bool settled(Side &side, const Side &peer, State expected)
{
    if (!wait_until([&] { return side.session->link_security().state != State::PENDING; }))
        return false;
    const LinkSecurity security = side.session->link_security();
    return security.state == expected
           && (expected != State::ENCRYPTED || security.peer_key == peer.key.public_key());
}

// `from` links to `to`'s server at `address`, and the link settles on both sides.
bool link(Side &from, Side &to, const QString &address, State expected)
{
    if (from.session->linked()) {
        from.session->close();
        if (!wait_until([&] { return !to.session->linked(); }))
            return false;
        from.start();
    }
    if (!to.session->listening_port() && !to.session->start_server(0))
        return false;
    if (!wait_until([&] { return to.session->listening_port() != 0; }))
        return false;
    from.session->connect_to_peer(address, to.session->listening_port());
    return wait_until([&] {
               return to.session->linked() && from.session->peer_announcement()
                      && to.session->peer_announcement();
           })
           && settled(from, to, expected) && settled(to, from, expected);
}

// `sender` offers a file to `receiver`, which asks: the offer it shows, once it waits.
std::optional<ReceiveOffer> offer(Side &sender, Side &receiver)
{
    const QString path = write_file(sender.downloads.filePath(u"report.pdf"_s), "content");
    if (!sender.session->send_file(path).transfer_id)
        return std::nullopt;
    if (!wait_until([&] { return !receiver.recorder->offers_waiting.empty(); }))
        return std::nullopt;
    return receiver.recorder->offers_waiting.begin()->second;
}

} // namespace

class tst_LinkPolicy : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void plain_link_from_a_known_encrypter_data();
    void plain_link_from_a_known_encrypter();
    void key_change_data();
    void key_change();
    void require_encrypted_refuses_a_plain_link();
    void remembered_keys_are_bounded_and_checked();
};

void tst_LinkPolicy::plain_link_from_a_known_encrypter_data()
{
    QTest::addColumn<bool>("encrypted_first"); // an encrypted link before the plain one
    QTest::addColumn<bool>("trust_key");       // the peer's key is trusted
    QTest::addColumn<bool>("announce_key");    // the plain link's HELLO claims the key
    QTest::addColumn<QString>("why");
    QTest::newRow("key that encrypted") << true << false << true << u"linked encrypted before"_s;
    QTest::newRow("trusted key") << false << true << true << u"is trusted"_s;
    QTest::newRow("address that encrypted")
        << true << false << false << u"127.0.0.2 linked encrypted before"_s;
}

// Someone on the path that strips the upgrade gains nothing: the address and the key stay
// trusted, yet the offer waits, says why, and its "Always accept" adds no trust.
void tst_LinkPolicy::plain_link_from_a_known_encrypter()
{
    QFETCH(bool, encrypted_first);
    QFETCH(bool, trust_key);
    QFETCH(bool, announce_key);
    QFETCH(QString, why);
    Side alice(u"Alice"_s);
    Side bob(u"Bob"_s);
    alice.session->trust().trust_address(u"127.0.0.2"_s, u"Bob"_s);
    if (trust_key)
        alice.session->trust().trust_key(bob.key.public_key(), u"Bob"_s);
    if (encrypted_first) {
        QVERIFY(link(alice, bob, u"127.0.0.2"_s, State::ENCRYPTED));
        QVERIFY(alice.session->link_trustworthy());
        QVERIFY(alice.warnings().isEmpty());
        bob.session->close();
        QVERIFY(wait_until([&] { return !alice.session->linked(); }));
        bob.start();
    }
    bob.session->set_extensions(announce_key ? without_encryption() : QByteArrayList());
    QVERIFY(link(alice, bob, u"127.0.0.2"_s, State::PLAIN));

    QCOMPARE(alice.session->peer_announced_key().isEmpty(), !announce_key);
    QVERIFY(alice.session->peer_proven_key().isEmpty());
    QVERIFY(!alice.session->link_trustworthy());
    QCOMPARE(alice.warnings().size(), 1);
    QVERIFY2(alice.warnings().front().contains(why), qPrintable(alice.warnings().front()));
    QCOMPARE(alice.session->link_doubt(), alice.warnings().front());

    const std::optional<ReceiveOffer> shown = offer(bob, alice);
    QVERIFY(shown);
    QVERIFY(alice.session->has_waiting_offer());
    QCOMPARE(shown->doubt, alice.warnings().front());
    QVERIFY(!shown->may_trust);
    QVERIFY(shown->verified_key.isEmpty());
    QVERIFY(shown->link_code.isEmpty());
    const auto trusted_before = alice.session->trust().list();
    alice.session->answer_offer(alice.recorder->offers_waiting.begin()->first,
                                OfferAnswer::ACCEPTED, true);
    QCOMPARE(alice.session->trust().list(), trusted_before);
}

void tst_LinkPolicy::key_change_data()
{
    QTest::addColumn<QString>("second_address");
    QTest::addColumn<QString>("second_nickname");
    QTest::addColumn<bool>("warned");
    QTest::newRow("same address") << u"127.0.0.2"_s << u"Mallory"_s << true;
    QTest::newRow("same nickname") << u"127.0.0.3"_s << u"Bob"_s << true;
    QTest::newRow("someone else") << u"127.0.0.3"_s << u"Carol"_s << false;
    // Every copy starts as "Anonymous", which tells no one apart.
    QTest::newRow("default nickname") << u"127.0.0.3"_s << u"Anonymous"_s << false;
}

// A peer known by its address or nickname that comes back with another key is warned of, and
// its files are not taken on the strength of its address.
void tst_LinkPolicy::key_change()
{
    QFETCH(QString, second_address);
    QFETCH(QString, second_nickname);
    QFETCH(bool, warned);
    Side alice(u"Alice"_s);
    Side bob(second_nickname == u"Anonymous"_s ? second_nickname : u"Bob"_s);
    Side other(second_nickname);
    alice.session->trust().trust_address(second_address, u"Bob"_s);
    QVERIFY(link(alice, bob, u"127.0.0.2"_s, State::ENCRYPTED));
    QVERIFY(link(alice, other, second_address, State::ENCRYPTED));

    QCOMPARE(alice.session->link_trustworthy(), !warned);
    if (!warned) {
        QVERIFY(alice.warnings().isEmpty());
        const QString path = write_file(other.downloads.filePath(u"a.txt"_s), "trusted");
        QVERIFY(other.session->send_file(path).transfer_id);
        QVERIFY(
            wait_until([&] { return QFileInfo::exists(alice.downloads.filePath(u"a.txt"_s)); }));
        QVERIFY(alice.recorder->offers_waiting.empty());
        return;
    }
    QCOMPARE(alice.warnings().size(), 1);
    const QString warning = alice.warnings().front();
    QVERIFY2(warning.contains(u"changed"_s)
                 && warning.contains(key_fingerprint(bob.key.public_key()))
                 && warning.contains(key_fingerprint(other.key.public_key()))
                 && warning.contains(u"reinstalled"_s) && warning.contains(u"middle"_s)
                 && warning.contains(alice.session->link_security().code),
             qPrintable(warning));
    const std::optional<ReceiveOffer> shown = offer(other, alice);
    QVERIFY(shown);
    QCOMPARE(shown->doubt, warning);
    // The new key is proved: the person may choose to trust it, having compared the code.
    QVERIFY(shown->may_trust);
    QCOMPARE(shown->verified_key, other.key.public_key());

    // Once told, the new key is the one known: the next link of the same peer is quiet.
    QVERIFY(link(alice, other, second_address, State::ENCRYPTED));
    QVERIFY(alice.session->link_trustworthy());
    QCOMPARE(alice.warnings().size(), 0);
}

// A link that settles plain ends at once, and nothing it carried is taken, not even a file
// that came right behind the peer's nickname.
void tst_LinkPolicy::require_encrypted_refuses_a_plain_link()
{
    LinkedSession w;
    w.session->set_link_waits({}); // the program's own: the FILE_START settles the link
    w.session->set_require_encrypted(true);
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(DataPacketType::NICKNAME, "Base"));
    QVERIFY(w.peer.send_raw(file_start_bytes(5, "taken.txt")));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return !w.session->linked(); }));
    QCOMPARE(w.recorder->links_lost.size(), 1);
    QVERIFY2(w.recorder->links_lost.front().contains(u"not encrypted"_s)
                 && w.recorder->links_lost.front().contains(u"encrypted links are required"_s),
             qPrintable(w.recorder->links_lost.front()));
    QVERIFY(w.peer.wait_closed());
    QVERIFY(w.recorder->transfers.empty());
    QVERIFY(QDir(w.downloads.path()).isEmpty());
}

// What an edited settings file holds is checked as it is read, and the lists stay bounded.
void tst_LinkPolicy::remembered_keys_are_bounded_and_checked()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(u"s.ini"_s), QSettings::IniFormat);
    const QByteArray first = IdentityKey::generate().public_key();
    {
        TrustStore store(settings);
        store.remember_encrypted_link(first, u"10.0.0.1"_s, u"Bob"_s);
        for (int i = 0; i < TrustStore::MAX_REMEMBERED_KEYS; ++i)
            store.remember_encrypted_link(QByteArray(30, 'k') + char(i >> 8) + char(i & 0xFF),
                                          u"10.0.%1.%2"_s.arg(1 + i / 250).arg(i % 250), {});
        QVERIFY(!store.encrypted_before(first));
        QVERIFY(store.last_key(TrustStore::SeenBy::ADDRESS, u"10.0.0.1"_s).isEmpty());
    }
    settings.setValue(u"encrypting_keys"_s,
                      QStringList{u"zz"_s, QString::fromLatin1(first.toHex())});
    settings.setValue(u"last_link_keys"_s,
                      QVariantList{QVariantMap{{u"kind"_s, u"address"_s},
                                               {u"who"_s, u"not an address"_s},
                                               {u"key"_s, QString::fromLatin1(first.toHex())}},
                                   QVariantMap{{u"kind"_s, u"nickname"_s},
                                               {u"who"_s, u"Bob"_s},
                                               {u"key"_s, QString::fromLatin1(first.toHex())}}});
    TrustStore reread(settings);
    QVERIFY(reread.encrypted_before(first));
    QVERIFY(!reread.encrypted_before(QByteArray::fromHex("zz")));
    QVERIFY(reread.last_key(TrustStore::SeenBy::ADDRESS, u"not an address"_s).isEmpty());
    QCOMPARE(reread.last_key(TrustStore::SeenBy::NICKNAME, u"Bob"_s), first);
}

QUILLMOOR_CORE_TEST_MAIN(tst_LinkPolicy)
#include "tst_link_policy.moc"
