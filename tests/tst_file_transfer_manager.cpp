/*
 * Sends files with a FileTransferManager worker over a loopback socket to a scripted peer, and
 * checks both what arrives on the wire and what the worker signals. A typical test writes a file,
 * starts the worker, reads FILE_START, acknowledges it, collects the chunks and the packet that
 * ends them, then waits for the thread and compares the outcome. The acknowledgement is what lets
 * the chunks flow, so tests of changed files, cancels and timeouts do their work before giving it,
 * or never give it. Tests of the pacing put a logging sleeper in place of the real one, which
 * makes the pauses exact numbers and costs no time.
 */
#include <map>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "net/extensions.h"
#include "net/packet.h"
#include "support/extension_codes.h"
#include "support/peer_link.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/file_transfer_manager.h"

namespace {

// What the peer saw of one file: its chunks' sizes and bytes, and how the transfer ended.
struct Received {
    // Payload sizes in order of arrival, kept beside the joined bytes because those alone would
    // not show where one chunk ended and the next began.
    QList<qint64> chunk_sizes;
    QByteArray content;
    std::optional<RawPacket> last; // the packet after the chunks, if any came
};

// Collects chunks until another type of packet comes or read_packet yields none. The timeout holds
// for one packet, not for the whole file. The packet that ends the run is taken off the link and
// kept in `last`, so a caller that reads on gets the one after it.
Received read_chunks(ScriptedPeer &peer, int timeout_ms = 5000)
{
    Received received;
    while (auto packet = peer.read_packet(timeout_ms)) {
        if (!packet->is(DataPacketType::FILE_CHUNK)) {
            received.last = packet;
            break;
        }
        received.chunk_sizes.append(packet->payload.size());
        received.content += packet->payload;
    }
    return received;
}

// A sleeper for the pacer's seam that sleeps not at all: it logs each pause as "asked/wanted"
// in microseconds and says the sleep took what was wanted plus `overshoot(n)` for the n-th
// sleep. Read the log once the worker's thread has ended.
struct PauseLog {
    // Filled on the worker's thread without a lock, which is why it may be read only after that
    // thread has ended.
    QStringList pauses;
    // Counts only sleeps that wanted some time; a pause that wanted nothing is logged but not
    // counted.
    int sleeps = 0;
};

// Replaces only the sleeper and leaves the other timings at their defaults. The closure shares
// ownership of the log, so the log lives as long as either the test or a copy of the timing.
SendTiming recorded(
    const std::shared_ptr<PauseLog> &log,
    std::function<PauseLength(int)> overshoot = [](int) { return PauseLength{}; })
{
    SendTiming timing;
    timing.sleep = [log, overshoot](PauseLength asked, PauseLength wanted) {
        using std::chrono::duration_cast, std::chrono::microseconds;
        // A pause of 10 ms of which 8 ms are still to be slept is logged as "10000/8000".
        log->pauses << QStringLiteral("%1/%2")
                           .arg(duration_cast<microseconds>(asked).count())
                           .arg(duration_cast<microseconds>(wanted).count());
        // A sleep of nothing takes exactly nothing: no overshoot is added, so time overslept
        // earlier is worked off and not renewed.
        if (wanted <= PauseLength::zero())
            return PauseLength::zero();
        // Counted before the call, so the first real sleep is number 1.
        return wanted + overshoot(++log->sleeps);
    };
    return timing;
}

} // namespace

// One worker on a loopback link to a scripted peer, with its signals recorded in order.
class WorkerRun : public QObject
{
public:
    // Only builds and connects; the test calls start() itself, so that it can look at the phase or
    // acknowledge before the thread runs. The peer has to outlive the run, so tests declare it
    // first.
    WorkerRun(ScriptedPeer &peer, const QString &path, SendTiming timing = {},
              std::optional<FileStartTrailer> trailer = std::nullopt)
        : sock(direct_socket_to(peer))
        , worker(std::make_unique<FileTransferManager>(sock, path, timing, std::move(trailer)))
    {
        // Queued, so that the lambdas run in the test's thread whichever thread emits, and
        // `events` needs no lock. The price is that nothing is recorded until the test's thread
        // handles its events.
        connect(
            worker.get(), &FileTransferManager::progress_update, this,
            [this](quint64 done, quint64 total) {
                events << QStringLiteral("progress %1/%2").arg(done).arg(total);
            },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::transfer_complete, this,
            [this] { events << QStringLiteral("complete"); }, Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::transfer_error, this,
            [this](const QString &message) { events << QStringLiteral("error: ") + message; },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::thread_finished, this,
            [this] { events << QStringLiteral("finished"); }, Qt::QueuedConnection);
    }
    // Also runs when a failed check returns from a test early, with the worker perhaps still
    // waiting or sending. Abandoning it and closing the socket come before the wait, so that the
    // wait does not have to last through the rest of the transfer.
    ~WorkerRun() override
    {
        worker->abandon();
        sock->close();
        // Ends the whole test program, since going on would destroy the worker while its thread
        // still runs.
        if (!worker->wait(10000))
            qFatal("worker thread did not end");
    }

    // The signal alone does not prove that the thread has ended, hence the second wait. After
    // true, all that the thread wrote can be read. On a timeout it returns false without touching
    // the worker, so a test may call it again, as the cancel test does.
    bool finish(int ms = 5000)
    {
        return wait_until([this] { return events.contains(QStringLiteral("finished")); }, ms)
               && worker->wait(2000);
    }
    // Progress reports only, then exactly one outcome, then thread_finished last.
    QString outcome() const
    {
        // Broken orders come back as text in angle brackets, which equals no real outcome and
        // shows up in the failed comparison. The check for an empty list must come first, as
        // last() needs an element.
        if (events.isEmpty() || events.last() != u"finished")
            return QStringLiteral("<no thread_finished last: %1>").arg(events.join(u", "));
        const QStringList body = events.mid(0, events.size() - 1);
        QStringList outcomes;
        // What is not progress counts as an outcome, even a second "finished". For example
        // "progress 1000/1000", "complete", "finished" gives "complete".
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (body[i].startsWith(u"progress")) {
                if (!outcomes.isEmpty())
                    return QStringLiteral("<progress after the outcome>");
            } else {
                outcomes << body[i];
            }
        }
        // Catches both a worker that ended without a word and one that reported twice, such as an
        // error followed by completion.
        if (outcomes.size() != 1)
            return QStringLiteral("<%1 outcomes: %2>")
                .arg(outcomes.size())
                .arg(outcomes.join(u", "));
        return outcomes.first();
    }
    QStringList progress() const { return events.filter(QStringLiteral("progress")); }

    // Declared before the worker because members are initialised in this order and the worker is
    // built from the socket.
    DirectSocketPtr sock;
    std::unique_ptr<FileTransferManager> worker;
    // One text per signal in order of arrival, which outcome() relies on.
    QStringList events;
};

// A slot whose name ends in _data fills the table for the slot of the same name, which then runs
// once per row.
class tst_FileTransferManager : public QObject
{
    Q_OBJECT

private slots:
    void sends_whole_file_data();
    void sends_whole_file();
    void size_changes_after_the_announcement_data();
    void size_changes_after_the_announcement();
    void early_acknowledgement_is_kept();
    void acknowledgement_times_out();
    void cancel_during_acknowledgement_wait_data();
    void cancel_during_acknowledgement_wait();
    void cancel_in_mid_file();
    void link_lost_in_mid_send_data();
    void link_lost_in_mid_send();
    void nothing_to_send_data();
    void nothing_to_send();
    void pauses_between_chunks();
    void verified_send_hashes_inside_the_pauses();
    void program_sleeper_sleeps();
    void progress_reports_per_percent();
    void percentages_data();
    void percentages();

private:
    // One folder for the whole run, so files stay from test to test and from row to row. Tests use
    // names of their own, and rows that share a name write the file anew.
    QTemporaryDir dir;
};

// CHUNK_SIZE is 131072, as the progress texts spell out: two chunks make 262144, three and 7 bytes
// make 393223. An empty file has no chunk and no progress report, yet still has to complete.
void tst_FileTransferManager::sends_whole_file_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QList<qint64>>("chunks");
    QTest::addColumn<QStringList>("progress");
    QTest::newRow("empty") << qsizetype(0) << QList<qint64>{} << QStringList{};
    QTest::newRow("1000 bytes") << qsizetype(1000) << QList<qint64>{1000}
                                << QStringList{QStringLiteral("progress 1000/1000")};
    QTest::newRow("two chunks") << qsizetype(2 * CHUNK_SIZE)
                                << QList<qint64>{CHUNK_SIZE, CHUNK_SIZE}
                                << QStringList{QStringLiteral("progress 131072/262144"),
                                               QStringLiteral("progress 262144/262144")};
    QTest::newRow("three and a bit")
        << qsizetype(3 * CHUNK_SIZE + 7) << QList<qint64>{CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE, 7}
        << QStringList{
               QStringLiteral("progress 131072/393223"), QStringLiteral("progress 262144/393223"),
               QStringLiteral("progress 393216/393223"), QStringLiteral("progress 393223/393223")};
}

// The program's own pacing and waits: a file of a few chunks still takes well under a second.
void tst_FileTransferManager::sends_whole_file()
{
    QFETCH(qsizetype, size);
    QFETCH(QList<qint64>, chunks);
    QFETCH(QStringList, progress);
    const QByteArray content = random_bytes(size);
    // The é checks the name's encoding as well: it must arrive as the two UTF-8 bytes C3 A9.
    const QString path = write_file(dir.filePath(QStringLiteral("data é.bin")), content);
    ScriptedPeer peer;
    WorkerRun run(peer, path);
    using Phase = FileTransferManager::Phase;
    QCOMPARE(run.worker->phase(), Phase::STARTING);
    run.worker->start();

    const auto start = peer.read_packet();
    QVERIFY(start);
    // Rebuilds the packet from its parts, so that type, length and payload are compared in one go
    // with bytes that name the file without its folder.
    QCOMPARE(wire_packet(start->type, start->payload),
             file_start_bytes(quint64(size), QByteArrayLiteral("data \xC3\xA9.bin")));
    // Nothing moves on before the receiver's answer.
    QTRY_COMPARE(run.worker->phase(), Phase::AWAITING_ANSWER);
    run.worker->acknowledge_received();

    const Received received = read_chunks(peer);
    QCOMPARE(received.chunk_sizes, chunks);
    QVERIFY(received.content == content);
    QVERIFY(received.last);
    // FILE_END is type 7 with a length of zero and no payload. The size 5 is given because the
    // literal holds zero bytes, at which a plain C string would end.
    QCOMPARE(wire_packet(received.last->type, received.last->payload),
             QByteArray("\x07\0\0\0\0", 5));

    QVERIFY(run.finish());
    QCOMPARE(run.worker->phase(), Phase::ENDED);
    QCOMPARE(run.outcome(), QStringLiteral("complete"));
    QCOMPARE(run.progress(), progress);
    // FILE_END must be the last thing sent, so the link is watched a little longer.
    QCOMPARE(peer.read_available(100), QByteArray());
}

// The file is always announced with 1000 bytes; `now` is its size when the chunks are read. A
// smaller file sends what is left, and a larger one is cut at 1000 however much it has grown.
void tst_FileTransferManager::size_changes_after_the_announcement_data()
{
    QTest::addColumn<qsizetype>("now");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QList<qint64>>("chunks");
    QTest::addColumn<QString>("outcome");
    const QString shrank = QStringLiteral("error: File shrank while being sent");
    const QString changed = QStringLiteral("error: File changed while being sent");
    QTest::newRow("shrunk") << qsizetype(400) << false << QList<qint64>{400} << shrank;
    QTest::newRow("shrunk, verified") << qsizetype(400) << true << QList<qint64>{400} << shrank;
    QTest::newRow("emptied") << qsizetype(0) << false << QList<qint64>{} << shrank;
    QTest::newRow("grown") << qsizetype(1500) << false << QList<qint64>{1000} << changed;
    QTest::newRow("grown past a chunk")
        << qsizetype(CHUNK_SIZE + 10) << false << QList<qint64>{1000} << changed;
    // The size stays at 1000 here, so the count of bytes cannot give the change away.
    QTest::newRow("rewritten, same size")
        << qsizetype(1000) << true << QList<qint64>{1000} << changed;
}

// The size read before FILE_START stays the declared size and the loop's bound, and a file
// that is not the one announced ends with FILE_CANCEL, never with FILE_DIGEST or FILE_END.
void tst_FileTransferManager::size_changes_after_the_announcement()
{
    QFETCH(qsizetype, now);
    QFETCH(bool, verified);
    QFETCH(QList<qint64>, chunks);
    QFETCH(QString, outcome);
    const QString path =
        write_file(dir.filePath(QStringLiteral("changing.bin")), random_bytes(1000));
    {
        // An older version, so that writing it again surely moves its modification time.
        QFile file(path);
        // Qt sets a file's time only while it is open; the enclosing block closes it again before
        // the worker is made.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(-60),
                                 QFileDevice::FileModificationTime));
    }
    ScriptedPeer peer;
    std::optional<FileStartTrailer> trailer;
    if (verified)
        trailer = FileStartTrailer{1, FEATURE_VERIFY, {}};
    // The first value of the timing is the wait for the acknowledgement; those left out keep their
    // defaults.
    WorkerRun run(peer, path, {std::chrono::seconds(5)}, trailer);
    run.worker->start();
    const auto start = peer.read_packet();
    QVERIFY(start);
    QCOMPARE(start->payload, trailer ? encode_file_start_with_trailer(
                                 1000, QStringLiteral("changing.bin"), *trailer)
                                     : encode_file_start(1000, QStringLiteral("changing.bin")));

    const QByteArray content = random_bytes(now);
    // Done between FILE_START and the acknowledgement: the old size is already announced and no
    // chunk has been read yet. The returned path shows that the write succeeded on the same file.
    QCOMPARE(write_file(dir.filePath(QStringLiteral("changing.bin")), content), path);
    run.worker->acknowledge_received();

    const Received received = read_chunks(peer);
    QCOMPARE(received.chunk_sizes, chunks);
    // The bytes sent are those of the new content, cut to what arrived: 400 of 400 when shrunk,
    // 1000 of 1500 when grown.
    QVERIFY(received.content == content.first(received.content.size()));
    QVERIFY(received.last);
    // Type 8 with no payload is FILE_CANCEL.
    QCOMPARE(wire_packet(received.last->type, received.last->payload), wire_packet(8));
    QVERIFY(run.finish());
    QCOMPARE(run.outcome(), outcome);
    QCOMPARE(peer.read_available(100), QByteArray());
    // At most one report, counted against the announced size: "progress 400/1000" for the shrunk
    // file, none for the emptied one.
    QStringList progress;
    if (!chunks.isEmpty())
        progress << QStringLiteral("progress %1/1000").arg(received.content.size());
    QCOMPARE(run.progress(), progress);
}

// An acknowledgement given before the thread even starts must be remembered and not be reset by
// the start.
void tst_FileTransferManager::early_acknowledgement_is_kept()
{
    const QByteArray content = random_bytes(5000);
    const QString path = write_file(dir.filePath(QStringLiteral("early.bin")), content);
    ScriptedPeer peer;
    // The 60 s are far longer than the 3 s allowed below, so a lost acknowledgement fails the test
    // and cannot be hidden by the timeout.
    WorkerRun run(peer, path, {std::chrono::seconds(60)});
    run.worker->acknowledge_received();
    run.worker->start();
    QVERIFY(peer.read_packet());
    // Nothing acknowledges after the start: the early acknowledgement must carry the send.
    const Received received = read_chunks(peer, 3000);
    QVERIFY(received.content == content);
    QVERIFY(run.finish(3000));
    QCOMPARE(run.outcome(), QStringLiteral("complete"));
}

void tst_FileTransferManager::acknowledgement_times_out()
{
    const QString path =
        write_file(dir.filePath(QStringLiteral("unanswered.bin")), random_bytes(100));
    ScriptedPeer peer;
    WorkerRun run(peer, path, {std::chrono::milliseconds(200)});
    run.worker->start();
    const auto start = peer.read_packet();
    QVERIFY(start && start->is(DataPacketType::FILE_START));
    QVERIFY(run.finish());
    QCOMPARE(run.outcome(),
             QStringLiteral("error: Receiver did not acknowledge - transfer cancelled"));
    // Giving up is silent on the wire: not even a FILE_CANCEL follows the FILE_START.
    QCOMPARE(peer.read_available(100), QByteArray());
}

void tst_FileTransferManager::cancel_during_acknowledgement_wait_data()
{
    QTest::addColumn<bool>("acknowledged");
    QTest::newRow("then acknowledged") << true;
    QTest::newRow("never acknowledged") << false;
}

// A cancel is acted on only once the wait is over. If the answer comes, the worker sends
// FILE_CANCEL in place of the first chunk; if it never comes, the timeout decides the error and
// nothing is sent.
void tst_FileTransferManager::cancel_during_acknowledgement_wait()
{
    QFETCH(bool, acknowledged);
    const QString path =
        write_file(dir.filePath(QStringLiteral("waiting.bin")), random_bytes(3 * CHUNK_SIZE));
    ScriptedPeer peer;
    // Both waits are longer than the 150 ms checked below, so a worker that ends within that time
    // was ended by the cancel and not by its timeout.
    WorkerRun run(peer, path, {std::chrono::milliseconds(acknowledged ? 10000 : 300)});
    run.worker->start();
    QVERIFY(peer.read_packet());
    run.worker->cancel();
    // The cancel does not end the wait.
    QVERIFY(!run.finish(150));
    if (acknowledged)
        run.worker->acknowledge_received();
    QVERIFY(run.finish());
    if (acknowledged) {
        const auto next = peer.read_packet();
        QVERIFY(next);
        // The very next packet is the cancel, so no chunk slipped out before it.
        QCOMPARE(wire_packet(next->type, next->payload), QByteArray("\x08\0\0\0\0", 5));
        QCOMPARE(run.outcome(), QStringLiteral("error: Transfer cancelled"));
    } else {
        QCOMPARE(run.outcome(),
                 QStringLiteral("error: Receiver did not acknowledge - transfer cancelled"));
    }
    QCOMPARE(peer.read_available(100), QByteArray());
}

void tst_FileTransferManager::cancel_in_mid_file()
{
    const qsizetype chunks = 20;
    const QByteArray content = random_bytes(chunks * CHUNK_SIZE);
    const QString path = write_file(dir.filePath(QStringLiteral("long.bin")), content);
    ScriptedPeer peer;
    // The second value is the pause after a chunk. Twenty pauses of 40 ms make about 800 ms, so a
    // cancel after the first chunk comes long before the end.
    WorkerRun run(peer, path, {std::chrono::seconds(5), std::chrono::milliseconds(40)});
    run.worker->start();
    QVERIFY(peer.read_packet());
    run.worker->acknowledge_received();
    const auto first = peer.read_packet();
    QVERIFY(first && first->is(DataPacketType::FILE_CHUNK));
    run.worker->cancel();

    const Received rest = read_chunks(peer);
    QVERIFY(rest.last && rest.last->is(DataPacketType::FILE_CANCEL));
    // At most the chunk in progress follows the cancel; what came is the file's beginning.
    QVERIFY2(rest.chunk_sizes.size() <= 2, qPrintable(QString::number(rest.chunk_sizes.size())));
    // The first chunk was read before the cancel and is not in `rest`, so the two are joined
    // before the comparison.
    const QByteArray sent = first->payload + rest.content;
    QVERIFY(sent == content.first(sent.size()));
    QVERIFY(run.finish());
    QCOMPARE(run.outcome(), QStringLiteral("error: Transfer cancelled"));
    QCOMPARE(peer.read_available(100), QByteArray());
}

void tst_FileTransferManager::link_lost_in_mid_send_data()
{
    QTest::addColumn<bool>("closed_here");
    QTest::newRow("closed by the window") << true;
    QTest::newRow("reset by the peer") << false;
}

// Sixty chunks with 20 ms between them take over a second, which leaves the link time to break
// while chunks are still being sent.
void tst_FileTransferManager::link_lost_in_mid_send()
{
    QFETCH(bool, closed_here);
    const qsizetype chunks = 60;
    const QString path =
        write_file(dir.filePath(QStringLiteral("lost.bin")), random_bytes(chunks * CHUNK_SIZE));
    ScriptedPeer peer;
    WorkerRun run(peer, path, {std::chrono::seconds(5), std::chrono::milliseconds(20)});
    run.worker->start();
    QVERIFY(peer.read_packet());
    run.worker->acknowledge_received();
    // One chunk has to arrive before the break; the lower bound on the byte count below rests on
    // it.
    QVERIFY(peer.read_packet());
    if (closed_here)
        run.sock->close();
    else
        peer.reset();

    QVERIFY(run.finish());
    const QRegularExpression lost(QStringLiteral("^error: Connection lost at (\\d+) bytes$"));
    const QRegularExpressionMatch match = lost.match(run.outcome());
    QVERIFY2(match.hasMatch(), qPrintable(run.outcome()));
    // Counted up to the chunk that failed, which is not included.
    const quint64 at = match.captured(1).toULongLong();
    QVERIFY(at >= quint64(CHUNK_SIZE));
    QVERIFY(at < quint64(chunks * CHUNK_SIZE));
    // Only whole chunks count: if the fourth fails, the message says 393216, which is three times
    // 131072.
    QCOMPARE(at % quint64(CHUNK_SIZE), quint64(0));
}

void tst_FileTransferManager::nothing_to_send_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("missing file") << QStringLiteral("missing.bin")
                                  << QStringLiteral("File not found");
    QTest::newRow("dangling link")
        << QStringLiteral("dangling.bin") << QStringLiteral("File not found");
    QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("Is a directory");
}

// Errors found before anything is announced: the peer sees no packet at all, and the worker still
// reports one error and finishes.
void tst_FileTransferManager::nothing_to_send()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    // Succeeds also when the folder is there already, as it is from the second row on.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder")));
    // The result is not checked because the link exists from the second row on and creating it
    // then fails. Its target is never created, which is what leaves it dangling.
    QFile::link(dir.filePath(QStringLiteral("nowhere")),
                dir.filePath(QStringLiteral("dangling.bin")));
    ScriptedPeer peer;
    WorkerRun run(peer, dir.filePath(name));
    run.worker->start();
    QVERIFY(run.finish());
    QCOMPARE(run.outcome(), QStringLiteral("error: ") + error);
    QCOMPARE(peer.read_available(100), QByteArray());
}

// The program's pauses over a send of 120 chunks: 10 ms after each chunk, 150 ms more after
// every 50th, 200 ms before FILE_END. Each sleep is the pause less what the one before
// overshot: 2 ms each time, but 25 ms on the 5th sleep, which swallows the next two pauses.
void tst_FileTransferManager::pauses_between_chunks()
{
    using namespace std::chrono_literals;
    const int chunks = 120;
    // The bytes do not matter here, only the number of chunks, so the file is filled with one
    // letter.
    const QString path =
        write_file(dir.filePath(QStringLiteral("paced.bin")), QByteArray(chunks * CHUNK_SIZE, 'p'));
    const auto log = std::make_shared<PauseLog>();
    ScriptedPeer peer;
    WorkerRun run(peer, path,
                  recorded(log, [](int sleep) -> PauseLength { return sleep == 5 ? 25ms : 2ms; }));
    run.worker->start();
    QVERIFY(peer.read_packet());
    run.worker->acknowledge_received();
    const Received received = read_chunks(peer);
    QCOMPARE(received.chunk_sizes.size(), chunks);
    QVERIFY(received.last && received.last->is(DataPacketType::FILE_END));
    QVERIFY(run.finish());
    QCOMPARE(run.outcome(), QStringLiteral("complete"));

    QStringList expected;
    // The fifth sleep runs 25 ms over. Chunk 6 takes 10 ms of that and sleeps 0, chunk 7 takes 10
    // more and sleeps 0, and chunk 8 takes the last 5 and sleeps 5. Elsewhere 2 ms are owed, so 10
    // becomes 8; only the first chunk owes nothing.
    for (int chunk = 1; chunk <= chunks; ++chunk) {
        const char *wanted = chunk == 1                 ? "10000"
                             : chunk == 6 || chunk == 7 ? "0"
                             : chunk == 8               ? "5000"
                                                        : "8000";
        expected << QStringLiteral("10000/") + QLatin1String(wanted);
        // The long pause is a sleep of its own after the chunk's usual one, so it too is shortened
        // by 2 ms, from 150 to 148. With 120 chunks it occurs after the 50th and the 100th.
        if (chunk % 50 == 0)
            expected << QStringLiteral("150000/148000");
    }
    expected << QStringLiteral("200000/198000");
    QCOMPARE(log->pauses, expected);
}

// A verified send's SHA-256 of each chunk is taken inside the pause after it: the sleep is the
// pause less that time, and the digest still covers every byte sent.
void tst_FileTransferManager::verified_send_hashes_inside_the_pauses()
{
    const QByteArray content = random_bytes(3 * CHUNK_SIZE + 5);
    const QString path = write_file(dir.filePath(QStringLiteral("verified.bin")), content);
    const auto log = std::make_shared<PauseLog>();
    SendTiming timing = recorded(log);
    // The peer never sends a verdict, so the worker waits this long for one before its thread can
    // end.
    timing.verdict_timeout = std::chrono::milliseconds(100);
    ScriptedPeer peer;
    const auto sock = direct_socket_to(peer);
    // Built without WorkerRun, as only the packets and the pauses are checked here and not the
    // signals.
    FileTransferManager worker(sock, path, timing, FileStartTrailer{1, FEATURE_VERIFY, {}});
    worker.start();
    QVERIFY(peer.read_packet());
    worker.acknowledge_received();
    const Received received = read_chunks(peer);
    QCOMPARE(received.content, content);
    // With verification the digest comes between the last chunk and FILE_END, so read_chunks stops
    // at it and FILE_END is read separately.
    QVERIFY(received.last && received.last->type == extension_codes::DIGEST);
    const auto digest = decode_file_digest(received.last->payload);
    QVERIFY(std::holds_alternative<FileDigest>(digest));
    QCOMPARE(std::get<FileDigest>(digest).sha256, Sha256::of(content));
    const auto end = peer.read_packet();
    QVERIFY(end && end->is(DataPacketType::FILE_END));
    QVERIFY(worker.wait(5000));

    // Three full chunks and one of 5 bytes give four pauses, and the one before FILE_END makes
    // five.
    QCOMPARE(log->pauses.size(), 5);
    for (int chunk = 0; chunk < 4; ++chunk) {
        const QStringList pause = log->pauses[chunk].split(u'/');
        QCOMPARE(pause[0], QStringLiteral("10000"));
        // This sleeper never overshoots, so what is missing from the 10 ms is the hashing. Even a
        // few nanoseconds show, because the cast to microseconds truncates 9999.9 to 9999.
        QVERIFY2(pause[1].toInt() < 10000, qPrintable(log->pauses[chunk]));
    }
    QVERIFY(log->pauses[4].startsWith(QStringLiteral("200000/")));
}

// The sleeper behind the seam really sleeps what is wanted, and nothing for a zero wait.
void tst_FileTransferManager::program_sleeper_sleeps()
{
    using namespace std::chrono_literals;
    QElapsedTimer timer;
    timer.start();
    // The time reported must lie between the 25 ms wanted and what a clock around the call
    // measured; the 30 ms asked for are no lower bound.
    const PauseLength took = sleep_for_pause(30ms, 25ms);
    const auto elapsed = std::chrono::nanoseconds(timer.nsecsElapsed());
    QVERIFY(took >= 25ms);
    QVERIFY(took <= elapsed);
    QCOMPARE(sleep_for_pause(10ms, PauseLength::zero()), PauseLength::zero());
}

// A file of 200 chunks: one progress report per whole percent, 101 in all, and a diagnostic
// line at every fifth percent with the bytes of that report.
void tst_FileTransferManager::progress_reports_per_percent()
{
    // One chunk is half a percent, so no percent is skipped and most are reached by two chunks, of
    // which only one may be reported.
    const qint64 size = 200 * CHUNK_SIZE;
    const QString path =
        write_file(dir.filePath(QStringLiteral("counted.bin")), QByteArray(size, 'c'));
    // Started before the worker, so that its first diagnostic line is caught too.
    StdoutCapture output;
    ScriptedPeer peer;
    // Logs the pauses without sleeping; the program's own would add nearly three seconds over 200
    // chunks.
    WorkerRun run(peer, path, recorded(std::make_shared<PauseLog>()));
    run.worker->start();
    QVERIFY(peer.read_packet());
    run.worker->acknowledge_received();
    QCOMPARE(read_chunks(peer).content.size(), size);
    QVERIFY(run.finish());
    QCOMPARE(run.outcome(), QStringLiteral("complete"));

    const QStringList progress = run.progress();
    // An upper bound only. Together with the 101 different percents found below it proves that
    // none was reported twice.
    QVERIFY2(progress.size() <= 101, qPrintable(QString::number(progress.size())));
    const QRegularExpression report(QStringLiteral("^progress (\\d+)/%1$").arg(size));
    std::map<qint64, quint64> bytes_at_percent;
    quint64 before = 0;
    for (const QString &event : progress) {
        const QRegularExpressionMatch match = report.match(event);
        QVERIFY2(match.hasMatch(), qPrintable(event));
        const quint64 done = match.captured(1).toULongLong();
        QVERIFY(done > before);
        before = done;
        // Keeps the bytes of each report, since a percent does not tell which of its chunks was
        // reported; the diagnostic lines must show the same number.
        bytes_at_percent[whole_percent(done, quint64(size))] = done;
    }
    QCOMPARE(before, quint64(size));
    QCOMPARE(bytes_at_percent.size(), size_t(101)); // every percent once, from 0 to 100

    // From 0 to 100 in steps of five, which makes 21 lines, both ends included.
    QStringList expected_lines;
    for (qint64 percent = 0; percent <= 100; percent += 5)
        expected_lines << QStringLiteral("FILE SEND: %1/%2 (%3%)")
                              .arg(bytes_at_percent[percent])
                              .arg(size)
                              .arg(percent);
    // The pattern asks for digits and a slash after the prefix, so other lines with that prefix
    // are left out.
    const QStringList lines =
        output.lines().filter(QRegularExpression(QStringLiteral("^FILE SEND: \\d+/")));
    QCOMPARE(lines, expected_lines);
}

void tst_FileTransferManager::percentages_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<qint64>("percent");
    // A total of zero gives 0 percent whatever was done, where a plain division would fail.
    QTest::newRow("nothing of nothing") << quint64(0) << quint64(0) << qint64(0);
    QTest::newRow("something of nothing") << quint64(5) << quint64(0) << qint64(0);
    QTest::newRow("a third") << quint64(1) << quint64(3) << qint64(33);
    QTest::newRow("two thirds truncated") << quint64(2) << quint64(3) << qint64(66);
    QTest::newRow("all") << quint64(7) << quint64(7) << qint64(100);
    // Not capped at 100: 1500 of 1000 is 150.
    QTest::newRow("more than declared") << quint64(1500) << quint64(1000) << qint64(150);
    QTest::newRow("3 GiB of 6 GiB") << (quint64(3) << 30) << (quint64(6) << 30) << qint64(50);
    QTest::newRow("first chunk of 1 MiB") << quint64(131072) << quint64(1048576) << qint64(12);
    // Both values exceed 32 bits, so a narrower type anywhere in the calculation would spoil the
    // 75.
    QTest::newRow("beyond 32 bits")
        << quint64(0xFFFFFFFFull) * 3 << quint64(0xFFFFFFFFull) * 4 << qint64(75);
}

void tst_FileTransferManager::percentages()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(qint64, percent);
    QCOMPARE(whole_percent(done, total), percent);
}

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file
// and not in a header.
QUILLMOOR_TEST_MAIN(tst_FileTransferManager)
#include "tst_file_transfer_manager.moc"
