#include <QLabel>
#include <QStatusBar>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/status_rate.h"
#include "support/widgets.h"

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

QString status_bar_text(Quillmoor &window)
{
    QStringList texts;
    // The link's encryption has a label of its own there, which these tests are not about.
    for (auto *label : window.statusBar()->findChildren<QLabel *>())
        if (!label->text().isEmpty() && label->objectName() != u"link_status_label")
            texts << label->text();
    return texts.join(u'|');
}

} // namespace

class tst_StatusRate : public QObject
{
    Q_OBJECT

private slots:
    void average_data();
    void average();
    void receive_shows_rate_and_time_left();
    void average_leaves_out_the_wait_before_the_first_byte();
    void send_shows_rate_at_the_pacing();
    void lost_link_ends_the_rate();
    void stalled_link_is_shown_until_it_moves();
    void stalled_receive_is_shown_until_bytes_come();
};

void tst_StatusRate::average_data()
{
    QTest::addColumn<quint64>("bytes_done");
    QTest::addColumn<quint64>("already_there");
    QTest::addColumn<qint64>("took_ms");
    QTest::addColumn<QString>("text");
    const quint64 MB = 1024 * 1024;
    QTest::newRow("over ten seconds")
        << 10 * MB << quint64(0) << qint64(10'000) << u"Average 1.0 MB/s over 10 s"_s;
    QTest::newRow("minutes") << 167 * 9 * MB << quint64(0) << qint64(167'000)
                             << u"Average 9.0 MB/s over 2 min 47 s"_s;
    QTest::newRow("under a second")
        << 2 * MB << quint64(0) << qint64(400) << u"Average 5.0 MB/s over 0.4 s"_s;
    QTest::newRow("a second and a half")
        << 3 * MB << quint64(0) << qint64(1'500) << u"Average 2.0 MB/s over 1.5 s"_s;
    QTest::newRow("too short to tell a rate")
        << 1 * MB << quint64(0) << qint64(40) << u"Took under 0.1 s"_s;
    // Only what moved after the resume counts, not the part already there.
    QTest::newRow("resumed") << 2000 * MB << 1000 * MB << qint64(100'000)
                             << u"Average 10.0 MB/s over 1 min 40 s"_s;
    QTest::newRow("resumed with nothing left")
        << 5 * MB << 5 * MB << qint64(2'000) << u"Took 2.0 s"_s;
    QTest::newRow("nothing moved") << quint64(0) << quint64(0) << qint64(12'000) << u"Took 12 s"_s;
    QTest::newRow("fewer than were there") << 1 * MB << 2 * MB << qint64(3'000) << u"Took 3.0 s"_s;
}

void tst_StatusRate::average()
{
    QFETCH(quint64, bytes_done);
    QFETCH(quint64, already_there);
    QFETCH(qint64, took_ms);
    QFETCH(QString, text);
    QCOMPARE(average_text(bytes_done, already_there, std::chrono::milliseconds(took_ms)), text);
}

// One chunk every 125 ms of a clock the test moves: 1 MB/s.
void tst_StatusRate::receive_shows_rate_and_time_left()
{
    LinkedWindow w;
    QVERIFY(w.link());
    auto now = std::make_shared<TransferRates::Clock::time_point>();
    w.window->rates().clock = [now] { return *now; };
    const qsizetype chunks = 80;
    QVERIFY(w.peer.send_raw(file_start_bytes(quint64(chunks * CHUNK_SIZE), "big.iso")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.barrier());
    QCOMPARE(status_bar_text(*w.window), QStringLiteral("big.iso: measuring speed…"));
    for (qsizetype i = 1; i <= chunks / 2; ++i) {
        *now += 125ms;
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(CHUNK_SIZE)));
        QVERIFY(w.barrier());
        w.window->rates().tick();
    }
    QCOMPARE(status_bar_text(*w.window), QStringLiteral("big.iso: 1.0 MB/s, 5 s left"));
    QCOMPARE(w.window->rates().tooltip(0), QStringLiteral("1.0 MB/s, 5 s left"));

    // The rest at once, five seconds later: the finished row keeps its average and duration.
    *now += 5s;
    for (qsizetype i = 0; i < chunks / 2; ++i)
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(w.window->rates().tooltip(0), QStringLiteral("Average 1.0 MB/s over 10 s"));
    QCOMPARE(status_bar_text(*w.window),
             QStringLiteral("big.iso: done. Average 1.0 MB/s over 10 s"));
}

// A row that waits (for an OK, an acknowledgement) before its first byte: the wait is not
// time the bytes moved in.
void tst_StatusRate::average_leaves_out_the_wait_before_the_first_byte()
{
    LinkedWindow w;
    QVERIFY(w.link());
    auto now = std::make_shared<TransferRates::Clock::time_point>();
    w.window->rates().clock = [now] { return *now; };
    QVERIFY(w.peer.send_raw(file_start_bytes(quint64(8 * CHUNK_SIZE), "late.bin")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.barrier());
    for (int i = 0; i < 4; ++i) {
        *now += 10s;
        w.window->rates().tick();
    }
    for (int i = 0; i < 8; ++i) {
        *now += 500ms;
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(CHUNK_SIZE)));
        QVERIFY(w.barrier());
        w.window->rates().tick();
    }
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(w.window->rates().tooltip(0), u"Average 256 KB/s over 4.0 s"_s);
}

// The program's own pacing and the real clock: what is shown lies near the pacing's ceiling.
void tst_StatusRate::send_shows_rate_at_the_pacing()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const qsizetype size = 600 * CHUNK_SIZE; // about 8 s at the ceiling
    w.window->choose_file(
        write_file(w.downloads.filePath(QStringLiteral("paced.bin")), random_bytes(size)));
    w.window->send_file();
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    qsizetype received = 0;
    QString shown;
    while (auto packet = w.peer.read_packet()) {
        if (!packet->is(DataPacketType::FILE_CHUNK))
            break;
        received += packet->payload.size();
        // Once the window has filled, after more than 5 s of sending.
        if (received == 520 * CHUNK_SIZE)
            shown = status_bar_text(*w.window);
    }
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^paced\\.bin: ([0-9.]+) MB/s, \\d+ s left$"))
            .match(shown);
    QVERIFY2(match.hasMatch(), qPrintable(shown));
    const double rate = match.captured(1).toDouble() * 1024 * 1024;
    QVERIFY2(rate > 0.9 * 10'082'461 && rate < 1.1 * 10'082'461, qPrintable(shown));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(w.window->rates().tooltip(0).startsWith(QStringLiteral("Average ")));
}

void tst_StatusRate::lost_link_ends_the_rate()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_raw(file_start_bytes(10 * CHUNK_SIZE, "cut.bin")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(CHUNK_SIZE)));
    QVERIFY(w.barrier());
    QVERIFY(status_bar_text(*w.window).startsWith(QStringLiteral("cut.bin: ")));
    w.peer.close();
    QVERIFY(wait_until([&] { return !w.window->session().linked(); }));
    // The row stays as it was, but nothing is in flight any more.
    QVERIFY(wait_until([&] { return status_bar_text(*w.window).isEmpty(); }));
    QVERIFY(w.window->rates().tooltip(0).startsWith(QStringLiteral("Average ")));
}

// A peer that stops reading: once the link has moved nothing for the stall's wait, the rate and
// the time left give way to "stalled"; once the peer reads again, a rate comes back and the
// send goes on to its end.
void tst_StatusRate::stalled_link_is_shown_until_it_moves()
{
    LinkedWindow w;
    QVERIFY(w.link());
    SendTiming waits = w.window->session().send_waits();
    waits.chunk_pause = 0ms;
    waits.batch_pause = 0ms;
    w.window->session().set_send_waits(waits);
    w.window->rates().stall_after = 500ms;
    const qsizetype chunks = 300; // far more than the buffers of both ends hold
    w.window->choose_file(write_file(w.downloads.filePath(QStringLiteral("held.bin")),
                                     random_bytes(chunks * CHUNK_SIZE)));
    w.window->send_file();
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const QRegularExpression stalled(
        QStringLiteral("^held\\.bin: stalled, nothing moved for \\d+ s$"));
    QVERIFY(wait_until([&] { return stalled.match(status_bar_text(*w.window)).hasMatch(); }));
    QVERIFY(w.window->rates().tooltip(0).startsWith(u"stalled, nothing moved for "));

    // A few chunks read: the link moves again, and the next tick shows a rate.
    qsizetype received = 0;
    for (; received < 20; ++received) {
        const auto packet = w.peer.read_packet();
        QVERIFY(packet && packet->is(DataPacketType::FILE_CHUNK));
    }
    const QRegularExpression moving(QStringLiteral("^held\\.bin: [0-9.]+ [KMG]?B/s"));
    QVERIFY(wait_until([&] { return moving.match(status_bar_text(*w.window)).hasMatch(); }));
    while (auto packet = w.peer.read_packet()) {
        if (!packet->is(DataPacketType::FILE_CHUNK))
            break;
        ++received;
    }
    QCOMPARE(received, chunks);
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
}

// The sender stops in mid-file: the receiver's rate gives way to "stalled", and comes back with
// the next bytes.
void tst_StatusRate::stalled_receive_is_shown_until_bytes_come()
{
    LinkedWindow w;
    QVERIFY(w.link());
    w.window->rates().stall_after = 500ms;
    const qsizetype chunks = 40;
    QVERIFY(w.peer.send_raw(file_start_bytes(quint64(chunks * CHUNK_SIZE), "slow.iso")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    const auto send_chunks = [&](qsizetype count) {
        for (qsizetype i = 0; i < count; ++i)
            if (!w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(CHUNK_SIZE)))
                return false;
        return w.barrier();
    };
    const QRegularExpression moving(QStringLiteral("^slow\\.iso: [0-9.]+ [KMG]?B/s"));
    QVERIFY(send_chunks(20));
    QVERIFY(wait_until([&] { return moving.match(status_bar_text(*w.window)).hasMatch(); }));
    QVERIFY(wait_until([&] {
        return status_bar_text(*w.window).startsWith(u"slow.iso: stalled, nothing moved for ");
    }));
    QVERIFY(send_chunks(10));
    QVERIFY(wait_until([&] { return moving.match(status_bar_text(*w.window)).hasMatch(); }));
    QVERIFY(send_chunks(10));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
}

QUILLMOOR_TEST_MAIN(tst_StatusRate)
#include "tst_status_rate.moc"
