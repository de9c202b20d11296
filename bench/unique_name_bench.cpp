// The unique-name search over a run of files of one name, as the window makes them: each file
// takes the next free name, with the hint of the last one made (as a run of FILE_STARTs of one
// name does) and, to compare, without it. Prints figures; fails nothing.
//
//   ninja unique_name_bench && build/bench/unique_name_bench [FILES]

#include <cstdio>

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "transfer/file_names.h"

namespace {

int tests = 0;

bool counting_exists(const QString &path)
{
    ++tests;
    return entry_exists(path);
}

void run(const char *label, bool hinted, int files)
{
    QTemporaryDir folder;
    quint64 next = 1;
    tests = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < files; ++i) {
        const CreatedFile created = create_unique_file(folder.path(), QStringLiteral("run.bin"),
                                                       counting_exists, hinted ? next : 1);
        if (!created.fd) {
            std::printf("%s: %s\n", label, qPrintable(created.error));
            return;
        }
        next = created.counter + 1;
    }
    const qint64 ns = timer.nsecsElapsed();
    std::printf("%-14s %d files of one name: %.0f ms in all, %.1f us and %.1f existence tests "
                "a file\n",
                label, files, double(ns) / 1e6, double(ns) / files / 1000, double(tests) / files);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 3000;
    run("with the hint", true, files);
    run("without it", false, files);
    return 0;
}
