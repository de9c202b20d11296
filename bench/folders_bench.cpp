// The folder manifest and the writing beneath a top folder, each alone: for a manifest of
// ENTRIES entries its bytes, the time to encode, decode and check it, and the memory it holds
// per entry; the sender's walk of such a tree on disk, its time and memory per entry; and the
// time to make a tree of FILES small files beneath a top folder. Prints figures; fails nothing.
//
//   ninja folders_bench && build/bench/folders_bench [--entries N] [--files N] [--folder PATH]
//                                                     [--only manifest|walk|create]

#include <cstdio>
#include <cstring>

#include <malloc.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "net/beneath_folder.h"
#include "net/tree_walk.h"
#include "transfer/folder_arrival.h"
#include "transfer/folder_manifest.h"

namespace {

// Bytes the allocator has handed out and not had back.
qint64 heap_in_use()
{
    return qint64(::mallinfo2().uordblks);
}

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// `entries` entries in folders of 1,000: folders "shoot-NNN" holding "IMG_NNNNNN.jpg", one name
// in ten in Cyrillic letters so that the check's normalisation has work to do.
FolderManifest photo_library(qsizetype entries)
{
    FolderManifest manifest;
    manifest.name = "Photos";
    manifest.mode = 0755;
    manifest.mtime_ns = 1'700'000'000'000'000'000;
    // Reserved in full so that the vector's growth does not leave spare capacity in the memory
    // figure.
    manifest.entries.reserve(size_t(entries));
    QByteArray folder;
    // Each pass adds one entry, so i is also the entry's index and `entries` counts folders too:
    // 100,000 gives 100 folders and 99,900 files, 999 to a folder.
    for (qsizetype i = 0; qsizetype(manifest.entries.size()) < entries; ++i) {
        if (i % 1000 == 0) {
            folder = "shoot-" + QByteArray::number(i / 1000).rightJustified(3, '0');
            manifest.entries.push_back(
                {{folder}, EntryKind::FOLDER, 0, 0755, manifest.mtime_ns + i});
            continue;
        }
        // Entry 12,345 becomes "IMG_012345.jpg" in "shoot-012", the folder set at entry 12,000.
        const QByteArray number = QByteArray::number(i).rightJustified(6, '0');
        const QByteArray name =
            (i % 10 == 0 ? QByteArray("Фото_") : QByteArray("IMG_")) + number + ".jpg";
        manifest.entries.push_back(
            {{folder, name}, EntryKind::FILE, 4096, 0644, manifest.mtime_ns + i});
    }
    return manifest;
}

// The highest resident size the process has had so far, which Linux gives in KiB. It never falls,
// so the difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Times encode, decode and check one after another on the same manifest. A failed decode ends the
// method; a refused check is printed and the figures still follow.
void manifest_figures(qsizetype entries)
{
    const qint64 before = heap_in_use();
    const FolderManifest built = photo_library(entries);
    const qint64 held = heap_in_use() - before;

    QElapsedTimer timer;
    timer.start();
    const QByteArray bytes = encode_manifest(built);
    const double encode_ms = ms(timer);

    const qint64 before_decode = heap_in_use();
    timer.restart();
    auto decoded = decode_manifest(bytes);
    const double decode_ms = ms(timer);
    // `built` and `bytes` are alive in both readings and cancel out, leaving what the decoded
    // manifest holds.
    const qint64 decoded_held = heap_in_use() - before_decode;
    if (!std::holds_alternative<FolderManifest>(decoded)) {
        std::printf("decode failed: %s\n", qPrintable(describe(std::get<ExtensionError>(decoded))));
        return;
    }
    const FolderManifest &manifest = std::get<FolderManifest>(decoded);

    // The check's own tables are gone once it returns, so a heap reading afterwards would miss
    // them; the peak can still show them.
    const long rss_before_check = peak_rss_kib();
    timer.restart();
    const auto problem = check_manifest(manifest, std::numeric_limits<quint64>::max());
    const double check_ms = ms(timer);
    const long check_peak = peak_rss_kib() - rss_before_check;
    if (problem)
        std::printf("check refused: %s\n", qPrintable(problem->text));

    const double n = double(manifest.entries.size());
    std::printf("manifest of %lld entries (%lld folders of up to 1,000 files)\n",
                qlonglong(manifest.entries.size()), qlonglong((entries + 999) / 1000));
    std::printf("  encoded: %lld bytes, %.1f bytes per entry\n", qlonglong(bytes.size()),
                double(bytes.size()) / n);
    // Milliseconds times 1000 are microseconds: 50 ms in all over 100,000 entries prints 0.50 us.
    std::printf("  encode %.1f ms, decode %.1f ms, check %.1f ms (%.2f us per entry in all)\n",
                encode_ms, decode_ms, check_ms, (encode_ms + decode_ms + check_ms) * 1000 / n);
    std::printf("  held in memory: decoded %.0f bytes per entry, built by the sender %.0f\n",
                double(decoded_held) / n, double(held) / n);
    std::printf("  the check's own tables at their peak: up to %.0f bytes per entry (peak RSS "
                "growth)\n",
                double(check_peak) * 1024 / n);
}

// Makes `entries` entries on disk (empty files in folders of 1,000) and walks them.
void walk_figures(const QString &base, qsizetype entries)
{
    // The folder lies beneath `base`, so the caller picks which file system is measured, and
    // QTemporaryDir deletes the tree when the method ends.
    QTemporaryDir scratch(base + QStringLiteral("/folders-bench-XXXXXX"));
    const QString root = scratch.filePath(QStringLiteral("Photos"));
    QDir().mkpath(root);
    const FolderManifest shape = photo_library(entries);
    // photo_library() puts a folder before its files, so each mkdir comes before the files that
    // need it.
    for (const ManifestEntry &entry : shape.entries) {
        const QString path = root + u'/' + display_path(entry.components);
        if (entry.kind == EntryKind::FOLDER)
            QDir().mkdir(path);
        else
            QFile(path).open(QIODevice::WriteOnly);
    }
    // The tree and `shape` are made before this reading, so only the walk is timed and counted.
    const qint64 before = heap_in_use();
    QElapsedTimer timer;
    timer.start();
    const TreeWalk walk = walk_tree(root);
    const double walk_ms = ms(timer);
    const qint64 held = heap_in_use() - before;
    // Divides by the entries the walk found, not by the number asked for.
    const double n = double(walk.manifest.entries.size());
    std::printf("walk of %lld entries on disk: %.1f ms (%.2f us per entry), %.0f bytes held per "
                "entry, %zu skipped%s%s\n",
                qlonglong(walk.manifest.entries.size()), walk_ms, walk_ms * 1000 / n,
                double(held) / n, walk.skipped.size(), walk.error.isEmpty() ? "" : ": ",
                qPrintable(walk.error));
}

// `files` files of 4 KiB in folders of 100, made, written and finished beneath a new top folder.
void create_figures(const QString &base, qsizetype files)
{
    QTemporaryDir scratch(base + QStringLiteral("/folders-bench-XXXXXX"));
    FolderManifest manifest;
    manifest.name = "Tree";
    manifest.mode = 0755;
    // Here `files` counts files alone and the folders come on top: 250 files make 3 folders and
    // 253 entries.
    for (qsizetype i = 0; i < files; ++i) {
        const QByteArray folder = "folder-" + QByteArray::number(i / 100);
        if (i % 100 == 0)
            manifest.entries.push_back({{folder}, EntryKind::FOLDER, 0, 0755, 1});
        manifest.entries.push_back(
            {{folder, "file-" + QByteArray::number(i) + ".bin"}, EntryKind::FILE, 4096, 0644, 2});
    }
    const QByteArray content(4096, 'x');
    // Two passes make the same tree, first with openat2 and then by steps, each in a downloads
    // folder of its own so that the second does not meet the first's files.
    for (const bool by_steps : {false, true}) {
        const QString downloads =
            scratch.filePath(by_steps ? QStringLiteral("by-steps") : QStringLiteral("openat2"));
        QDir().mkpath(downloads);
        // Answers as a kernel without openat2 does, with -1 and ENOSYS, so that the other way of
        // opening can be measured on a system that has the call.
        const BeneathFolder::Openat2 refuse = [](int, const char *, quint64, quint64) {
            errno = ENOSYS;
            return -1;
        };
        QElapsedTimer timer;
        timer.start();
        FolderArrival arrival = make_folders(manifest, downloads, *free_space(downloads),
                                             by_steps ? refuse : BeneathFolder::system_openat2);
        if (!arrival.top) {
            std::printf("make_folders failed: %s\n",
                        qPrintable(arrival.refused ? arrival.refused->text : arrival.error));
            return;
        }
        for (const ManifestEntry &entry : manifest.entries) {
            if (entry.kind != EntryKind::FILE)
                continue;
            const NewFile file = arrival.top->create_file(entry.components);
            // The write is tried only with a valid descriptor, and a short write counts as a
            // failure.
            if (!file.fd
                || ::write(file.fd.get(), content.constData(), size_t(content.size()))
                       != content.size()) {
                std::printf("create failed: %s\n", std::strerror(file.error));
                return;
            }
            // Given the mode and time only after the write, because writing changes a file's
            // modification time.
            BeneathFolder::finish_file(file.fd.get(), entry.mode, entry.mtime_ns);
        }
        // The folders come after the files, since making a file in a folder changes that folder's
        // modification time.
        finish_folders(*arrival.top, manifest);
        const double made_ms = ms(timer);
        // The sync is timed apart, as written data may until then be in memory only.
        timer.restart();
        arrival.top->sync_all();
        const double sync_ms = ms(timer);
        std::printf("%lld files of 4 KiB in %lld folders made beneath a top folder (%s): "
                    "%.0f ms, %.0f files/s; then one syncfs %.0f ms\n",
                    qlonglong(files), qlonglong((files + 99) / 100),
                    by_steps ? "openat by steps" : "openat2", made_ms,
                    double(files) * 1000 / made_ms, sync_ms);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qsizetype entries = 100'000;
    qsizetype files = 10'000;
    QString folder = QDir::tempPath();
    QString only;
    const QStringList args = app.arguments();
    // Options are read as pairs of name and value. An unknown name is skipped with its value, a
    // last name without a value is ignored, and a number that does not parse becomes 0.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--entries")
            entries = args[i + 1].toLongLong();
        else if (args[i] == u"--files")
            files = args[i + 1].toLongLong();
        else if (args[i] == u"--folder")
            folder = args[i + 1];
        else if (args[i] == u"--only")
            only = args[i + 1];
    }
    // Without --only all three parts run; a name that matches none of them runs nothing.
    if (only.isEmpty() || only == u"manifest")
        manifest_figures(entries);
    if (only.isEmpty() || only == u"walk")
        walk_figures(folder, entries);
    if (only.isEmpty() || only == u"create")
        create_figures(folder, files);
    return 0;
}
