/*
 * Tests the sending half of a session without a window: a file is sent over a real link to a
 * scripted peer, which reads the packets one by one and decides when to acknowledge. A recorder
 * notes each transfer's start, end text and notices, so a test compares both what went over the
 * link and what the session reported. Waits and pauses are set before the send starts, long where
 * a test must step in halfway and short where a timeout itself is expected. The sending runs on a
 * thread of its own, which is why results are mostly awaited and not read at once.
 */
#include <mutex>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/sha256.h"

using namespace Qt::StringLiterals;

namespace {

// The chunks the peer reads until some other packet comes, which is returned too.
struct Received {
    // The joined payloads in the order they came. Chunk borders are lost here, so the number of
    // chunks is counted separately.
    QByteArray content;
    int chunks = 0;
    // The packet that ended the run, usually FILE_END or FILE_CANCEL. It stays empty when the peer
    // could read no further packet, so tests check that it is set before they look at its type.
    std::optional<RawPacket> last;
};

// Takes the closing packet off the link as well, so the next read begins after it. An empty file
// gives no content, and its FILE_END lands in last.
Received read_chunks(ScriptedPeer &peer)
{
    Received received;
    while (auto packet = peer.read_packet()) {
        if (!packet->is(DataPacketType::FILE_CHUNK)) {
            received.last = packet;
            break;
        }
        received.content += packet->payload;
        ++received.chunks;
    }
    return received;
}

// A send of `path` that started on the link, with its id.
std::optional<TransferId> send(LinkedSession &s, const QString &path)
{
    // Tells apart the outcomes of send_file: an error gives nullopt even if an id came with it,
    // and a send that was not begun has no id to pass on. Id 0 is a valid result, so a bare check
    // of the optional asks whether there is an id, not whether it differs from zero.
    const SendStart started = s.session->send_file(path);
    if (!started.error.isEmpty())
        return std::nullopt;
    return started.transfer_id;
}

} // namespace

// Every test makes its own session and link, so the first transfer in each has the id 0.
class tst_Sending : public QObject
{
    Q_OBJECT

private slots:
    void sends_chosen_file_data();
    void sends_chosen_file();
    void choosing_without_link_leaves_button_disabled();
    void one_send_at_a_time();
    void cancel_in_mid_file();
    void cancel_during_acknowledgement_wait_data();
    void cancel_during_acknowledgement_wait();
    void vanished_file_is_reported();
    void link_lost_in_mid_send();
    void acknowledgement_without_worker();
    void closing_while_waiting_for_acknowledgement();
    void file_between_two_windows();
    void program_waits_for_the_receiver_data();
    void program_waits_for_the_receiver();
};

// The sizes are the edges of cutting a file into chunks: none at all, a single short one, and a
// length that ends exactly on a chunk border.
void tst_Sending::sends_chosen_file_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("1000 bytes") << qsizetype(1000);
    QTest::newRow("two chunks") << qsizetype(2 * CHUNK_SIZE);
}

// The program's own pacing: FILE_START, the FILE_ACK from the link, the chunks and FILE_END.
void tst_Sending::sends_chosen_file()
{
    QFETCH(qsizetype, size);
    LinkedSession s;
    QVERIFY(s.link());
    const QByteArray content = random_bytes(size);
    const QString path = write_file(s.downloads.filePath(QStringLiteral("out.bin")), content);

    QCOMPARE(send(s, path), std::optional<TransferId>(0));
    QCOMPARE(s.recorder->at(0).direction, TransferDirection::SEND);
    QCOMPARE(s.recorder->at(0).name, QStringLiteral("out.bin"));
    QCOMPARE(s.recorder->at(0).size, quint64(size));
    QVERIFY(s.session->is_sending(0));
    QVERIFY(s.session->sending_on_current_link());

    // The packet is put together again and compared as a whole, so its type, the size and the name
    // in FILE_START are all checked down to the byte.
    const auto start = s.peer.read_packet();
    QVERIFY(start);
    QCOMPARE(wire_packet(start->type, start->payload), file_start_bytes(quint64(size), "out.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    const Received received = read_chunks(s.peer);
    QVERIFY(received.content == content);
    QVERIFY(received.last && received.last->is(DataPacketType::FILE_END));

    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Complete"));
    // The end of a transfer is reported before the link is necessarily free for another send, so
    // this state is awaited. The two checks below it then need no wait of their own.
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));
    QVERIFY(!s.session->is_sending(0));
    QVERIFY(!s.session->running(0));
    QCOMPARE(s.recorder->last_notice(), QStringLiteral("File sent"));
    // Comparing the entire list shows that the finish was announced once, for id 0 and as a
    // success.
    QCOMPARE(s.recorder->sends_finished, (std::vector<std::pair<TransferId, bool>>{{0, true}}));
}

void tst_Sending::choosing_without_link_leaves_button_disabled()
{
    LinkedSession s;
    const QString path = write_file(s.downloads.filePath(QStringLiteral("x.txt")), "1234");
    // Without a link a send does nothing.
    const SendStart started = s.session->send_file(path);
    // No id and no error together mean that nothing was attempted. This differs from a file that
    // cannot be opened, which gives both an id and an error.
    QVERIFY(!started.transfer_id);
    QVERIFY(started.error.isEmpty());
    QCOMPARE(s.count(), TransferId(0));
}

// Holds the first send in its acknowledgement wait by leaving FILE_ACK unanswered, tries a second,
// and then lets the first finish.
void tst_Sending::one_send_at_a_time()
{
    LinkedSession s;
    QVERIFY(s.link());
    const QString path =
        write_file(s.downloads.filePath(QStringLiteral("one.bin")), random_bytes(3000));
    QCOMPARE(send(s, path), std::optional<TransferId>(0));
    QVERIFY(s.peer.read_packet());

    // While the first send waits for its FILE_ACK, a second send puts no second file on the
    // link.
    QVERIFY(!s.session->send_file(path).transfer_id);
    // The refused send used up no id, which is why the next one that goes through gets 1 and not
    // 2.
    QCOMPARE(s.count(), TransferId(1));
    QCOMPARE(s.peer.read_available(150), QByteArray());

    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    QCOMPARE(read_chunks(s.peer).content.size(), 3000);
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Complete"));
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));

    // Once it has ended, the next send goes.
    QCOMPARE(send(s, path), std::optional<TransferId>(1));
    QVERIFY(s.peer.read_until(DataPacketType::FILE_START));
}

void tst_Sending::cancel_in_mid_file()
{
    LinkedSession s;
    QVERIFY(s.link());
    SendTiming timing;
    // With 20 chunks at 40 ms each, the file takes about 800 ms, which leaves ample time to cancel
    // after the first chunk.
    timing.chunk_pause = std::chrono::milliseconds(40);
    s.session->set_send_waits(timing);
    const QByteArray content = random_bytes(20 * CHUNK_SIZE);
    QVERIFY(send(s, write_file(s.downloads.filePath(QStringLiteral("big.bin")), content)));
    QVERIFY(s.peer.read_packet());
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    const auto first = s.peer.read_packet();
    QVERIFY(first && first->is(DataPacketType::FILE_CHUNK));

    s.session->cancel_transfer(0);
    const Received rest = read_chunks(s.peer);
    QVERIFY(rest.last && rest.last->is(DataPacketType::FILE_CANCEL));
    // The worker notices the cancel between chunks, so one or two may already be on their way. Far
    // fewer than the 19 left in the file shows that it really stopped early.
    QVERIFY(rest.chunks <= 2);
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Failed: Transfer cancelled"));
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));
    QVERIFY(!s.session->is_sending(0));
    // The end text alone would not show this: a cancelled send must not also be announced as a
    // success.
    QVERIFY(!s.recorder->notice_texts().contains(QStringLiteral("File sent")));
}

void tst_Sending::cancel_during_acknowledgement_wait_data()
{
    QTest::addColumn<bool>("acknowledged");
    QTest::newRow("then acknowledged") << true;
    QTest::newRow("never acknowledged") << false;
}

// A cancel in the wait for FILE_ACK ends the send when the wait does: on the FILE_ACK, with a
// FILE_CANCEL, or at its end, with nothing more on the link.
void tst_Sending::cancel_during_acknowledgement_wait()
{
    QFETCH(bool, acknowledged);
    LinkedSession s;
    QVERIFY(s.link());
    SendTiming timing;
    // Where the peer will acknowledge, the timeout is long enough never to come first. Where it
    // will not, 500 ms keeps the test short.
    timing.ack_timeout = std::chrono::milliseconds(acknowledged ? 10000 : 500);
    s.session->set_send_waits(timing);
    QVERIFY(send(
        s, write_file(s.downloads.filePath(QStringLiteral("wait.bin")), random_bytes(CHUNK_SIZE))));
    QVERIFY(s.peer.read_packet());

    s.session->cancel_transfer(0);
    // The cancel is only noted for now. The transfer has no end yet, because the worker is still
    // inside its wait.
    QCOMPARE(s.recorder->at(0).ends, 0);
    if (acknowledged) {
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
        const auto next = s.peer.read_packet();
        QVERIFY(next && next->is(DataPacketType::FILE_CANCEL));
        QVERIFY(s.wait_end(0));
        QCOMPARE(s.recorder->end(0), QStringLiteral("Failed: Transfer cancelled"));
    } else {
        // When the wait runs out, the reason reported is the missing acknowledgement and not the
        // user's cancel, since the timeout is what ended the send.
        QVERIFY(s.wait_end(0));
        QCOMPARE(s.recorder->end(0),
                 QStringLiteral("Failed: Receiver did not acknowledge - transfer cancelled"));
        QCOMPARE(s.peer.read_available(100), QByteArray());
    }
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));
}

// A file that cannot be opened is reported in the result of send_file with the system's own error
// text. The id returned is the one the transfer would have had; no transfer is recorded and the
// peer sees no packet.
void tst_Sending::vanished_file_is_reported()
{
    LinkedSession s;
    QVERIFY(s.link());
    const SendStart started =
        s.session->send_file(s.downloads.filePath(QStringLiteral("gone.bin")));
    QCOMPARE(started.transfer_id, std::optional<TransferId>(0));
    QCOMPARE(started.error, QStringLiteral("No such file or directory"));
    QCOMPARE(s.count(), TransferId(0));
    QVERIFY(!s.session->is_sending(0));
    QVERIFY(!s.session->sending_on_current_link());
    QCOMPARE(s.peer.read_available(100), QByteArray());
}

void tst_Sending::link_lost_in_mid_send()
{
    LinkedSession s;
    QVERIFY(s.link());
    SendTiming timing;
    timing.chunk_pause = std::chrono::milliseconds(20);
    s.session->set_send_waits(timing);
    // 60 chunks with 20 ms between them last over a second, so the link breaks long before the
    // file is through.
    const qsizetype size = 60 * CHUNK_SIZE;
    QVERIFY(
        send(s, write_file(s.downloads.filePath(QStringLiteral("far.bin")), random_bytes(size))));
    QVERIFY(s.peer.read_packet());
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(s.peer.read_packet());
    s.peer.reset();

    QVERIFY(s.wait_end(0));
    // How many bytes were sent when the loss was noticed varies from run to run, so the number is
    // matched as a pattern and only has to stay below the file size.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^Failed: Connection lost at (\\d+) bytes$"))
            .match(s.recorder->end(0));
    QVERIFY2(match.hasMatch(), qPrintable(s.recorder->end(0)));
    QVERIFY(match.captured(1).toLongLong() < size);
    // The session drops the link and the worker ends independently of the transfer's end report,
    // so each is awaited by itself.
    QVERIFY(wait_until([&] { return !s.session->linked(); }));
    QVERIFY(wait_until([&] { return !s.session->is_sending(0); }));
    // Without a link a send does nothing.
    QVERIFY(!s.session->send_file(s.downloads.filePath(QStringLiteral("far.bin"))).transfer_id);
    // The failed transfer still counts, while the attempt without a link added nothing.
    QCOMPARE(s.count(), TransferId(1));
}

// A FILE_ACK that no send is waiting for has to be ignored: it starts nothing, makes no transfer
// and does not cost the link. The barrier makes sure it has been handled before the checks.
void tst_Sending::acknowledgement_without_worker()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(s.barrier());
    QVERIFY(!s.session->sending_on_current_link());
    QCOMPARE(s.count(), TransferId(0));
    QVERIFY(s.session->linked());
}

// The worker sits in its acknowledgement wait through close()'s bounded wait; the session is
// destroyed with the thread still running, and the thread still ends cleanly.
void tst_Sending::closing_while_waiting_for_acknowledgement()
{
    auto s = std::make_unique<LinkedSession>();
    QVERIFY(s->link());
    QVERIFY(
        send(*s, write_file(s->downloads.filePath(QStringLiteral("late.bin")), random_bytes(100))));
    // Reading FILE_START shows that the worker has reached its wait. No FILE_ACK is ever sent, so
    // it stays there.
    QVERIFY(s->peer.read_packet());
    s->session->close();
    QVERIFY(s->session->is_sending(0));

    // The program's wait for an acknowledgement is 90 s, so staying under 5 s proves that
    // destroying the session does not sit it out.
    QElapsedTimer elapsed;
    elapsed.start();
    s->session.reset();
    QVERIFY(elapsed.elapsed() < 5000);
}

// Two sessions in one process: B connects out to A's server, and a file goes each way.
void tst_Sending::file_between_two_windows()
{
    LinkedSession a;
    LinkedSession b;
    a.link_to_a_copy();
    b.link_to_a_copy();
    // Port 0 lets the system pick a free one, so test runs do not collide. The real number is
    // known only once the server listens, hence the wait for a port other than 0.
    QVERIFY(a.session->start_server(0));
    QVERIFY(wait_until([&] { return a.session->listening_port() != 0; }));
    b.session->connect_to_peer(QStringLiteral("127.0.0.1"), a.session->listening_port());
    // The connecting side is linked as soon as the call returns, whereas the accepting side learns
    // of the connection through its server and has to be waited for.
    QVERIFY(b.session->linked());
    QVERIFY(wait_until([&] { return a.session->linked(); }));

    const QByteArray there = random_bytes(3 * CHUNK_SIZE + 123);
    QVERIFY(send(a, write_file(a.downloads.filePath(QStringLiteral("there.bin")), there)));
    QVERIFY(b.wait_end(0));
    QVERIFY(a.wait_end(0));
    QCOMPARE(b.recorder->end(0), QStringLiteral("Complete"));
    QCOMPARE(a.recorder->end(0), QStringLiteral("Complete"));
    QVERIFY(read_file(b.downloads.filePath(QStringLiteral("there.bin"))) == there);
    QVERIFY(a.recorder->notice_texts().contains(QStringLiteral("File sent")));
    QVERIFY(b.recorder->notice_texts().contains(QStringLiteral("Received: there.bin")));

    // The way back has the id 1 on both sides: received and sent files share one count in each
    // session, and the first file already took 0.
    const QByteArray back = random_bytes(1000);
    QCOMPARE(send(b, write_file(b.downloads.filePath(QStringLiteral("back.txt")), back)),
             std::optional<TransferId>(1));
    QVERIFY(a.wait_end(1));
    QVERIFY(b.wait_end(1));
    QCOMPARE(a.recorder->end(1), QStringLiteral("Complete"));
    QCOMPARE(b.recorder->end(1), QStringLiteral("Complete"));
    QVERIFY(read_file(a.downloads.filePath(QStringLiteral("back.txt"))) == back);
}

// A base peer is done at FILE_END, so only the acknowledgement is waited for. One that verifies
// adds the wait for its verdict, and resuming on top of that adds no further wait here.
void tst_Sending::program_waits_for_the_receiver_data()
{
    QTest::addColumn<QByteArrayList>("speaks"); // empty: no HELLO, a base peer
    QTest::addColumn<quint32>("features");
    QTest::addColumn<QStringList>("waits");
    const QString ack = u"acknowledgement 90000 ms"_s;
    const QString verdict = u"verdict 90000 ms"_s;
    QTest::newRow("base peer") << QByteArrayList{} << 0u << QStringList{ack};
    QTest::newRow("verifying peer") << QByteArrayList{EXT_VERIFY.toByteArray()}
                                    << quint32(FEATURE_VERIFY) << QStringList{ack, verdict};
    QTest::newRow("resuming peer")
        << QByteArrayList{EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray()}
        << quint32(FEATURE_VERIFY | FEATURE_RESUME) << QStringList{ack, verdict};
}

// The session's own waits for FILE_ACK and for the verdict, on every path a send takes, are the
// program's 90 s: seen through the seam as they begin, answered at once.
void tst_Sending::program_waits_for_the_receiver()
{
    QFETCH(QByteArrayList, speaks);
    QFETCH(quint32, features);
    QFETCH(QStringList, waits);
    using namespace extension_codes;
    LinkedSession s;
    QVERIFY(s.link());
    if (!speaks.isEmpty()) {
        Hello hello;
        hello.extensions = speaks;
        QVERIFY(s.peer.send_packet(HELLO, encode_hello(hello)));
        // The features written into FILE_START depend on what the peer announced, so the HELLO
        // must have been taken in before the send begins.
        QVERIFY(wait_until([&] { return bool(s.session->peer_announcement()); }));
    }
    // Written from the thread that does the waiting and read by the test, so the list is kept
    // under a lock. Shared ownership keeps it alive for as long as the session holds the callback.
    struct Log {
        std::mutex lock;
        QStringList waits;
    };
    auto log = std::make_shared<Log>();
    SendTiming timing;
    timing.on_wait = [log](SendWait wait, std::chrono::milliseconds length) {
        std::lock_guard guard(log->lock);
        // Gives entries such as "acknowledgement 90000 ms", the same form as the expected list, so
        // kind, length and order are compared in one go.
        log->waits << u"%1 %2 ms"_s.arg(wait == SendWait::ACK ? u"acknowledgement"_s : u"verdict"_s)
                          .arg(length.count());
    };
    s.session->set_send_waits(timing);
    const QByteArray content = random_bytes(1000);
    QVERIFY(send(s, write_file(s.downloads.filePath(u"waits.bin"_s), content)));
    const auto start = s.peer.read_packet();
    QVERIFY(start && start->is(DataPacketType::FILE_START));
    // std::get throws if decoding yields the other alternative, so a malformed trailer fails the
    // test. An empty optional means there was no trailer, and then the features count as 0.
    const auto trailer =
        std::get<std::optional<FileStartTrailer>>(decode_file_start_trailer(start->payload));
    QCOMPARE(trailer ? trailer->features : 0u, features);
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(s.peer.read_until(DataPacketType::FILE_END));
    // The verdict repeats the id from the trailer and carries the hash of the full content.
    // Without a trailer there is no id to answer and no verdict is due.
    if (trailer)
        QVERIFY(s.peer.send_packet(
            VERDICT, encode_file_verdict({trailer->transfer_id, 0, Sha256::of(content)})));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Complete"));
    std::lock_guard guard(log->lock);
    // Whole lists are compared, so an additional wait would fail the test just as a missing one
    // would.
    QCOMPARE(log->waits, waits);
}

QUILLMOOR_CORE_TEST_MAIN(tst_Sending)
#include "tst_sending.moc"
