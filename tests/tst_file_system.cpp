#include <cerrno>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QtTest>

#include "net/file_system.h"
#include "support/test_data.h"

// Writeback in step with a file being received: advice to the kernel that must never change a
// byte, and must drop from the cache only what lies far enough behind.
class tst_FileSystem : public QObject
{
    Q_OBJECT

private slots:
    void write_behind_keeps_every_byte_data();
    void write_behind_keeps_every_byte();
    void write_behind_drops_only_the_lagging_step_of_a_fast_file();
    void write_behind_reports_a_failed_call_data();
    void write_behind_reports_a_failed_call();
};

namespace {

constexpr qint64 STEP = WriteBehind::STEP;
constexpr qint64 LAG = WriteBehind::LAG;
using namespace std::chrono_literals;

// Pages of `fd` in [offset, offset + length) that are in the page cache.
qint64 resident_pages(int fd, qint64 offset, qint64 length)
{
    void *map = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, offset);
    if (map == MAP_FAILED)
        return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in_core(size_t((length + page - 1) / page));
    qint64 count = -1;
    if (::mincore(map, size_t(length), in_core.data()) == 0) {
        count = 0;
        for (unsigned char c : in_core)
            count += c & 1;
    }
    ::munmap(map, size_t(length));
    return count;
}

} // namespace

void tst_FileSystem::write_behind_keeps_every_byte_data()
{
    QTest::addColumn<qint64>("start");      // the file's size before (a resumed file)
    QTest::addColumn<qint64>("write_size"); // bytes per write
    QTest::addColumn<qint64>("total");      // bytes written in all
    QTest::newRow("chunks of 128 KiB over several steps")
        << qint64(0) << qint64(131072) << 5 * STEP + 12345;
    QTest::newRow("odd writes across step edges") << qint64(0) << qint64(100003) << 4 * STEP;
    QTest::newRow("writes of 1 MiB") << qint64(0) << qint64(1 << 20) << 4 * STEP + 1;
    QTest::newRow("resumed in the middle of a step")
        << 3 * STEP + 777 << qint64(131072) << 3 * STEP;
}

void tst_FileSystem::write_behind_keeps_every_byte()
{
    QFETCH(qint64, start);
    QFETCH(qint64, write_size);
    QFETCH(qint64, total);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("received.bin"));
    const QByteArray content = random_bytes(start + total);
    QVERIFY(!write_file(path, content.left(start)).isEmpty());

    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Every step fills fast, so that each is written back and dropped while the rest comes.
    WriteBehind behind;
    WriteBehind::Clock::time_point now{};
    qint64 end = start;
    while (end < start + total) {
        const qint64 n = qMin(write_size, start + total - end);
        QCOMPARE(::write(fd, content.constData() + end, size_t(n)), ssize_t(n));
        QCOMPARE(behind.written(fd, end, end + n, now += 1ms), 0);
        end += n;
    }
    QCOMPARE(::close(fd), 0);
    QVERIFY(read_file(path) == content);
}

void tst_FileSystem::write_behind_drops_only_the_lagging_step_of_a_fast_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    struct statfs info;
    QCOMPARE(::statfs(QFile::encodeName(dir.path()).constData(), &info), 0);
    if (info.f_type == TMPFS_MAGIC)
        QSKIP("the temporary folder is on tmpfs, whose pages never leave the cache");
    const QString path = dir.filePath(QStringLiteral("received.bin"));
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const qint64 steps = LAG + 2;
    const QByteArray content = random_bytes(steps * STEP);

    // All but the last step, one a second: a slow file is left alone.
    WriteBehind behind;
    WriteBehind::Clock::time_point now{};
    for (qint64 i = 0; i < steps - 1; ++i) {
        QCOMPARE(::write(fd, content.constData() + i * STEP, size_t(STEP)), ssize_t(STEP));
        QCOMPARE(behind.written(fd, i * STEP, (i + 1) * STEP, now += 1s), 0);
    }
    // On disk, so that dropping them could never fail for a page still being written.
    QCOMPARE(::fdatasync(fd), 0);
    const qint64 pages = resident_pages(fd, 0, STEP);
    QVERIFY(pages > 0);
    for (qint64 i = 0; i < steps - 1; ++i)
        QCOMPARE(resident_pages(fd, i * STEP, STEP), pages);

    // The last step comes fast: it drops the one LAG before it, no other.
    const qint64 end = (steps - 1) * STEP;
    QCOMPARE(::write(fd, content.constData() + end, size_t(STEP)), ssize_t(STEP));
    QCOMPARE(behind.written(fd, end, end + STEP, now + WriteBehind::FAST_STEP - 1ms), 0);
    const qint64 dropped = steps - 1 - LAG;
    for (qint64 i = 0; i < steps; ++i) {
        const qint64 resident = resident_pages(fd, i * STEP, STEP);
        if (i == dropped)
            QVERIFY2(
                resident < pages / 4,
                qPrintable(
                    QStringLiteral("step %1: %2 of %3 pages").arg(i).arg(resident).arg(pages)));
        else
            QCOMPARE(resident, pages);
    }
    QCOMPARE(::close(fd), 0);
    QVERIFY(read_file(path) == content);
}

void tst_FileSystem::write_behind_reports_a_failed_call_data()
{
    QTest::addColumn<bool>("pipe"); // else a descriptor that is closed
    QTest::addColumn<qint64>("end_before");
    QTest::addColumn<qint64>("end_after");
    QTest::addColumn<int>("gap_ms"); // since the step before was filled
    QTest::addColumn<int>("error");
    QTest::newRow("pipe, a step filled fast") << true << STEP - 1 << STEP << 10 << ESPIPE;
    QTest::newRow("closed, a step filled fast")
        << false << 3 * STEP - 1 << 3 * STEP + 1 << 10 << EBADF;
    // Nothing is asked of the kernel, so even a bad descriptor does no harm.
    QTest::newRow("closed, a step filled slowly")
        << false << 3 * STEP - 1 << 3 * STEP << int(WriteBehind::FAST_STEP.count()) << 0;
    QTest::newRow("closed, within a step") << false << STEP + 1 << 2 * STEP - 1 << 10 << 0;
}

void tst_FileSystem::write_behind_reports_a_failed_call()
{
    QFETCH(bool, pipe);
    QFETCH(qint64, end_before);
    QFETCH(qint64, end_after);
    QFETCH(int, gap_ms);
    QFETCH(int, error);
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    if (!pipe) {
        ::close(fds[1]);
        fds[1] = fds[0];
        ::close(fds[0]);
    }
    // A step filled first, whose time the next one is measured against; its own rate is not
    // known, so it asks nothing of the kernel.
    WriteBehind behind;
    const WriteBehind::Clock::time_point then{};
    QCOMPARE(behind.written(fds[1], 0, STEP, then), 0);
    QCOMPARE(
        behind.written(fds[1], end_before, end_after, then + std::chrono::milliseconds(gap_ms)),
        error);
    if (pipe) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

QTEST_APPLESS_MAIN(tst_FileSystem)
#include "tst_file_system.moc"
