#include <QFile>
#include <QtTest>

#include "net/chunk_budget.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

// What a hostile or careless peer can do to the link: floods, stale sends, connections that are
// turned away.
class tst_LinkGuards : public QObject
{
    Q_OBJECT

private slots:
    void stale_packets_give_their_room_back();
    void refused_connection_shows_once_per_address();
    void send_of_a_lost_link_does_not_block_the_next();
};

// Packets still queued when their link is replaced are dropped, and each gives its room in the
// old listener's budget back; otherwise a listener could be held up by packets nobody handles.
void tst_LinkGuards::stale_packets_give_their_room_back()
{
    LinkedSession s;
    QVERIFY(s.link());
    const std::shared_ptr<const ChunkBudget> budget = s.session->inbound_budget();
    QVERIFY(budget);
    constexpr int count = int(ChunkBudget::DEFAULT_PACKET_LIMIT) - 1; // all of them read
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += wire_packet(quint8(DataPacketType::CHAT), QByteArray(1000, 'o'));
    burst += wire_packet(quint8(DataPacketType::FILE_ACK));
    QVERIFY(s.peer.send_raw(burst));
    // Read and queued, not yet handled: the session's thread is here.
    QDeadlineTimer deadline(5000);
    while (budget->packets_in_flight() < count + 1 && !deadline.hasExpired())
        QThread::msleep(5);
    QCOMPARE(budget->packets_in_flight(), qint64(count + 1));
    QCOMPARE(budget->in_flight(), qint64(count * 1000));

    // Connecting out replaces the link before the queue is looked at.
    ScriptedPeer next;
    s.session->connect_to_peer(u"127.0.0.1"_s, next.listen());
    QVERIFY(next.accept());
    QVERIFY(next.read_packet()); // its NICKNAME
    QVERIFY(next.read_packet()); // its HELLO
    QVERIFY(next.send_packet(DataPacketType::CHAT, "new link"));
    QVERIFY(wait_until([&] { return s.recorder->messages.contains(u"new link"_s); }));
    QCOMPARE(budget->packets_in_flight(), qint64(0));
    QCOMPARE(budget->in_flight(), qint64(0));
    QCOMPARE(s.recorder->messages, QStringList{u"new link"_s});
}

// While a link stands a newcomer is turned away, and the session tells of each one; the link
// that stands is untouched.
void tst_LinkGuards::refused_connection_shows_once_per_address()
{
    LinkedSession s;
    QVERIFY(s.link());

    // Three attempts from one address.
    ScriptedPeer strangers[3];
    for (ScriptedPeer &stranger : strangers) {
        const DirectSocketPtr sock = direct_socket_to(stranger);
        QVERIFY(sock);
        s.session->handle_incoming_connection(sock);
        QVERIFY(stranger.wait_closed());
    }
    QCOMPARE(s.recorder->refused.size(), 3u);
    for (const auto &[ip, peer] : s.recorder->refused) {
        QCOMPARE(ip, u"127.0.0.1"_s);
        QVERIFY2(QRegularExpression(u"^127\\.0\\.0\\.1:\\d+$"_s).match(peer).hasMatch(),
                 qPrintable(peer));
    }
    QCOMPARE(s.recorder->links_up, 1);
    QVERIFY(s.barrier());
    QVERIFY(s.session->linked());
    QVERIFY(!s.sock->is_closed());
}

// A send that waits for its FILE_ACK when its link is lost keeps running until its wait ends,
// but it no longer holds off a send on the next link; one send at a time holds per link.
void tst_LinkGuards::send_of_a_lost_link_does_not_block_the_next()
{
    LinkedSession s;
    SendTiming timing;
    timing.ack_timeout = std::chrono::milliseconds(1500);
    s.session->set_send_waits(timing);
    QVERIFY(s.link());
    const QString path = write_file(s.downloads.filePath(u"out.bin"_s), "payload");
    QCOMPARE(s.session->send_file(path).transfer_id, std::optional<TransferId>(0));
    const auto first_start = s.peer.read_packet();
    QVERIFY(first_start && first_start->is(DataPacketType::FILE_START));

    // The link is lost while the send waits for its FILE_ACK.
    s.peer.close();
    QVERIFY(wait_until([&] { return !s.session->linked(); }));
    QCOMPARE(s.recorder->at(0).ends, 0);
    QVERIFY(s.session->is_sending(0));

    ScriptedPeer next;
    const DirectSocketPtr sock = direct_socket_to(next);
    QVERIFY(sock);
    s.session->handle_incoming_connection(sock);
    QVERIFY(next.read_packet()); // its NICKNAME
    QVERIFY(next.read_packet()); // its HELLO
    QVERIFY(!s.session->sending_on_current_link());
    timing.ack_timeout = std::chrono::seconds(30); // outlasts the first
    s.session->set_send_waits(timing);
    QCOMPARE(s.session->send_file(path).transfer_id, std::optional<TransferId>(1));
    const auto second_start = next.read_packet();
    QVERIFY(second_start && second_start->is(DataPacketType::FILE_START));
    QVERIFY(s.session->sending_on_current_link());

    // The old worker's wait ends: its own transfer fails, and the running send still holds.
    QVERIFY(s.wait_end(0, 10000));
    QVERIFY(s.recorder->end(0).startsWith(u"Failed: "_s));
    QCOMPARE(s.recorder->at(1).ends, 0);
    QVERIFY(s.session->sending_on_current_link());

    QVERIFY(next.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(next.read_until(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(1));
    QCOMPARE(s.recorder->end(1), u"Complete"_s);
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));
}

QUILLMOOR_CORE_TEST_MAIN(tst_LinkGuards)
#include "tst_link_guards.moc"
