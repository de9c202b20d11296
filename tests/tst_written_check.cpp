#include <QFile>
#include <QSemaphore>
#include <QtTest>

#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_session.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/sha256.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using namespace extension_codes;

constexpr quint32 ALL = FEATURE_VERIFY | FEATURE_RECEIVER_CANCEL | FEATURE_VERIFY_PROGRESS;

// The session's read-back, held before its first read until the test opens the gate, so that
// the test acts while it runs.
struct Gate {
    QSemaphore open;
    std::atomic<bool> ended{false};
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
        _gate->ended = true;
    }

private:
    std::shared_ptr<Gate> _gate;
};

// A session with the setting on, receiving a verified file from the peer, whose FILE_END it
// has handled: its read-back waits at the gate.
struct Receiving {
    explicit Receiving(quint32 features = ALL)
    {
        w.session->set_verify_written_file(true);
        w.session->set_written_check_factory(
            [gate = gate](const QString &path, quint64 length) -> std::unique_ptr<PrefixCheck> {
                return std::make_unique<GatedCheck>(path, length, gate);
            });
        ok = w.link() && w.peer.send_packet(HELLO, hello())
             && w.peer.send_packet(DataPacketType::FILE_START,
                                   encode_file_start_with_trailer(quint64(content.size()),
                                                                  u"r.bin"_s, {6, features, {}}))
             && w.peer.read_until(DataPacketType::FILE_ACK)
             && w.peer.send_packet(DataPacketType::FILE_CHUNK, content.first(CHUNK_SIZE))
             && w.peer.send_packet(DataPacketType::FILE_CHUNK, content.sliced(CHUNK_SIZE))
             && w.peer.send_packet(DIGEST, encode_file_digest({6, Sha256::of(content)}))
             && w.peer.send_packet(DataPacketType::FILE_END) && w.barrier();
    }
    ~Receiving() { gate->open.release(); }

    static QByteArray hello()
    {
        Hello hello;
        // Every extension of a file, but not the upgrade, which this scripted peer cannot make.
        hello.extensions = SPOKEN_EXTENSIONS;
        hello.extensions.removeAll(EXT_TLS13.toByteArray());
        return encode_hello(hello);
    }
    QString path() const { return w.downloads.filePath(u"r.bin"_s); }
    void release() { gate->open.release(); }
    bool ended()
    {
        return wait_until([&] { return gate->ended.load(); });
    }

    const QByteArray content = random_bytes(CHUNK_SIZE + 4099);
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    LinkedSession w;
    bool ok = false;
};

void flip_byte(const QString &path, qint64 at)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(at));
    char byte = 0;
    QVERIFY(file.getChar(&byte));
    QVERIFY(file.seek(at));
    QVERIFY(file.putChar(char(byte ^ 0x20)));
}

// VERIFY_PROGRESS packets until another comes, which is returned; the last progress too.
std::optional<RawPacket> after_progress(ScriptedPeer &peer, std::optional<VerifyProgress> &last)
{
    while (auto packet = peer.read_packet()) {
        if (packet->type != PROGRESS)
            return packet;
        last = std::get<VerifyProgress>(decode_verify_progress(packet->payload));
    }
    return std::nullopt;
}

bool any_notice_has(const LinkedSession &s, const QString &part)
{
    return s.recorder->notice_texts().join(u'\n').contains(part);
}

} // namespace

class tst_WrittenCheck : public QObject
{
    Q_OBJECT

private slots:
    void read_back_decides_data();
    void read_back_decides();
    void cancel_during_read_back_data();
    void cancel_during_read_back();
    void close_during_read_back();
    void link_lost_during_read_back_data();
    void link_lost_during_read_back();
    void sender_waits_while_progress_moves_data();
    void sender_waits_while_progress_moves();
};

void tst_WrittenCheck::read_back_decides_data()
{
    QTest::addColumn<QString>("change"); // what happens to the file on disk before the read
    QTest::addColumn<quint8>("verdict");
    QTest::addColumn<QString>("status");
    QTest::newRow("untouched") << u""_s << quint8(Verdict::MATCH) << u"Complete"_s;
    QTest::newRow("a byte changed on disk")
        << u"flip"_s << quint8(Verdict::MISMATCH) << u"Failed: Checksum mismatch"_s;
    QTest::newRow("cut short") << u"cut"_s << quint8(Verdict::MISMATCH)
                               << u"Failed: Checksum mismatch"_s;
    QTest::newRow("grown") << u"grow"_s << quint8(Verdict::MISMATCH)
                           << u"Failed: Checksum mismatch"_s;
    QTest::newRow("removed") << u"remove"_s << quint8(Verdict::NOT_KEPT)
                             << u"Failed: No such file or directory"_s;
}

// The bytes matched as they came; only what the disk holds decides the verdict and the row,
// and neither is settled before the read-back ends.
void tst_WrittenCheck::read_back_decides()
{
    QFETCH(QString, change);
    QFETCH(quint8, verdict);
    QFETCH(QString, status);
    Receiving r;
    QVERIFY(r.ok);
    QCOMPARE(r.w.recorder->status(0), u"Verifying 0%"_s);
    QVERIFY(r.w.session->reading_back(0));
    QCOMPARE(r.w.recorder->at(0).ends, 0);
    QVERIFY(!any_notice_has(r.w, u"Received:"_s));
    QFile file(r.path());
    if (change == u"flip")
        flip_byte(r.path(), 77);
    else if (change == u"cut")
        QVERIFY(file.resize(r.content.size() - 1));
    else if (change == u"grow")
        QVERIFY(file.open(QIODevice::Append) && file.write("x") == 1);
    else if (change == u"remove")
        QVERIFY(file.remove());
    file.close();
    QByteArray on_disk = read_file(r.path());
    if (change == u"grow")
        on_disk.chop(1); // the bytes written are read, not more

    r.release();
    std::optional<VerifyProgress> last;
    const auto answer = after_progress(r.w.peer, last);
    QVERIFY(answer && answer->type == VERDICT);
    const QByteArray digest = change == u"remove" ? QByteArray(32, '\0') : Sha256::of(on_disk);
    QCOMPARE(answer->payload, encode_file_verdict({6, verdict, digest}));
    if (change != u"remove") {
        // The sender heard of the read as it went, up to the whole file.
        QVERIFY(last);
        QCOMPARE(last->transfer_id, 6u);
        QCOMPARE(last->total, quint64(r.content.size()));
        QCOMPARE(last->done, change == u"cut" ? last->total - 1 : last->total);
    }
    QVERIFY(r.w.wait_end(0));
    QCOMPARE(r.w.recorder->end(0), status);
    QVERIFY(!r.w.session->reading_back(0));
    if (verdict == quint8(Verdict::MATCH)) {
        QVERIFY(r.w.recorder->notice_texts().contains(u"Received: r.bin"_s));
        QCOMPARE(r.w.recorder->last_notice(), u"SHA-256 "_s + Sha256::hex(digest));
    } else {
        QVERIFY(!any_notice_has(r.w, u"Received:"_s));
    }
    if (verdict == quint8(Verdict::MISMATCH))
        QCOMPARE(r.w.recorder->last_notice(), u"Checksum mismatch: r.bin"_s);
    // The file is kept as the disk holds it.
    if (change != u"remove")
        QCOMPARE(QFileInfo(r.path()).size(), on_disk.size() + (change == u"grow" ? 1 : 0));
}

void tst_WrittenCheck::cancel_during_read_back_data()
{
    QTest::addColumn<quint32>("features");
    QTest::addColumn<QByteArray>("told");
    QTest::newRow("sender takes FILE_REJECT")
        << ALL << wire_packet(REJECT, encode_file_reject({6, 1}));
    QTest::newRow("verify only") << quint32(FEATURE_VERIFY) << wire_packet(8);
}

// The receiving user's Cancel while the file is read back: the row ends as a cancel does, the
// sender is told as during the chunks, and the read's end changes nothing.
void tst_WrittenCheck::cancel_during_read_back()
{
    QFETCH(quint32, features);
    QFETCH(QByteArray, told);
    Receiving r(features);
    QVERIFY(r.ok);
    QCOMPARE(r.w.recorder->status(0), u"Verifying 0%"_s);
    r.w.session->cancel_transfer(0);
    QCOMPARE(r.w.peer.read_available(300), told);
    QVERIFY(!r.w.session->reading_back(0));

    r.release();
    QVERIFY(r.ended());
    QVERIFY(r.w.barrier());
    QCOMPARE(r.w.recorder->at(0).ends, 0);
    QVERIFY(r.w.peer.read_available(300).isEmpty());
    QCOMPARE(read_file(r.path()), r.content);
    QVERIFY(!any_notice_has(r.w, u"Received:"_s));
}

// Closing the session stops the read-back before its next piece and settles nothing; the
// thread is left to the keeper, never destroyed while it runs.
void tst_WrittenCheck::close_during_read_back()
{
    Receiving r;
    QVERIFY(r.ok);
    StdoutCapture output;
    r.w.session->close();
    r.release();
    QVERIFY(r.ended());
    QVERIFY(wait_until([&] {
        return !output.lines().filter(u"FILE RECEIVE: Read-back of r.bin stopped"_s).isEmpty();
    }));
    QVERIFY(output.lines().filter(u"read back from the disk"_s).isEmpty());
    QCOMPARE(r.w.recorder->status(0), u"Verifying 0%"_s);
    QCOMPARE(r.w.recorder->at(0).ends, 0);
    QCOMPARE(read_file(r.path()), r.content);
}

void tst_WrittenCheck::link_lost_during_read_back_data()
{
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("status");
    QTest::newRow("untouched") << false << u"Complete"_s;
    QTest::newRow("a byte changed on disk") << true << u"Failed: Checksum mismatch"_s;
}

// The link goes while the file is read back: the file is whole, so the read goes on and the
// row says what the disk holds; the verdict has no one to go to.
void tst_WrittenCheck::link_lost_during_read_back()
{
    QFETCH(bool, changed);
    QFETCH(QString, status);
    Receiving r;
    QVERIFY(r.ok);
    r.w.peer.close();
    QVERIFY(wait_until([&] { return !r.w.session->linked(); }));
    QCOMPARE(r.w.recorder->status(0), u"Verifying 0%"_s);
    QCOMPARE(r.w.recorder->at(0).ends, 0);
    if (changed)
        flip_byte(r.path(), 5000);
    StdoutCapture output;
    r.release();
    QVERIFY(r.w.wait_end(0));
    QCOMPARE(r.w.recorder->end(0), status);
    QVERIFY(!output.lines().filter(u"No verdict sent for r.bin: its link is gone"_s).isEmpty());
    QCOMPARE(QFileInfo(r.path()).size(), r.content.size());
}

void tst_WrittenCheck::sender_waits_while_progress_moves_data()
{
    QTest::addColumn<QByteArrayList>("speaks");
    QTest::addColumn<bool>("moving");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("pause"); // ms after each
    QTest::addColumn<QString>("status");
    QByteArrayList all = SPOKEN_EXTENSIONS;
    all.removeAll(EXT_TLS13.toByteArray()); // the scripted peer cannot upgrade
    const QByteArrayList older{EXT_VERIFY.toByteArray(), EXT_RECEIVER_CANCEL.toByteArray()};
    const QString lapsed = u"Failed: Receiver did not confirm the checksum"_s;
    // A report every tenth of the wait: twice the wait in all, or past the cap.
    QTest::newRow("progress moves") << all << true << 20 << 100 << u"Complete"_s;
    QTest::newRow("progress stands still") << all << false << 20 << 100 << lapsed;
    QTest::newRow("peer did not announce it") << older << true << 20 << 100 << lapsed;
    QTest::newRow("moves on past the cap") << all << true << 50 << 100 << lapsed;
}

// The sender's wait for the verdict starts again at each VERIFY_PROGRESS that moves on, from a
// peer that announced it: a read-back longer than one wait still ends in the verdict, within
// the cap that the file's size sets.
void tst_WrittenCheck::sender_waits_while_progress_moves()
{
    QFETCH(QByteArrayList, speaks);
    QFETCH(bool, moving);
    QFETCH(int, reports);
    QFETCH(int, pause);
    QFETCH(QString, status);
    // The cap is pinned: one wait, then a second for each 4 MiB.
    QCOMPARE(verdict_wait_cap(std::chrono::seconds(90), 1ull << 40),
             std::chrono::milliseconds(std::chrono::seconds(90 + (1 << 18))));
    LinkedSession w;
    QVERIFY(w.link());
    const auto wait = std::chrono::milliseconds(1000);
    SendTiming timing;
    timing.verdict_timeout = wait;
    timing.chunk_pause = timing.batch_pause = timing.end_pause = std::chrono::milliseconds(0);
    w.session->set_send_waits(timing);
    Hello hello;
    hello.extensions = speaks;
    QVERIFY(w.peer.send_packet(HELLO, encode_hello(hello)));
    QVERIFY(wait_until([&] { return bool(w.session->peer_announcement()); }));
    // 12 MiB: a cap of the wait and three seconds.
    const QByteArray content = random_bytes(12 * 1024 * 1024 + 3);
    const quint64 size = quint64(content.size());
    QVERIFY(
        w.session->send_file(write_file(w.downloads.filePath(u"s.bin"_s), content)).transfer_id);
    const auto start = w.peer.read_packet();
    QVERIFY(start && start->is(DataPacketType::FILE_START));
    const auto trailer =
        std::get<std::optional<FileStartTrailer>>(decode_file_start_trailer(start->payload));
    QVERIFY(trailer);
    QCOMPARE(trailer->has(FEATURE_VERIFY_PROGRESS), speaks.contains(EXT_VERIFY_PROGRESS));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_END, 30000));

    for (int step = 1; step <= reports; ++step) {
        const quint64 done = moving ? size * quint64(step) / quint64(reports) : 0;
        QVERIFY(w.peer.send_packet(PROGRESS, encode_verify_progress({1, done, size})));
        QTest::qWait(pause);
        if (moving && step == 10 && speaks.contains(EXT_VERIFY_PROGRESS)) {
            const QString shown = u"Verifying %1%"_s.arg(whole_percent(done, size));
            QVERIFY(wait_until([&] { return w.recorder->status(0) == shown; }));
        }
    }
    QVERIFY(w.peer.send_packet(VERDICT, encode_file_verdict({1, 0, Sha256::of(content)})));
    QVERIFY(w.wait_end(0, 30000));
    QCOMPARE(w.recorder->end(0), status);
}

QUILLMOOR_CORE_TEST_MAIN(tst_WrittenCheck)
#include "tst_written_check.moc"
