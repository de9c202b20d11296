#include <mutex>

#include <QSemaphore>
#include <QtTest>

#include "connection/session.h"
#include "support/extension_codes.h"
#include "support/linked_session.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using namespace extension_codes;

// The pauses a send asked its sleeper for, in milliseconds, and the waits it began; filled on
// the worker's thread, read once the send has ended.
struct WaitLog {
    std::mutex lock;
    QList<qint64> pauses;
    QStringList waits;
};

SendTiming logged(const std::shared_ptr<WaitLog> &log)
{
    SendTiming timing;
    timing.sleep = [log](PauseLength asked, PauseLength) {
        std::lock_guard guard(log->lock);
        log->pauses << std::chrono::duration_cast<std::chrono::milliseconds>(asked).count();
        return asked;
    };
    timing.on_wait = [log](SendWait wait, std::chrono::milliseconds length) {
        std::lock_guard guard(log->lock);
        log->waits
            << u"%1 %2"_s.arg(wait == SendWait::ACK ? u"ack"_s : u"verdict"_s).arg(length.count());
    };
    return timing;
}

// The session's read-back of a received file, held until the test opens the gate, so that its
// verdict stays out while the sender goes on.
struct Gate {
    QSemaphore open;
};

class GatedCheck : public PrefixCheck
{
public:
    GatedCheck(QString path, quint64 length, std::shared_ptr<Gate> gate)
        : PrefixCheck(std::move(path), length, PrefixReader::Cache::FROM_DISK)
        , _gate(std::move(gate))
    {}

protected:
    void run() override
    {
        _gate->open.tryAcquire(1, 20000);
        PrefixCheck::run();
    }

private:
    std::shared_ptr<Gate> _gate;
};

} // namespace

class tst_FullSpeed : public QObject
{
    Q_OBJECT

private slots:
    void pacing_follows_the_choice_and_the_peer_data();
    void pacing_follows_the_choice_and_the_peer();
    void next_file_goes_before_the_verdict_data();
    void next_file_goes_before_the_verdict();
    void long_file_at_full_speed_is_whole();
    void receiver_takes_files_before_their_verdicts_data();
    void receiver_takes_files_before_their_verdicts();
};

void tst_FullSpeed::pacing_follows_the_choice_and_the_peer_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<bool>("hello");
    QTest::addColumn<QByteArrayList>("speaks");
    QTest::addColumn<bool>("paced");
    const QByteArrayList full{EXT_RECEIVER_CANCEL.toByteArray(), EXT_FULL_SPEED.toByteArray()};
    QTest::newRow("base peer, chosen") << true << false << QByteArrayList{} << true;
    QTest::newRow("peer without full speed, chosen")
        << true << true << QByteArrayList{EXT_RECEIVER_CANCEL.toByteArray()} << true;
    QTest::newRow("full-speed peer, not chosen") << false << true << full << true;
    QTest::newRow("full-speed peer, chosen") << true << true << full << false;
}

// Only a peer that announced full-speed, and only with the choice made here, gets a send
// without the pauses; every other send asks the sleeper for the program's own, in order. The
// acknowledgement's wait stays the program's either way.
void tst_FullSpeed::pacing_follows_the_choice_and_the_peer()
{
    QFETCH(bool, chosen);
    QFETCH(bool, hello);
    QFETCH(QByteArrayList, speaks);
    QFETCH(bool, paced);
    LinkedSession s;
    QVERIFY(s.link());
    if (hello) {
        Hello announcement;
        announcement.extensions = speaks;
        QVERIFY(s.peer.send_packet(HELLO, encode_hello(announcement)));
    }
    QVERIFY(s.barrier());
    QVERIFY(bool(s.session->peer_announcement()) == hello);
    s.session->set_full_speed(chosen);
    QCOMPARE(s.session->sends_at_full_speed(), !paced);
    const auto log = std::make_shared<WaitLog>();
    s.session->set_send_waits(logged(log));

    // One batch and a bit: each kind of pause comes at least once.
    const int chunks = FileTransferManager::BATCH_CHUNKS + 2;
    const QByteArray content = random_bytes(chunks * CHUNK_SIZE - 7);
    QVERIFY(s.session->send_file(write_file(s.downloads.filePath(u"paced.bin"_s), content))
                .transfer_id);
    QVERIFY(s.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    QByteArray received;
    for (;;) {
        const std::optional<RawPacket> packet = s.peer.read_packet();
        QVERIFY(packet);
        if (packet->is(DataPacketType::FILE_END))
            break;
        QVERIFY(packet->is(DataPacketType::FILE_CHUNK));
        received += packet->payload;
    }
    QVERIFY(received == content);
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), u"Complete"_s);

    std::lock_guard guard(log->lock);
    QList<qint64> expected;
    if (paced) {
        for (int chunk = 1; chunk <= chunks; ++chunk) {
            expected << 10;
            if (chunk % FileTransferManager::BATCH_CHUNKS == 0)
                expected << 150;
        }
        expected << 200;
    }
    QCOMPARE(log->pauses, expected);
    QCOMPARE(log->waits, QStringList{u"ack 90000"_s});
}

void tst_FullSpeed::next_file_goes_before_the_verdict_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::newRow("full speed") << true;
    QTest::newRow("paced") << false;
}

// Two copies, the receiver's verdict on the first file held back by its read-back. At full
// speed the second file starts meanwhile, and each verdict still reaches its own file; paced,
// the link takes no second file until the first has its verdict.
void tst_FullSpeed::next_file_goes_before_the_verdict()
{
    QFETCH(bool, chosen);
    LinkedSession a;
    LinkedSession b;
    a.link_to_a_copy();
    b.link_to_a_copy();
    const auto gate = std::make_shared<Gate>();
    b.session->set_verify_written_file(true);
    b.session->set_written_check_factory(
        [gate](const QString &path, quint64 length) -> std::unique_ptr<PrefixCheck> {
            return std::make_unique<GatedCheck>(path, length, gate);
        });
    // Without a wait for the gate's last opening, a failed check leaves the read-back held.
    const auto open_gate = qScopeGuard([&] { gate->open.release(2); });
    QVERIFY(a.session->start_server(0));
    QVERIFY(wait_until([&] { return a.session->listening_port() != 0; }));
    b.session->connect_to_peer(u"127.0.0.1"_s, a.session->listening_port());
    QVERIFY(wait_until([&] {
        return a.session->link_security().state == LinkSecurity::State::ENCRYPTED
               && b.session->link_security().state == LinkSecurity::State::ENCRYPTED;
    }));
    a.session->set_full_speed(chosen);
    QList<TransferId> released;
    connect(a.session.get(), &Session::send_released, this, [&](TransferId id) { released << id; });

    const QByteArray first = random_bytes(3 * CHUNK_SIZE + 11);
    const QByteArray second = random_bytes(CHUNK_SIZE / 2);
    QVERIFY(
        a.session->send_file(write_file(a.downloads.filePath(u"first.bin"_s), first)).transfer_id);
    // The first file is all there and waits for its read-back.
    QVERIFY(wait_until([&] { return b.session->reading_back(0); }));
    QVERIFY(a.session->running(0));
    if (!chosen) {
        QVERIFY(a.session->sending_on_current_link());
        QVERIFY(!a.session->send_file(a.downloads.filePath(u"first.bin"_s)).transfer_id);
        gate->open.release();
        QVERIFY(a.wait_end(0));
        QCOMPARE(a.recorder->end(0), u"Complete"_s);
        QVERIFY(released.isEmpty());
        return;
    }
    QVERIFY(wait_until([&] { return released == QList<TransferId>{0}; }));
    QVERIFY(!a.session->sending_on_current_link());
    QCOMPARE(
        a.session->send_file(write_file(a.downloads.filePath(u"second.bin"_s), second)).transfer_id,
        std::optional<TransferId>(1));
    // The receiver has the second file whole while the first still waits for its verdict.
    QVERIFY(wait_until([&] { return b.session->reading_back(1); }));
    QVERIFY(b.session->reading_back(0));
    QVERIFY(a.session->running(0));
    QCOMPARE(a.recorder->at(0).ends, 0);

    gate->open.release(2);
    QVERIFY(a.wait_end(0));
    QVERIFY(a.wait_end(1));
    QVERIFY(b.wait_end(0));
    QVERIFY(b.wait_end(1));
    for (TransferId id : {0, 1}) {
        QCOMPARE(a.recorder->end(id), u"Complete"_s);
        QCOMPARE(b.recorder->end(id), u"Complete"_s);
    }
    QVERIFY(read_file(b.downloads.filePath(u"first.bin"_s)) == first);
    QVERIFY(read_file(b.downloads.filePath(u"second.bin"_s)) == second);
    QCOMPARE(a.session->transfer_digest(0), std::optional<QByteArray>(Sha256::of(first)));
    QCOMPARE(a.session->transfer_digest(1), std::optional<QByteArray>(Sha256::of(second)));
}

// Past a checkpoint, whose sync at full speed runs beside the receive: the file arrives whole
// and verified, and nothing of it is left to resume.
void tst_FullSpeed::long_file_at_full_speed_is_whole()
{
    LinkedSession a;
    LinkedSession b;
    a.link_to_a_copy();
    b.link_to_a_copy();
    QVERIFY(a.session->start_server(0));
    QVERIFY(wait_until([&] { return a.session->listening_port() != 0; }));
    b.session->connect_to_peer(u"127.0.0.1"_s, a.session->listening_port());
    QVERIFY(wait_until([&] {
        return a.session->link_security().state == LinkSecurity::State::ENCRYPTED
               && b.session->link_security().state == LinkSecurity::State::ENCRYPTED;
    }));
    QVERIFY(wait_until([&] { return !a.session->peer_proven_key().isEmpty(); }));
    a.session->set_full_speed(true);
    const QByteArray content = random_bytes(qsizetype(CHECKPOINT_BYTES) + 3 * CHUNK_SIZE + 5);
    QVERIFY(
        a.session->send_file(write_file(a.downloads.filePath(u"long.bin"_s), content)).transfer_id);
    QVERIFY(b.wait_end(0, 60000));
    QVERIFY(a.wait_end(0, 60000));
    QCOMPARE(a.recorder->end(0), u"Complete"_s);
    QCOMPARE(b.recorder->end(0), u"Complete"_s);
    QVERIFY(read_file(b.downloads.filePath(u"long.bin"_s)) == content);
    QVERIFY(b.session->partials().records().empty());
}

void tst_FullSpeed::receiver_takes_files_before_their_verdicts_data()
{
    QTest::addColumn<quint32>("features");
    const quint32 verified = FEATURE_VERIFY | FEATURE_RECEIVER_CANCEL;
    QTest::newRow("at full speed") << (verified | FEATURE_FULL_SPEED);
    QTest::newRow("paced sender") << verified;
}

// A scripted copy of this program sends three files, each FILE_START right after the FILE_END
// before it. Every file is written whole, and each verdict names its own file: at full speed
// they may come after later FILE_ACKs, once one sync has made the files durable.
void tst_FullSpeed::receiver_takes_files_before_their_verdicts()
{
    QFETCH(quint32, features);
    LinkedSession s;
    QVERIFY(s.link());
    Hello announcement;
    // A scripted sender that stays plain: everything but the encrypted link.
    announcement.extensions = SPOKEN_EXTENSIONS;
    announcement.extensions.removeAll(EXT_TLS13.toByteArray());
    QVERIFY(s.peer.send_packet(HELLO, encode_hello(announcement)));
    QList<QByteArray> contents;
    std::map<quint32, quint8> verdicts;
    // Reads until a packet of `type`, taking the verdicts that come before it.
    const auto read_to = [&](quint8 type) {
        while (const std::optional<RawPacket> packet = s.peer.read_packet()) {
            if (packet->type == VERDICT) {
                const auto verdict = decode_file_verdict(packet->payload);
                if (!std::holds_alternative<FileVerdict>(verdict))
                    return false;
                const FileVerdict &got = std::get<FileVerdict>(verdict);
                if (!verdicts.emplace(got.transfer_id, got.code).second)
                    return false;
                if (type == VERDICT)
                    return true;
            } else if (packet->type == type) {
                return true;
            }
        }
        return false;
    };
    for (quint32 id = 1; id <= 3; ++id) {
        const QByteArray content = random_bytes(4096 + int(id));
        contents << content;
        const QString name = u"f%1.bin"_s.arg(id);
        QVERIFY(s.peer.send_packet(
            DataPacketType::FILE_START,
            encode_file_start_with_trailer(quint64(content.size()), name, {id, features, {}})));
        QVERIFY(read_to(quint8(DataPacketType::FILE_ACK)));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, content));
        QVERIFY(s.peer.send_packet(DIGEST, encode_file_digest({id, Sha256::of(content)})));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    }
    while (verdicts.size() < 3)
        QVERIFY(read_to(VERDICT));
    for (quint32 id = 1; id <= 3; ++id) {
        QCOMPARE(verdicts[id], quint8(Verdict::MATCH));
        QVERIFY(s.wait_end(TransferId(id - 1)));
        QCOMPARE(s.recorder->end(TransferId(id - 1)), u"Complete"_s);
        QVERIFY(read_file(s.downloads.filePath(u"f%1.bin"_s.arg(id))) == contents[id - 1]);
    }
}

QUILLMOOR_CORE_TEST_MAIN(tst_FullSpeed)
#include "tst_full_speed.moc"
