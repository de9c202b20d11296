// SHA-256 throughput of OpenSSL's EVP and of QCryptographicHash, fed the program's chunk size,
// as a share of one core at the pacing ceiling; then the resume set-up: hashing a file's
// prefix from a cold cache against plain reading of it; then the read-back of a whole received
// file that verify_written_file adds, from the disk (as the program does) and from a warm cache.
//
//   sha256_bench [--mib N] [--prefix-mib M] [--dir DIR]

#include <chrono>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "net/packet.h"
#include "transfer/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double PACING_CEILING = 10082461.0; // bytes per second
constexpr double MB = 1e6;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937_64 generator(12);
    for (qsizetype i = 0; i + 8 <= size; i += 8) {
        const quint64 word = generator();
        memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

template <class Update>
double rate(const QByteArray &chunk, quint64 total, Update &&update)
{
    const auto start = Clock::now();
    for (quint64 done = 0; done < total; done += quint64(chunk.size()))
        update(chunk);
    return double(total) / seconds_since(start);
}

void report_rate(const char *name, double bytes_per_second)
{
    std::printf("  %-28s %9.1f MB/s   %6.3f %% of one core at %.0f B/s\n", name,
                bytes_per_second / MB, 100.0 * PACING_CEILING / bytes_per_second, PACING_CEILING);
    std::fflush(stdout);
}

bool evict(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fdatasync(fd);
    const bool ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const QString &name, const QString &fallback) {
        const qsizetype at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    const quint64 total = option(QStringLiteral("--mib"), QStringLiteral("2048")).toULongLong()
                          << 20;
    const quint64 prefix =
        option(QStringLiteral("--prefix-mib"), QStringLiteral("1024")).toULongLong() << 20;
    const QString dir = option(QStringLiteral("--dir"), QDir::currentPath());

    const QByteArray chunk = random_bytes(CHUNK_SIZE);
    std::printf("== SHA-256 in %lld-byte chunks, %llu MiB each\n", qlonglong(CHUNK_SIZE),
                total >> 20);
    Sha256 openssl;
    const double openssl_rate = rate(chunk, total, [&](const QByteArray &c) { openssl.update(c); });
    report_rate("OpenSSL EVP", openssl_rate);
    QCryptographicHash qt(QCryptographicHash::Sha256);
    report_rate("QCryptographicHash",
                rate(chunk, total, [&](const QByteArray &c) { qt.addData(c); }));

    if (prefix == 0)
        return 0;
    const QString path = QDir(dir).filePath(QStringLiteral("sha256_bench.data"));
    std::printf("== resume set-up: a %llu MiB prefix in %s, cold cache\n", prefix >> 20,
                qPrintable(dir));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            std::printf("  cannot write %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray block = random_bytes(8 << 20);
        for (quint64 done = 0; done < prefix; done += quint64(block.size()))
            file.write(block);
    }
    const std::atomic<bool> cancel{false};
    if (!evict(path))
        std::printf("  (could not drop the file from the cache; figures are warm)\n");
    auto start = Clock::now();
    const PrefixRead plain = PrefixReader::read(
        path, prefix, [](QByteArrayView) {}, cancel);
    const double read_seconds = seconds_since(start);
    evict(path);
    Sha256 hash;
    start = Clock::now();
    const PrefixHash hashed = hash_file_prefix(path, prefix, hash, cancel);
    const double hash_seconds = seconds_since(start);

    // The read-back: the program drops the cached pages and reads from the disk; the warm
    // figure is the same read when the cache holds the file.
    const auto read_back = [&](PrefixReader::Cache cache) {
        Sha256 whole;
        const auto began = Clock::now();
        const PrefixRead read = PrefixReader::read(
            path, prefix, [&](QByteArrayView piece) { whole.update(piece); }, cancel, cache);
        (void)whole.digest_so_far();
        return read.status == PrefixRead::DONE ? seconds_since(began) : -1.0;
    };
    const double cold_seconds = read_back(PrefixReader::Cache::FROM_DISK);
    (void)read_back(PrefixReader::Cache::USE); // fills the cache
    const double warm_seconds = read_back(PrefixReader::Cache::USE);
    QFile::remove(path);
    if (plain.status != PrefixRead::DONE || hashed.read.status != PrefixRead::DONE) {
        std::printf("  read failed: %s\n", qPrintable(plain.error + hashed.read.error));
        return 1;
    }
    std::printf("  plain read    %7.3f s  %9.1f MB/s\n", read_seconds,
                double(prefix) / read_seconds / MB);
    std::printf("  prefix hash   %7.3f s  %9.1f MB/s\n", hash_seconds,
                double(prefix) / hash_seconds / MB);
    std::printf("  set-up / read time  %.3f\n", hash_seconds / read_seconds);
    // SHA-256 of one stream cannot be split, so set-up is bound by the slower of the two.
    const double floor = std::max(read_seconds, double(prefix) / openssl_rate);
    std::printf("  set-up / max(read, hash alone)  %.3f\n", hash_seconds / floor);
    std::printf("  4 GiB prefix, estimated set-up %.2f s\n",
                hash_seconds * double(4ull << 30) / double(prefix));
    std::printf("== read-back of a %llu MiB received file (verify_written_file)\n", prefix >> 20);
    std::printf("  from the disk %7.3f s  %9.1f MB/s\n", cold_seconds,
                double(prefix) / cold_seconds / MB);
    std::printf("  warm cache    %7.3f s  %9.1f MB/s\n", warm_seconds,
                double(prefix) / warm_seconds / MB);
    std::printf("  1 TB from the disk, estimated %.1f min\n",
                cold_seconds * 1e12 / double(prefix) / 60.0);
    return 0;
}
