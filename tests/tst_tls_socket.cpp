/*
 * Runs DirectSockets over a loopback link upgraded by start_tls. The tests check that packets keep
 * their order and content, that close() ends the link cleanly and frees a waiting sender, and that
 * an unfinished handshake fails at its time bound. start() upgrades one end and EncryptedPair does
 * it for two; its settle() has to come before a test's own traffic, since it takes the first
 * packet off both ends. Packets come back through read_one(), which lets socket exceptions out to
 * the test.
 */
#include <atomic>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "connection/identity.h"
#include "connection/link_certificate.h"
#include "net/direct_socket.h"
#include "net/tls_channel.h"
#include "support/linked_session.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Both certificates are made on the first call and kept for the whole run, so a later comparison
// sees the same keys. Callers pass the bool role == CLIENT: the client gets 1 and so `two`, the
// server 0 and so `one`.
const LinkCertificate &certificate(int which)
{
    static const LinkCertificate one = LinkCertificate::make(IdentityKey::generate());
    static const LinkCertificate two = LinkCertificate::make(IdentityKey::generate());
    return which == 0 ? one : two;
}

Packet read_one(DirectSocket &socket)
{
    auto decoded = read_packet([&](quint64 n) { return socket.recv_all(n); });
    if (auto *error = std::get_if<DecodeError>(&decoded))
        throw Failure(error->description);
    return std::get<Packet>(decoded);
}

std::unique_ptr<TlsChannel> channel(TlsChannel::Role role)
{
    return std::make_unique<TlsChannel>(role, certificate(role == TlsChannel::Role::CLIENT));
}

// The channel carries the role's own certificate, and the last argument is that same certificate's
// public key, not the peer's. The bound becomes an absolute deadline here, so time counts from
// this call and not from the first read.
void start(DirectSocket &socket, TlsChannel::Role role,
           std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    socket.hold_writes();
    socket.start_tls(channel(role), wire_packet(27, role == TlsChannel::Role::CLIENT ? "c" : "s"),
                     Clock::now() + bound,
                     certificate(role == TlsChannel::Role::CLIENT).key().public_key());
}

// Two DirectSockets on a loopback link, upgraded: each has read the other's first packet.
struct EncryptedPair {
    std::shared_ptr<DirectSocket> client;
    std::shared_ptr<DirectSocket> server;

    // One thread starts both ends in turn, so this relies on start_tls returning before the
    // handshake is done: the server starts after the client's call has come back.
    EncryptedPair()
    {
        auto [c, s] = loopback_pair();
        client = std::make_shared<DirectSocket>(UniqueFd(c));
        server = std::make_shared<DirectSocket>(UniqueFd(s));
        start(*client, TlsChannel::Role::CLIENT);
        start(*server, TlsChannel::Role::SERVER);
    }
    // Call it once, before other reads: it consumes "s" at the client and "c" at the server. The
    // keys compare crosswise, since the client holds certificate(1) and must have verified
    // certificate(0).
    bool settle()
    {
        const Packet from_server = read_one(*client);
        const Packet from_client = read_one(*server);
        return from_server.payload == "s" && from_client.payload == "c"
               && client->tls_verified().peer_key == certificate(0).key().public_key()
               && server->tls_verified().peer_key == certificate(1).key().public_key();
    }
};

// The payload of packet `seq` of sender `thread`, every byte of it telling which it is.
QByteArray payload_of(int thread, int seq)
{
    // Sizes run from 1 to 150000 bytes, so byte 0 exists even in the smallest. Thread 1 with seq 2
    // gives 15838 + 104729 = 120567, plus 1; thread 3 with seq 0 gives 314187, which wraps to
    // 14187, plus 1.
    const qsizetype size = 1 + (qsizetype(seq) * 7919 + thread * 104729) % 150000;
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((thread * 31 + seq * 17 + i) & 0xff);
    // Written last, over the pattern: the reader takes the sender's number from this byte to know
    // which sequence to check against.
    bytes[0] = char(thread);
    return bytes;
}

} // namespace

class tst_TlsSocket : public QObject
{
    Q_OBJECT

private slots:
    void packets_stay_whole_and_in_order();
    void large_send_while_the_other_way_chats();
    void close_ends_a_blocked_send();
    void handshake_wait_is_bounded_data();
    void handshake_wait_is_bounded();
    void clean_close_reads_as_closed();
};

// Senders on several threads and posts between them: each packet arrives whole, each thread's
// in its order.
void tst_TlsSocket::packets_stay_whole_and_in_order()
{
    EncryptedPair pair;
    QVERIFY(pair.settle());
    constexpr int THREADS = 4;
    constexpr int EACH = 60;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t)
        senders.emplace_back([&, t] {
            for (int seq = 0; seq < EACH; ++seq)
                pair.client->send_data(payload_of(t, seq), DataPacketType::FILE_CHUNK);
        });
    for (int seq = 0; seq < EACH; ++seq)
        pair.client->post_data(QByteArray::number(seq), DataPacketType::CHAT);
    // The sequence number due next from each sender, starting at 0 when the map creates it.
    // Packets of different senders may interleave freely as long as this order holds.
    std::map<int, int> next;
    int chats = 0;
    for (int got = 0; got < THREADS * EACH + EACH; ++got) {
        const Packet packet = read_one(*pair.server);
        if (packet.is(DataPacketType::CHAT)) {
            QCOMPARE(packet.payload, QByteArray::number(chats++));
            continue;
        }
        QVERIFY(packet.is(DataPacketType::FILE_CHUNK));
        const int thread = packet.payload.at(0);
        QCOMPARE(packet.payload, payload_of(thread, next[thread]++));
    }
    for (std::thread &sender : senders)
        sender.join();
    for (int t = 0; t < THREADS; ++t)
        QCOMPARE(next[t], EACH);
}

// 32 MiB one way while the other side posts a chat at each chunk it reads: both arrive whole.
void tst_TlsSocket::large_send_while_the_other_way_chats()
{
    EncryptedPair pair;
    QVERIFY(pair.settle());
    constexpr int CHUNKS = 256;
    std::thread sender([&] {
        for (int i = 0; i < CHUNKS; ++i)
            pair.client->send_data(QByteArray(CHUNK_SIZE, char(i)), DataPacketType::FILE_CHUNK);
    });
    std::atomic<int> chats_read{0};
    // Reads on a thread of its own, because the main loop waits for chunks at the server. A wrong
    // chat ends it early, and the count compared after the join then falls short of 256.
    std::thread chat_reader([&] {
        for (int i = 0; i < CHUNKS; ++i) {
            const Packet chat = read_one(*pair.client);
            if (chat.payload != QByteArray::number(i))
                return;
            ++chats_read;
        }
    });
    for (int i = 0; i < CHUNKS; ++i) {
        const Packet chunk = read_one(*pair.server);
        QCOMPARE(chunk.payload, QByteArray(CHUNK_SIZE, char(i)));
        pair.server->post_data(QByteArray::number(i), DataPacketType::CHAT);
    }
    sender.join();
    chat_reader.join();
    QCOMPARE(chats_read.load(), CHUNKS);
}

// A send that waits for a peer that reads nothing ends at once when the link is closed.
void tst_TlsSocket::close_ends_a_blocked_send()
{
    EncryptedPair pair;
    QVERIFY(pair.settle());
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        try {
            for (;;) {
                // Counted before and after the call, so with this single sender `started` is one
                // ahead of `finished` while a send is under way.
                ++started;
                pair.client->send_data(QByteArray(CHUNK_SIZE, 'x'), DataPacketType::FILE_CHUNK);
                ++finished;
            }
        } catch (const SocketError &) {
            failed = true;
        }
    });
    // Blocked: the system's queue toward the peer is full and a send has not come back.
    QVERIFY(wait_until(
        [&] { return unsent_bytes(pair.client->raw_socket()) > (1 << 20) && started > finished; },
        20000));
    // After 30 finished sends the 31st must be the one waiting: `finished` stays 30 while
    // `started` reads 31.
    const int before = finished;
    QVERIFY(wait_until([&] { return finished == before && started == before + 1; }));
    pair.client->close();
    QVERIFY(wait_until([&] { return failed.load(); }));
    sender.join();
}

void tst_TlsSocket::handshake_wait_is_bounded_data()
{
    QTest::addColumn<bool>("as_server");
    QTest::addColumn<QByteArray>("peer_sends");
    QTest::addColumn<QString>("reason");
    QTest::newRow("server, silent client") << true << QByteArray() << u"handshake not finished"_s;
    QTest::newRow("client, silent server") << false << QByteArray() << u"handshake not finished"_s;
    QTest::newRow("server, an HTTP request")
        << true << QByteArray("GET / HTTP/1.1\r\n\r\n") << u"http request"_s;
}

// A handshake that does not finish ends the link at its bound, with one line, and the receive
// fails instead of waiting for the link's two hours.
void tst_TlsSocket::handshake_wait_is_bounded()
{
    QFETCH(bool, as_server);
    QFETCH(QByteArray, peer_sends);
    QFETCH(QString, reason);
    // The capture stands before the handshake starts, so that the failure line cannot be printed
    // ahead of it.
    StdoutCapture out;
    auto [mine, theirs] = loopback_pair();
    ScriptedPeer peer;
    peer.adopt(theirs);
    auto socket = std::make_shared<DirectSocket>(UniqueFd(mine));
    start(*socket, as_server ? TlsChannel::Role::SERVER : TlsChannel::Role::CLIENT, 200ms);
    if (!peer_sends.isEmpty())
        QVERIFY(peer.send_raw(peer_sends));
    try {
        read_one(*socket);
        QFAIL("a packet came out of a failed handshake");
    } catch (const TlsFailure &failure) {
        QCOMPARE(failure.reason(), reason);
    }
    QVERIFY(out.lines().contains(u"⚠ Encrypted link failed: "_s + reason));
    QVERIFY(peer.wait_closed());
}

// close() sends close_notify: the peer's next receive ends as a closed link, not a failure.
void tst_TlsSocket::clean_close_reads_as_closed()
{
    EncryptedPair pair;
    QVERIFY(pair.settle());
    // Posted right before the close, so this also checks that close() lets a queued packet out
    // first.
    pair.client->post_data("last", DataPacketType::CHAT);
    pair.client->close();
    QCOMPARE(read_one(*pair.server).payload, "last");
    try {
        read_one(*pair.server);
        QFAIL("read past the close");
    } catch (const TlsFailure &failure) {
        QFAIL(qPrintable(failure.reason()));
    } catch (const SocketError &error) {
        QCOMPARE(error.kind(), SocketErrorKind::LinkFailure);
        QCOMPARE(error.description(), u"Socket closed"_s);
    }
}

QUILLMOOR_CORE_TEST_MAIN(tst_TlsSocket)
#include "tst_tls_socket.moc"
