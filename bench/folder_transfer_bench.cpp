// A folder between two sessions over loopback, side by side with `tar c | socat` → `socat |
// tar x` moving the same tree: FILES files of SIZE bytes in folders of 100, the time, files per
// second and MB/s of each, and the receiving session's peak memory per entry. The sessions run
// without the pacing, as between two copies at full speed; --paced gives them the program's
// pacing instead. Prints figures; fails nothing. Best in a Release build.
//
//   ninja folder_transfer_bench && build/bench/folder_transfer_bench [--files N] [--size BYTES]
//                                                                     [--paced]

#include <cstdio>
#include <cstring>

#include <malloc.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include "connection/identity.h"
#include "connection/session.h"

namespace {

qint64 heap_in_use()
{
    return qint64(::mallinfo2().uordblks);
}

void make_tree(const QString &root, int files, qsizetype size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/folder-%1").arg(i / 100, 3, 10, QChar(u'0'));
        if (i % 100 == 0)
            QDir().mkpath(folder);
        for (qsizetype at = 0; at + 4 <= size; at += 4)
            *reinterpret_cast<quint32 *>(content.data() + at) =
                QRandomGenerator::global()->generate();
        QFile file(folder + QStringLiteral("/file-%1.bin").arg(i, 6, 10, QChar(u'0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != size)
            std::fprintf(stderr, "could not write %s\n", qPrintable(file.fileName()));
    }
}

// Runs until `done` or the budget is spent.
bool spin(const std::function<bool()> &done, int budget_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > budget_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct Side {
    explicit Side(const QTemporaryDir &home, const char *name)
        : settings(home.filePath(QString::fromLatin1(name) + QStringLiteral(".ini")),
                   QSettings::IniFormat)
        , session(settings, IdentityKey::generate(),
                  home.filePath(QString::fromLatin1(name) + QStringLiteral("-partials.json")))
    {}
    QSettings settings;
    Session session;
};

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int files = 10'000;
    qsizetype size = 4096;
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--files") && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            size = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--paced"))
            paced = true;
    }
    QTemporaryDir source;
    QTemporaryDir home;
    QTemporaryDir into;
    QTemporaryDir tar_into;
    const QString root = source.filePath(QStringLiteral("Tree"));
    make_tree(root, files, size);
    const double megabytes = double(files) * double(size) / 1e6;
    std::printf("tree: %d files of %lld bytes in %d folders (%.1f MB)\n", files,
                static_cast<long long>(size), (files + 99) / 100, megabytes);

    // tar through socat over loopback, as a program that only copies bytes does it.
    const QString port = QString::number(20000 + QCoreApplication::applicationPid() % 20000);
    QProcess tar_receiver;
    tar_receiver.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("socat -u TCP-LISTEN:%1,reuseaddr - | tar x -C '%2'")
                                   .arg(port, tar_into.path())});
    tar_receiver.waitForStarted();
    QThread::msleep(300); // socat's listen, before the sender connects; not a measurement
    QElapsedTimer tar_timer;
    tar_timer.start();
    QProcess tar_sender;
    tar_sender.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("tar c -C '%1' Tree | socat -u - TCP:127.0.0.1:%2")
                                   .arg(source.path(), port)});
    tar_sender.waitForFinished(600'000);
    tar_receiver.waitForFinished(600'000);
    const double tar_s = seconds(tar_timer);
    std::printf("tar | socat:  %.2f s, %.0f files/s, %.1f MB/s\n", tar_s, files / tar_s,
                megabytes / tar_s);

    Side a(home, "sender");
    Side b(home, "receiver");
    b.session.set_download_directory(into.path());
    if (!a.session.start_server(0) || !spin([&] { return a.session.listening_port() != 0; }, 5000))
        return 1;
    b.session.connect_to_peer(QStringLiteral("127.0.0.1"), a.session.listening_port());
    if (!spin([&] { return a.session.peer_takes_folders() && b.session.peer_takes_folders(); },
              5000))
        return 1;
    if (!paced) {
        SendTiming full;
        full.chunk_pause = full.batch_pause = full.end_pause = std::chrono::milliseconds(0);
        a.session.set_send_waits(full);
    }
    bool ended = false;
    bool success = false;
    QObject::connect(&b.session, &Session::transfer_ended, &app,
                     [&](TransferId, bool ok, const QString &) {
                         ended = true;
                         success = ok;
                     });
    const qint64 heap_before = heap_in_use();
    qint64 heap_peak = heap_before;
    QElapsedTimer timer;
    timer.start();
    if (!a.session.send_folder(root).transfer_id)
        return 1;
    spin(
        [&] {
            heap_peak = std::max(heap_peak, heap_in_use());
            return ended;
        },
        3'600'000);
    const double folder_s = seconds(timer);
    std::printf("quillmoor %s: %.2f s, %.0f files/s, %.1f MB/s, %s; %.2f of tar's files/s\n",
                paced ? "paced" : "full speed", folder_s, files / folder_s, megabytes / folder_s,
                success ? "complete" : "NOT complete", tar_s / folder_s);
    std::printf("heap held by both sessions at the peak: %.0f bytes per entry\n",
                double(heap_peak - heap_before) / double(files + (files + 99) / 100));
    a.session.close();
    b.session.close();
    return success ? 0 : 1;
}
