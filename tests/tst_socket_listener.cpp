/*
 * Runs a real SocketListener on one end of a loopback connection while the test scripts the other
 * end, then compares what the listener signalled and what it printed with exact expected lists. A
 * Link owns both ends, the listener thread and a Recorder that turns signals into short strings.
 * The signals are queued, so the strings appear when the test's own thread handles events, which
 * is why the tests poll with wait_until instead of reading results at once. Settings on the socket
 * or listener and the capture of stdout have to be in place before the listener is started.
 */
#include <cerrno>

#include <sys/socket.h>

#include <QtTest>

#include "net/socket_error.h"
#include "net/socket_listener.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

namespace {

// What the listener reported, in order, as the window would see it: through queued signals.
class Recorder : public QObject
{
public:
    explicit Recorder(SocketListener *listener)
    {
        // The slots below copy this lambda, and with it the pointer to the recorder; a reference
        // to the local would dangle once the constructor returns.
        const auto record = [this](const QString &event) { events << event; };
        connect(
            listener, &SocketListener::packet_received, this,
            [=](const Packet &packet) {
                const QByteArray &p = packet.payload;
                switch (DataPacketType(packet.type)) {
                case DataPacketType::CHAT:
                    // Hex keeps payloads that are not valid text comparable byte for byte: "hi"
                    // becomes message:6869.
                    return record(u"message:"_s + QString::fromLatin1(p.toHex()));
                case DataPacketType::NICKNAME:
                    return record(u"nickname:"_s + QString::fromLatin1(p.toHex()));
                case DataPacketType::FILE_START:
                    // The two-argument form of arg() fills both places in one pass, so a file name
                    // that itself holds %1 or %2 is not expanded a second time.
                    return record(QStringLiteral("start:%1:%2")
                                      .arg(packet.file_start.filename,
                                           QString::number(packet.file_start.filesize)));
                case DataPacketType::FILE_CHUNK:
                    // Payloads above 16 bytes are recorded by size to keep failure output
                    // readable: "xyz" gives chunk:78797a, a payload of 131072 bytes gives
                    // "chunk:131072 bytes".
                    return record(p.size() > 16 ? QStringLiteral("chunk:%1 bytes").arg(p.size())
                                                : u"chunk:"_s + QString::fromLatin1(p.toHex()));
                case DataPacketType::FILE_END:
                    return record(u"end"_s);
                case DataPacketType::FILE_CANCEL:
                    return record(u"cancel"_s);
                case DataPacketType::FILE_ACK:
                    return record(u"ack"_s);
                }
                // What the session's table would drop without a word.
            },
            Qt::QueuedConnection);
        connect(
            listener, &SocketListener::connection_lost, this,
            [=](const QString &reason) { record(u"lost:"_s + reason); }, Qt::QueuedConnection);
        // Queued after every report of run(), so it arrives last.
        connect(
            listener, &QThread::finished, this, [this] { finished = true; }, Qt::QueuedConnection);
    }

    QStringList events;
    // Once true, run() has returned and its earlier reports have been delivered, so events is
    // final.
    bool finished = false;
};

// One end of a loopback link read by a listener, the other end scripted by the test.
struct Link {
    // The recorder is connected before any test can start the thread, so no early signal is
    // missed. Starting is left to the test, which may first set timeouts or begin its capture.
    Link()
    {
        const auto [client, server] = loopback_pair();
        peer.adopt(client);
        sock = std::make_shared<DirectSocket>(UniqueFd(server));
        listener = std::make_unique<SocketListener>(sock);
        recorder = std::make_unique<Recorder>(listener.get());
    }
    // A failed QVERIFY returns from the test early, possibly with the thread still receiving.
    // Destroying a running QThread aborts the program, so the listener is asked to stop, its
    // socket is closed and it gets up to 3 s to end.
    ~Link()
    {
        listener->stop();
        sock->close();
        listener->wait(3000);
    }

    // Members are destroyed in reverse order: the recorder goes before the listener it is
    // connected to, and the peer goes last.
    ScriptedPeer peer;
    DirectSocketPtr sock;
    std::unique_ptr<SocketListener> listener;
    std::unique_ptr<Recorder> recorder;
};

const QString STARTED = QStringLiteral("Listener thread started, waiting for data...");
const QString STOPPED = QStringLiteral("Listener thread stopped");
// Printed when the peer closes, whether between packets or in the middle of one.
const QString PEER_CLOSED = QStringLiteral("⚠ Socket receive error: Socket closed");
const QString LINK_LOST =
    QStringLiteral("⚠ Listener: Connection lost: link failure - Peer disconnected");

} // namespace

class tst_SocketListener : public QObject
{
    Q_OBJECT

private slots:
    void reports_data();
    void reports();
    void stop_ends_a_blocked_receive_data();
    void stop_ends_a_blocked_receive();
    void local_close_ends_a_blocked_receive();
    void chunks_are_gathered_data();
    void chunks_are_gathered();
};

// What the peer does after sending its bytes. With Nothing it stays connected, so the listener has
// to end through an error of its own.
enum class Ending { PeerCloses, PeerResets, Nothing };
Q_DECLARE_METATYPE(Ending)

void tst_SocketListener::reports_data()
{
    // The raw bytes sent, what follows them, and the complete list of signals and of printed
    // lines, both in order.
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("lines");

    const QString lost_link = QStringLiteral("lost:Connection lost: link failure");
    const QStringList closed_lines{STARTED, PEER_CLOSED, LINK_LOST, STOPPED};

    // The FILE_START payload is an 8-byte big-endian size, a 2-byte name length and the name: 0F
    // 42 40 is 1000000, 00 05 covers "a.txt". 1000000 / 1024 gives the 976.56 KB printed.
    // FILE_START is the one packet here that prints a line.
    QTest::newRow("each type once, then the peer closes")
        << wire_packet(1, "hi") + wire_packet(3, "Bob")
               + wire_packet(5, hex("00 00 00 00 00 0F 42 40 00 05 61 2E 74 78 74"))
               + wire_packet(6, "xyz") + wire_packet(7) + wire_packet(8) + wire_packet(9)
        << Ending::PeerCloses
        << QStringList{u"message:6869"_s,
                       u"nickname:426f62"_s,
                       u"start:a.txt:1000000"_s,
                       u"chunk:78797a"_s,
                       u"end"_s,
                       u"cancel"_s,
                       u"ack"_s,
                       lost_link}
        << QStringList{STARTED,
                       u"FILE RECEIVE: Received FILE_START - filename=a.txt, filesize=1000000 "
                       "(976.56 KB)"_s,
                       PEER_CLOSED, LINK_LOST, STOPPED};
    // The three bytes must be consumed although the type needs none; left in the stream, "abc"
    // would be read as the next header and the chat would be lost.
    QTest::newRow("FILE_END declaring 3 bytes")
        << wire_packet(7, "abc") + wire_packet(1, "hi") << Ending::PeerCloses
        << QStringList{u"end"_s, u"message:6869"_s, lost_link} << closed_lines;
    // Packets of unknown type are dropped with their payloads, neither signalled nor printed, and
    // reading stays in step: the chat after them still arrives.
    QTest::newRow("unassigned types 0, 2, 4, 200 between two CHATs")
        << wire_packet(1, "a") + wire_packet(0, "xx") + wire_packet(2) + wire_packet(4, "yyyy")
               + wire_packet(200, QByteArray(10, 'z')) + wire_packet(1, "b")
        << Ending::PeerCloses << QStringList{u"message:61"_s, u"message:62"_s, lost_link}
        << closed_lines;
    QTest::newRow("CHAT that is not UTF-8 passes unchanged")
        << wire_packet(1, hex("FF FE 41")) << Ending::PeerCloses
        << QStringList{u"message:fffe41"_s, lost_link} << closed_lines;
    QTest::newRow("full chunk") << wire_packet(6, QByteArray(131072, 'c')) << Ending::PeerCloses
                                << QStringList{u"chunk:131072 bytes"_s, lost_link} << closed_lines;
    // The length field says 0x14, that is 20, but 5 bytes follow. The name is cut to what is there
    // instead of being refused.
    QTest::newRow("FILE_START name cut short: N=20, 5 bytes")
        << wire_packet(5, hex("00 00 00 00 00 00 00 05 00 14") + "abcde") << Ending::PeerCloses
        << QStringList{u"start:abcde:5"_s, lost_link}
        << QStringList{STARTED,
                       u"FILE RECEIVE: Received FILE_START - filename=abcde, filesize=5 "
                       "(5.00 B)"_s,
                       PEER_CLOSED, LINK_LOST, STOPPED};
    // With no name the payload is exactly 10 bytes, the shortest that is accepted. The empty name
    // shows as nothing between the two colons.
    QTest::newRow("FILE_START with N=0")
        << wire_packet(5, hex("00 00 00 00 00 00 00 07 00 00")) << Ending::PeerCloses
        << QStringList{u"start::7"_s, lost_link}
        << QStringList{STARTED,
                       u"FILE RECEIVE: Received FILE_START - filename=, filesize=7 "
                       "(7.00 B)"_s,
                       PEER_CLOSED, LINK_LOST, STOPPED};
    // The name must come through both the listener's printed line and the recorder's own
    // formatting unchanged.
    QTest::newRow("FILE_START name %1 is no placeholder")
        << wire_packet(5, hex("00 00 00 00 00 00 00 02 00 04") + "%1%2") << Ending::PeerCloses
        << QStringList{u"start:%1%2:2"_s, lost_link}
        << QStringList{STARTED,
                       u"FILE RECEIVE: Received FILE_START - filename=%1%2, filesize=2 "
                       "(2.00 B)"_s,
                       PEER_CLOSED, LINK_LOST, STOPPED};

    // The fixed part is 8 bytes of size and 2 of name length, so 9 bytes cannot hold it. The
    // listener ends although the peer is still connected, and the report reads "Listener error"
    // instead of "Connection lost".
    const QString short_start = u"FILE_START payload of 9 bytes is shorter than 10"_s;
    QTest::newRow("9-byte FILE_START")
        << wire_packet(5, QByteArray(9, '\0')) << Ending::Nothing
        << QStringList{u"lost:Listener error: "_s + short_start}
        << QStringList{STARTED, u"✗ Listener error: "_s + short_start, STOPPED};
    // FF can never occur in UTF-8. The same two bytes in a chat are passed on, but in a file name
    // they end the listener.
    const QString bad_name = u"File name is not valid UTF-8"_s;
    QTest::newRow("FILE_START name FF FE")
        << wire_packet(5, hex("00 00 00 00 00 00 00 01 00 02 FF FE")) << Ending::Nothing
        << QStringList{u"lost:Listener error: "_s + bad_name}
        << QStringList{STARTED, u"✗ Listener error: "_s + bad_name, STOPPED};
    // The peer never sends the body: the listener must give up on the header alone.
    const QString too_long =
        u"Packet of type 1 declares 4294967295 bytes, above the limit of 1048576"_s;
    // A header is one type byte and a 4-byte big-endian length: type 1, then FF FF FF FF for
    // 4294967295.
    QTest::newRow("declared length above the limit")
        << hex("01 FF FF FF FF") << Ending::Nothing
        << QStringList{u"lost:Listener error: "_s + too_long}
        << QStringList{STARTED, u"✗ Listener error: "_s + too_long, STOPPED};

    // The header promises 0x0A, that is 10 bytes, and 3 arrive. The partial chat is not reported,
    // and the loss looks the same as a close between packets.
    QTest::newRow("peer closes in mid-payload")
        << hex("01 00 00 00 0A") + "abc" << Ending::PeerCloses << QStringList{lost_link}
        << closed_lines;
    // A reset has a reason of its own, distinct from an orderly close, and the printed line
    // carries the system's text for ECONNRESET.
    QTest::newRow("peer resets between packets")
        << wire_packet(1, "hi") << Ending::PeerResets
        << QStringList{u"message:6869"_s, u"lost:Connection lost: connection reset"_s}
        << QStringList{STARTED, u"⚠ Socket receive error: "_s + system_error_text(ECONNRESET),
                       u"⚠ Listener: Connection lost: connection reset - Peer disconnected"_s,
                       STOPPED};
}

void tst_SocketListener::reports()
{
    QFETCH(QByteArray, wire);
    QFETCH(Ending, ending);
    QFETCH(QStringList, events);
    QFETCH(QStringList, lines);

    Link link;
    // Begun before the thread starts, or the first line could be printed uncaptured.
    StdoutCapture output;
    link.listener->start();
    QVERIFY(link.peer.send_raw(wire));
    // The last expected event is the loss that the close or reset itself causes, so the wait is
    // for one fewer: 7 of 8 in the first row, none in the mid-payload row. A reset sent sooner
    // could discard bytes the listener has not read yet.
    if (ending != Ending::Nothing) {
        // Everything sent is reported before the peer goes away.
        QVERIFY(wait_until([&] { return link.recorder->events.size() >= events.size() - 1; }));
        if (ending == Ending::PeerCloses)
            link.peer.close();
        else
            link.peer.reset();
    }
    // Comparing before the end could miss the last report or the closing line.
    QVERIFY(wait_until([&] { return link.recorder->finished; }));
    QCOMPARE(link.recorder->events, events);
    QCOMPARE(output.lines(), lines);
}

void tst_SocketListener::stop_ends_a_blocked_receive_data()
{
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("between packets") << QByteArray();
    // The header announces 8 bytes but "abc" is all that follows, so the receive waits for the
    // other 5.
    QTest::newRow("in mid-payload") << wire_packet(1, "abcdefgh").first(HEADER_SIZE + 3);
}

// A live, silent peer: the stop alone ends the receive, and leaves the link as it was.
void tst_SocketListener::stop_ends_a_blocked_receive()
{
    QFETCH(QByteArray, sent);

    Link link;
    StdoutCapture output;
    link.listener->start();
    // Makes sure run() has begun, so the stop meets a working thread and not one still starting.
    QVERIFY(wait_until([&] { return output.lines().contains(STARTED); }));
    if (!sent.isEmpty())
        QVERIFY(link.peer.send_raw(sent));
    link.listener->stop();
    QVERIFY(link.listener->wait(5000));
    // wait() joins the thread but delivers no queued signals. Without this step a wrong report
    // could still be pending when events is found empty.
    QVERIFY(wait_until([&] { return link.recorder->finished; }));
    QVERIFY(link.recorder->events.isEmpty());
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    QCOMPARE(output.lines(), (QStringList{STARTED, STOPPED}));
    // The peer saw nothing of it: the link still carries packets.
    QVERIFY(!link.sock->is_closed());
    // This must be the first packet the peer reads, which also shows that stopping sent nothing of
    // its own.
    link.sock->post_data("after", DataPacketType::CHAT);
    const auto after = link.peer.read_packet();
    QVERIFY(after && after->payload == "after");
}

void tst_SocketListener::local_close_ends_a_blocked_receive()
{
    Link link;
    StdoutCapture output;
    link.listener->start();
    QVERIFY(wait_until([&] { return output.lines().contains(STARTED); }));
    // No stop is requested here: closing the socket from the test's thread must wake the receive,
    // and it counts as a lost connection, unlike a stop.
    link.sock->close();
    QVERIFY(link.listener->wait(1000));
    QVERIFY(wait_until([&] { return link.recorder->finished; }));
    QCOMPARE(link.recorder->events.size(), 1);
    // The wording after the prefix is left open, as is the printed output before the last line.
    QVERIFY(link.recorder->events.front().startsWith(u"lost:Connection lost: "));
    QCOMPARE(output.lines().last(), STOPPED);
}

// What happens once the first chunk is reported. LinkTimesOut is prepared before the start, by a
// short socket timeout, and needs no action later.
enum class After { Stays, PeerCloses, LinkTimesOut, Stopped };
Q_DECLARE_METATYPE(After)

void tst_SocketListener::chunks_are_gathered_data()
{
    // The test sends a small chunk first; "then" holds the bytes that follow once that chunk is
    // reported, while the listener may be waiting for more.
    QTest::addColumn<int>("gather_ms");
    QTest::addColumn<bool>("peek_offsets");
    QTest::addColumn<QByteArray>("then");
    QTest::addColumn<After>("after");
    QTest::addColumn<QStringList>("events");

    const QString chunk = u"chunk:78797a"_s;
    const QString full = u"chunk:131072 bytes"_s;
    const QByteArray full_chunk = wire_packet(6, QByteArray(131072, 'c'));
    const QByteArray chat = wire_packet(1, "hi");
    // A wait of 20 s would outlast each check: what is reported, is reported without it.
    const int long_gather = 20000;
    QTest::newRow("a chunk is reported before the wait behind it")
        << long_gather << true << QByteArray() << After::Stays << QStringList{chunk};
    // The one row with the listener's own GATHER_WAIT instead of 20 s.
    QTest::newRow("a chat behind a chunk, the real wait")
        << int(SocketListener::GATHER_WAIT.count()) << true << chat << After::Stays
        << QStringList{chunk, u"message:6869"_s};
    // 9 chunks: past the count the wait asks for, with its own headers left out.
    QTest::newRow("a few chunks' worth ends the wait")
        << long_gather << true << full_chunk.repeated(9) + chat << After::Stays
        << QStringList{
               chunk, full, full, full, full, full, full, full, full, full, u"message:6869"_s};
    QTest::newRow("a chat behind a chunk is not held")
        << long_gather << true << chat << After::Stays << QStringList{chunk, u"message:6869"_s};
    QTest::newRow("an acknowledgement behind a chunk is not held")
        << long_gather << true << wire_packet(9) << After::Stays << QStringList{chunk, u"ack"_s};
    // The end packet sits behind two full chunks, so looking at the first waiting header alone
    // would not find it.
    QTest::newRow("the end of a file behind more chunks is not held")
        << long_gather << true << full_chunk.repeated(2) + wire_packet(7) << After::Stays
        << QStringList{chunk, full, full, u"end"_s};
    // Turns peek offsets off on the socket, so the other way of looking ahead must give the same
    // events.
    QTest::newRow("the same where the kernel has no peek offset")
        << long_gather << false << full_chunk.repeated(2) + wire_packet(7) << After::Stays
        << QStringList{chunk, full, full, u"end"_s};
    QTest::newRow("the peer closing ends the wait")
        << long_gather << true << QByteArray() << After::PeerCloses
        << QStringList{chunk, u"lost:Connection lost: link failure"_s};
    // The socket times out after 300 ms against a gather wait of 20000 ms; the loss must be
    // reported by the shorter one.
    QTest::newRow("a link timeout is not stretched by the wait")
        << long_gather << true << QByteArray() << After::LinkTimesOut
        << QStringList{chunk, u"lost:Connection lost: link failure"_s};
    // As with a blocked receive, a stop is not reported as a loss.
    QTest::newRow("a stop ends the wait")
        << long_gather << true << QByteArray() << After::Stopped << QStringList{chunk};
}

void tst_SocketListener::chunks_are_gathered()
{
    QFETCH(int, gather_ms);
    QFETCH(bool, peek_offsets);
    QFETCH(QByteArray, then);
    QFETCH(After, after);
    QFETCH(QStringList, events);

    Link link;
    if (after == After::LinkTimesOut)
        link.sock->set_timeout(std::chrono::milliseconds(300));
    link.sock->set_peek_offsets(peek_offsets);
    link.listener->set_gather_wait(std::chrono::milliseconds(gather_ms));
    link.listener->start();
    QVERIFY(link.peer.send_raw(wire_packet(6, "xyz")));
    // Sending the rest before this report could let everything arrive together, and the wait
    // behind a chunk would not be tested.
    QVERIFY(wait_until([&] { return !link.recorder->events.isEmpty(); }));
    if (!then.isEmpty())
        QVERIFY(link.peer.send_raw(then));
    if (after == After::PeerCloses)
        link.peer.close();
    if (after == After::Stopped) {
        link.listener->stop();
        QVERIFY(link.listener->wait(5000));
        // The chunk already satisfies the size check below, so a wrong report after the stop is
        // caught by letting the queue drain first.
        QVERIFY(wait_until([&] { return link.recorder->finished; }));
    }
    // Waits for at least the expected number; the exact comparison then also fails on surplus
    // events that have arrived.
    QVERIFY(wait_until([&] { return link.recorder->events.size() >= events.size(); }));
    QCOMPARE(link.recorder->events, events);
}

// A QCoreApplication is enough, since queued signals need an event loop but no display.
QTEST_GUILESS_MAIN(tst_SocketListener)
#include "tst_socket_listener.moc"
