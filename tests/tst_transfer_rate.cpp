#include <cmath>

#include <QtTest>

#include "transfer/file_transfer_manager.h"

#include "net/packet.h"
#include "transfer/transfer_rate.h"

using namespace std::chrono_literals;
using Clock = RateMeter::Clock;

namespace {

// The program's pacing: 10 ms after each chunk, 150 ms more after every 50th, chunks taking
// no time: 10,082,461 bytes a second over a whole batch.
constexpr double PACED_CEILING = 50.0 * CHUNK_SIZE / 0.65;

// Bytes sent by `t` seconds into a paced send.
quint64 paced_bytes(double t)
{
    const double batch = 0.65;
    const qint64 batches = qint64(t / batch);
    const double into = t - double(batches) * batch;
    const qint64 chunks = std::min<qint64>(50, qint64(into / 0.01) + 1);
    return quint64(batches * 50 + chunks) * quint64(CHUNK_SIZE);
}

} // namespace

class tst_TransferRate : public QObject
{
    Q_OBJECT

private slots:
    void paced_send_is_steady_data();
    void paced_send_is_steady();
    void full_speed_is_steady_data();
    void full_speed_is_steady();
    void stalled_transfer_slows_down();
    void no_rate_before_the_count_moves();
    void rate_text_data();
    void rate_text();
    void duration_text_data();
    void duration_text();
};

void tst_TransferRate::paced_send_is_steady_data()
{
    QTest::addColumn<quint64>("step");
    QTest::addColumn<int>("tick_ms");
    // A receiver's count moves with every chunk; a sender reports once per percent.
    QTest::newRow("every chunk, 4 Hz") << quint64(1) << 250;
    QTest::newRow("every chunk, 3 Hz") << quint64(1) << 333;
    QTest::newRow("1 % of 200 MB") << quint64(2'000'000) << 250;
    QTest::newRow("1 % of 4 GB") << quint64(40'000'000) << 250;
}

void tst_TransferRate::paced_send_is_steady()
{
    QFETCH(quint64, step);
    QFETCH(int, tick_ms);
    const quint64 total = 2'000'000'000;
    RateMeter meter;
    const Clock::time_point start{};
    double lowest = 1e12;
    double highest = 0;
    for (int tick = 0; tick * tick_ms <= 60'000; ++tick) {
        const double t = tick * tick_ms / 1000.0;
        const quint64 done = paced_bytes(t) / step * step;
        meter.add(start + std::chrono::milliseconds(tick * tick_ms), done);
        if (t < 12)
            continue;
        const std::optional<double> rate = meter.bytes_per_second();
        QVERIFY(rate);
        lowest = std::min(lowest, *rate);
        highest = std::max(highest, *rate);
        const std::optional<std::chrono::seconds> left = meter.time_left(total);
        QVERIFY(left);
        const double expected_left = double(total - done) / PACED_CEILING;
        QVERIFY2(std::abs(double(left->count()) - expected_left) <= 0.05 * expected_left + 1,
                 qPrintable(QStringLiteral("%1 s left, %2 expected at %3 s")
                                .arg(left->count())
                                .arg(expected_left)
                                .arg(t)));
    }
    QVERIFY2(lowest >= 0.96 * PACED_CEILING && highest <= 1.04 * PACED_CEILING,
             qPrintable(QStringLiteral("%1 to %2").arg(lowest).arg(highest)));
}

void tst_TransferRate::full_speed_is_steady_data()
{
    QTest::addColumn<quint64>("total");
    QTest::addColumn<quint64>("step");
    constexpr quint64 GIB = quint64(1) << 30;
    // At 1 GB/s a receiver's count moves 8,000 times a second; a sender's once per percent, or
    // at the latest after PROGRESS_BYTES, where a percent of a big file would take seconds.
    const auto sender_step = [](quint64 total) {
        return std::min(total / 100, FileTransferManager::PROGRESS_BYTES);
    };
    QTest::newRow("receiver, every chunk") << 64 * GIB << quint64(CHUNK_SIZE);
    QTest::newRow("sender, 1 GiB") << GIB << sender_step(GIB);
    QTest::newRow("sender, 64 GiB") << 64 * GIB << sender_step(64 * GIB);
    QTest::newRow("sender, 1 TiB") << 1024 * GIB << sender_step(1024 * GIB);
}

// Read at the window's ticks, the rate and time left of a transfer at 1 GB/s stay within a few
// percent from its first second on, however coarse the count it reads.
void tst_TransferRate::full_speed_is_steady()
{
    QFETCH(quint64, total);
    QFETCH(quint64, step);
    constexpr double RATE = 1e9;
    const int tick_ms = 250;
    RateMeter meter;
    const Clock::time_point start{};
    const double end = std::min(60.0, double(total) / RATE);
    // Four ticks even out the steps the count moves in; a count that moves less often needs
    // two moves.
    const double settled = std::min(end * 0.9, std::max(1.0, 2.0 * double(step) / RATE));
    int checked = 0;
    for (int tick = 0; tick * tick_ms / 1000.0 < end; ++tick) {
        const double t = tick * tick_ms / 1000.0;
        const quint64 done = quint64(t * RATE) / step * step;
        meter.add(start + std::chrono::milliseconds(tick * tick_ms), done);
        if (t < settled)
            continue;
        const std::optional<double> rate = meter.bytes_per_second();
        QVERIFY(rate);
        QVERIFY2(*rate >= 0.95 * RATE && *rate <= 1.05 * RATE,
                 qPrintable(QStringLiteral("%1 B/s at %2 s").arg(*rate).arg(t)));
        const std::optional<std::chrono::seconds> left = meter.time_left(total);
        QVERIFY(left);
        const double expected_left = double(total) / RATE - t;
        QVERIFY2(std::abs(double(left->count()) - expected_left) <= 0.05 * expected_left + 1,
                 qPrintable(QStringLiteral("%1 s left, %2 expected at %3 s")
                                .arg(left->count())
                                .arg(expected_left)
                                .arg(t)));
        ++checked;
    }
    QVERIFY(checked > 0);
}

void tst_TransferRate::stalled_transfer_slows_down()
{
    RateMeter meter;
    const Clock::time_point start{};
    for (int tick = 0; tick <= 40; ++tick)
        meter.add(start + tick * 250ms, quint64(tick) * 250'000);
    QCOMPARE(qRound(*meter.bytes_per_second()), 1'000'000);
    // The count stops: one tick later nothing shows yet, ten seconds later the rate has fallen.
    meter.add(start + 10'250ms, 10'000'000);
    QCOMPARE(qRound(*meter.bytes_per_second()), 1'000'000);
    meter.add(start + 20s, 10'000'000);
    QVERIFY(*meter.bytes_per_second() < 400'000);
    QVERIFY(meter.time_left(20'000'000)->count() > 25);
}

void tst_TransferRate::no_rate_before_the_count_moves()
{
    RateMeter meter;
    QVERIFY(!meter.bytes_per_second());
    meter.add(Clock::time_point{}, 0);
    meter.add(Clock::time_point{} + 1s, 0);
    QVERIFY(!meter.bytes_per_second());
    QVERIFY(!meter.time_left(100));
    meter.add(Clock::time_point{} + 2s, 100);
    QCOMPARE(*meter.bytes_per_second(), 50.0);
    QCOMPARE(meter.time_left(100)->count(), 0);
}

void tst_TransferRate::rate_text_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("pacing ceiling") << PACED_CEILING << QStringLiteral("9.6 MB/s");
    QTest::newRow("bytes") << 12.0 << QStringLiteral("12.0 B/s");
    QTest::newRow("hundreds of KB") << 512.0 * 1024 << QStringLiteral("512 KB/s");
    QTest::newRow("just below 1 KB") << 1023.9 << QStringLiteral("1024 B/s");
    QTest::newRow("gigabytes") << 1.5 * 1024 * 1024 * 1024 << QStringLiteral("1.5 GB/s");
}

void tst_TransferRate::rate_text()
{
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(format_rate(rate), text);
}

void tst_TransferRate::duration_text_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("0 s");
    QTest::newRow("seconds") << qint64(59) << QStringLiteral("59 s");
    QTest::newRow("minutes") << qint64(250) << QStringLiteral("4 min 10 s");
    QTest::newRow("hours") << qint64(4980) << QStringLiteral("1 h 23 min");
}

void tst_TransferRate::duration_text()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(format_duration(std::chrono::seconds(seconds)), text);
}

QTEST_APPLESS_MAIN(tst_TransferRate)
#include "tst_transfer_rate.moc"
