#include <QtTest>

#include "connection/session.h"
#include "net/extensions.h"
#include "net/tls_upgrade.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

namespace {

// Two sessions as two copies of the program: B connects out to A's server.
struct TwoCopies {
    TwoCopies()
    {
        for (LinkedSession *side : {&a, &b})
            QObject::connect(side->session.get(), &Session::link_secured, side->recorder.get(),
                             [this, side](const LinkSecurity &security) {
                                 (side == &a ? secured_a : secured_b).push_back(security);
                             });
        a.link_to_a_copy();
        b.link_to_a_copy();
    }
    bool link()
    {
        if (!a.session->start_server(0)
            || !wait_until([&] { return a.session->listening_port() != 0; }))
            return false;
        b.session->connect_to_peer(u"127.0.0.1"_s, a.session->listening_port());
        return wait_until([&] { return secured_a.size() == 1 && secured_b.size() == 1; });
    }

    LinkedSession a;
    LinkedSession b;
    std::vector<LinkSecurity> secured_a;
    std::vector<LinkSecurity> secured_b;
};

bool send(LinkedSession &from, const QString &name, const QByteArray &content)
{
    return bool(
        from.session->send_file(write_file(from.downloads.filePath(name), content)).transfer_id);
}

} // namespace

class tst_EncryptedLink : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void two_copies_link_encrypted();
    void base_peer_sees_base_bytes_data();
    void base_peer_sees_base_bytes();
    void no_key_links_plain();
    void forged_digest_ends_the_link_data();
    void forged_digest_ends_the_link();
    void proof_beside_the_handshake_counts_for_nothing();
    void scripted_copy_links_encrypted();
};

// Both sides call the link encrypted once, with the key the other holds and the same code;
// chat and a verified file go each way inside it.
void tst_EncryptedLink::two_copies_link_encrypted()
{
    StdoutCapture out;
    TwoCopies two;
    QVERIFY(two.link());
    const LinkSecurity a = two.secured_a.front();
    const LinkSecurity b = two.secured_b.front();
    QCOMPARE(a.state, LinkSecurity::State::ENCRYPTED);
    QCOMPARE(b.state, LinkSecurity::State::ENCRYPTED);
    QCOMPARE(a.peer_key, two.b.public_key);
    QCOMPARE(b.peer_key, two.a.public_key);
    QCOMPARE(a.code.size(), 9);
    QCOMPARE(a.code, b.code);
    QCOMPARE(two.a.session->link_security().code, a.code);
    QCOMPARE(two.a.session->peer_proven_key(), two.b.public_key);
    QCOMPARE(two.b.session->peer_proven_key(), two.a.public_key);
    QVERIFY(out.lines().join(u'\n').contains(
        u"🔒 Encrypted link: TLSv1.3 TLS_AES_256_GCM_SHA384, peer key "_s
        + key_fingerprint(two.b.public_key)));

    two.a.session->send_message(u"from a"_s);
    two.b.session->send_message(u"from b"_s);
    QVERIFY(wait_until([&] {
        return two.b.recorder->messages == QStringList{u"from a"_s}
               && two.a.recorder->messages == QStringList{u"from b"_s};
    }));

    const QByteArray there = random_bytes(5 * CHUNK_SIZE + 17);
    QVERIFY(send(two.a, u"there.bin"_s, there));
    QVERIFY(two.a.wait_end(0) && two.b.wait_end(0));
    QCOMPARE(two.a.recorder->end(0), u"Complete"_s);
    QCOMPARE(two.b.recorder->end(0), u"Complete"_s);
    QVERIFY(two.a.session->transfer_digest(0));
    QCOMPARE(two.b.session->transfer_digest(0), two.a.session->transfer_digest(0));
    QVERIFY(read_file(two.b.downloads.filePath(u"there.bin"_s)) == there);
    const QByteArray back = random_bytes(1000);
    QVERIFY(send(two.b, u"back.bin"_s, back));
    QVERIFY(two.a.wait_end(1) && two.b.wait_end(1));
    QCOMPARE(two.a.recorder->end(1), u"Complete"_s);
    QVERIFY(read_file(two.a.downloads.filePath(u"back.bin"_s)) == back);
    QCOMPARE(two.secured_a.size(), 1u);
    QCOMPARE(two.secured_b.size(), 1u);
}

// A base peer gets exactly NICKNAME and HELLO, then this side's packets as they are, whatever
// it sends first; the chat sent right after linking waits for the link to settle, no longer.
void tst_EncryptedLink::base_peer_sees_base_bytes_data()
{
    QTest::addColumn<QByteArray>("first"); // what the peer sends at once; empty: nothing
    QTest::newRow("its NICKNAME") << wire_packet(quint8(DataPacketType::NICKNAME), "Base");
    QTest::newRow("nothing at all") << QByteArray();
    Hello hello;
    hello.extensions = {EXT_VERIFY.toByteArray()};
    QTest::newRow("a HELLO without tls13")
        << wire_packet(quint8(ExtensionPacketType::HELLO), encode_hello(hello));
    QTest::newRow("a chat before any NICKNAME")
        << wire_packet(quint8(DataPacketType::CHAT), "hello?");
    QTest::newRow("a malformed HELLO") << wire_packet(quint8(ExtensionPacketType::HELLO), "QMEX");
}

void tst_EncryptedLink::base_peer_sees_base_bytes()
{
    QFETCH(QByteArray, first);
    LinkedSession w;
    // The program's own waits but the one for a silent peer, which would take ten seconds.
    LinkWaits waits;
    waits.nickname = std::chrono::milliseconds(300);
    w.session->set_link_waits(waits);
    QVERIFY(w.link());
    Hello announced;
    QVERIFY(std::holds_alternative<Hello>(decode_hello(w.session_hello.sliced(HEADER_SIZE))));
    announced = std::get<Hello>(decode_hello(w.session_hello.sliced(HEADER_SIZE)));
    QVERIFY(announced.extensions.contains(EXT_TLS13.toByteArray()));
    w.session->send_message(u"right after linking"_s);
    if (!first.isEmpty())
        QVERIFY(w.peer.send_raw(first));
    const auto chat = w.peer.read_packet();
    QVERIFY(chat && chat->is(DataPacketType::CHAT));
    QCOMPARE(chat->payload, "right after linking");
    QVERIFY(
        wait_until([&] { return w.session->link_security().state == LinkSecurity::State::PLAIN; }));
    QCOMPARE(w.session->link_security().reason, u"the peer speaks only the base protocol"_s);
    QVERIFY(w.session->peer_proven_key().isEmpty());
    // Once settled, nothing waits: a packet goes as it is handed over, byte for byte.
    w.session->send_message(u"later"_s);
    QCOMPARE(w.peer.read_available(200), wire_packet(quint8(DataPacketType::CHAT), "later"));
}

// Without a key this side offers no upgrade, holds nothing, and says why the link is plain.
void tst_EncryptedLink::no_key_links_plain()
{
    QTemporaryDir store;
    QSettings settings(store.filePath(u"settings.ini"_s), QSettings::IniFormat);
    QTemporaryDir partials;
    Session session(settings, std::nullopt, partials.filePath(u"partials.json"_s));
    ScriptedPeer peer;
    DirectSocketPtr sock = direct_socket_to(peer);
    QVERIFY(sock);
    session.handle_incoming_connection(sock);
    QVERIFY(peer.read_until(DataPacketType::NICKNAME));
    const auto hello = peer.read_packet();
    QVERIFY(hello && hello->type == quint8(ExtensionPacketType::HELLO));
    const Hello announced = std::get<Hello>(decode_hello(hello->payload));
    QVERIFY(!announced.extensions.contains(EXT_TLS13.toByteArray()));
    // The peer is silent, as one that waits for the upgrade would be: nothing is held.
    session.send_message(u"at once"_s);
    const auto chat = peer.read_packet(1000);
    QVERIFY(chat && chat->is(DataPacketType::CHAT));
    QVERIFY(
        wait_until([&] { return session.link_security().state == LinkSecurity::State::PLAIN; }));
    QCOMPARE(session.link_security().reason, u"encryption is off here"_s);
    session.close();
}

// A HELLO_DIGEST that is not this side's own ends the link, and nothing sent inside it counts.
void tst_EncryptedLink::forged_digest_ends_the_link_data()
{
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("another digest") << QByteArray(32, 'x');
    QTest::newRow("one byte short") << QByteArray(31, 'x');
    QTest::newRow("empty") << QByteArray();
}

void tst_EncryptedLink::forged_digest_ends_the_link()
{
    QFETCH(QByteArray, digest);
    StdoutCapture out;
    LinkedSession w;
    w.link_to_a_copy();
    std::vector<LinkSecurity> secured;
    connect(w.session.get(), &Session::link_secured, this,
            [&](const LinkSecurity &security) { secured.push_back(security); });
    QVERIFY(w.link());
    const IdentityKey key = IdentityKey::generate();
    QVERIFY(w.upgrade(key, {EXT_VERIFY.toByteArray()}, digest));
    QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "inside"));
    QVERIFY(w.peer.send_packet(DataPacketType::NICKNAME, "Inside"));
    QVERIFY(wait_until([&] { return !w.session->linked(); }));
    QVERIFY(w.peer.wait_closed());
    QVERIFY(out.lines().join(u'\n').contains(u"⚠ Encrypted link failed: the HELLOs differ"_s));
    QCOMPARE(secured.size(), 1u);
    QCOMPARE(secured.front().state, LinkSecurity::State::PLAIN);
    QVERIFY(secured.front().reason.startsWith(u"the upgrade failed: "_s));
    QVERIFY(w.recorder->messages.isEmpty());
    QCOMPARE(w.session->peer_nickname(), u"Peer"_s);
    QVERIFY(w.session->peer_proven_key().isEmpty());
}

// A key proved by IDENTITY_PROOF on a plain link is announced, never proven.
void tst_EncryptedLink::proof_beside_the_handshake_counts_for_nothing()
{
    LinkedSession w;
    QVERIFY(w.link());
    const IdentityKey key = IdentityKey::generate();
    Hello hello;
    hello.extensions = {EXT_VERIFY.toByteArray()};
    LinkIdentity identity(key);
    identity.announce(hello);
    Hello session_hello;
    w.session->announce_link_identity(session_hello);
    const std::optional<QByteArray> proof = identity.on_peer_hello(session_hello);
    QVERIFY(proof);
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::HELLO), encode_hello(hello)));
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::IDENTITY_PROOF), *proof));
    QVERIFY(w.barrier());
    QCOMPARE(w.session->peer_announced_key(), key.public_key());
    QVERIFY(w.session->peer_proven_key().isEmpty());
}

// A scripted copy that speaks the upgrade as docs/protocol.md says: the session takes its
// key from the handshake, and its packets inside TLS are handled.
void tst_EncryptedLink::scripted_copy_links_encrypted()
{
    LinkedSession w;
    w.link_to_a_copy();
    QVERIFY(w.link());
    const IdentityKey key = IdentityKey::generate();
    QVERIFY(w.upgrade(key, {EXT_VERIFY.toByteArray()}));
    QCOMPARE(w.session->peer_proven_key(), key.public_key());
    QCOMPARE(w.session->link_security().code, comparison_code(*w.peer.tls(), key.public_key()));
    QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "inside"));
    QVERIFY(wait_until([&] { return w.recorder->messages == QStringList{u"inside"_s}; }));
    w.session->send_message(u"back"_s);
    const auto back = w.peer.read_until(DataPacketType::CHAT);
    QVERIFY(back && back->payload == "back");
}

QUILLMOOR_CORE_TEST_MAIN(tst_EncryptedLink)
#include "tst_encrypted_link.moc"
