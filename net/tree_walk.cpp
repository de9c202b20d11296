/*
 * Lists a folder tree into a manifest, one folder at a time: a folder is read to its end, its
 * entries are sorted, and only then are its subfolders opened and walked the same way. walk_tree
 * opens the top folder, records its name, mode and time, and hands the descriptor to a Walker,
 * which appends to the one TreeWalk at all levels. An entry that cannot be listed goes to the
 * skipped list and the walk goes on. Reaching the entry limit stops the walk at every level and
 * leaves the manifest without entries.
 */
#include "net/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "net/packet.h"
#include "net/socket_error.h"
#include "net/unique_fd.h"

namespace {

struct DirCloser {
    // unique_ptr calls this only for a non-null stream, so there is no test here.
    void operator()(DIR *dir) const { ::closedir(dir); }
};
// Owns an open folder stream and the descriptor under it: closedir closes both.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

qint64 mtime_of(const struct stat &info)
{
    // Widened before the multiplication, so the product is 64-bit: 2 s and 5 ns give
    // 2'000'000'005.
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

bool is_utf8(QByteArrayView name)
{
    // The first byte outside ASCII sends the whole name to the strict decoder; a pure ASCII name
    // is valid UTF-8 already.
    for (char c : name)
        if (uchar(c) >= 0x80)
            return decode_utf8_strict(name).has_value();
    return true;
}

class Walker
{
public:
    explicit Walker(TreeWalk &out)
        : _out(out)
    {}

    // Lists the folder on `fd` (taken over), whose path is `prefix`, then each folder in it.
    bool walk(UniqueFd fd, const QByteArrayList &prefix)
    {
        // fdopendir takes the descriptor only when it succeeds; on failure `fd` still owns it and
        // closes it on return.
        UniqueDir dir(::fdopendir(fd.get()));
        if (!dir) {
            skip(prefix, SkipReason::UNREADABLE, errno);
            return true;
        }
        (void)fd.release(); // the stream owns it now
        // Borrowed from the stream, so it stays usable through the recursion below, until `dir`
        // closes.
        const int at = ::dirfd(dir.get());
        std::vector<ManifestEntry> &entries = _out.manifest.entries;
        // Marks where this folder's own entries start; those before it belong to folders already
        // listed.
        const size_t first = entries.size();
        const size_t first_skipped = _out.skipped.size();
        int read_error = 0;
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared each round because add() may leave an old value there.
            errno = 0;
            const dirent *item = ::readdir(dir.get());
            if (!item) {
                read_error = errno;
                break;
            }
            const QByteArray name(item->d_name);
            if (name == "." || name == "..")
                continue;
            if (!add(at, prefix, name))
                return false;
        }
        const auto by_last_name = [](const auto &a, const auto &b) {
            return a.components.back() < b.components.back();
        };
        // Sorts this folder's part alone, and before any subfolder is walked, since the walks
        // follow this order.
        std::sort(entries.begin() + qsizetype(first), entries.end(), by_last_name);
        std::sort(_out.skipped.begin() + qsizetype(first_skipped), _out.skipped.end(),
                  by_last_name);
        // After the sort, which compares last names: the top folder's path has none.
        if (read_error != 0)
            skip(prefix, SkipReason::UNREADABLE, read_error);
        // Fixed before the recursion, which appends behind it. With entries 0 and 1 here, a
        // child's contents start at 2 and are left to the child's own call.
        const size_t last = entries.size();
        for (size_t i = first; i < last; ++i) {
            if (entries[i].kind != EntryKind::FOLDER)
                continue;
            // Copied, as the walk below grows the vector; the names themselves are shared.
            const QByteArrayList path = entries[i].components;
            // Looked up from the held descriptor, so renaming a parent folder does not matter. If
            // the name has become a link or a file since add() saw it, the open fails.
            const int child = ::openat(at, path.back().constData(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                // Listed, and so made empty on arrival; the summary says why it is empty.
                skip(path, SkipReason::UNREADABLE, errno);
                continue;
            }
            if (!walk(UniqueFd(child), path))
                return false;
        }
        return true;
    }

private:
    void skip(const QByteArrayList &path, SkipReason reason, int error = 0)
    {
        _out.skipped.push_back({path, reason, error});
    }

    // Returns false only at the entry limit; an entry that is skipped still returns true.
    bool add(int at, const QByteArrayList &prefix, const QByteArray &name)
    {
        QByteArrayList path = prefix;
        path.append(name);
        struct stat info;
        if (::fstatat(at, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            skip(path, SkipReason::UNREADABLE, errno);
            return true;
        }
        const mode_t type = info.st_mode & S_IFMT;
        // The type is tested before the name, so a link with a bad name is reported as a link. The
        // depth counts the entry itself: with a limit of 3, a/b/c is listed and whatever c holds
        // is skipped, which also bounds the recursion.
        if (type == S_IFLNK)
            skip(path, SkipReason::LINK);
        else if (type == S_IFCHR || type == S_IFBLK)
            skip(path, SkipReason::DEVICE);
        else if (type == S_IFSOCK)
            skip(path, SkipReason::SOCKET);
        else if (type == S_IFIFO)
            skip(path, SkipReason::FIFO);
        else if (type != S_IFREG && type != S_IFDIR)
            skip(path, SkipReason::UNREADABLE, EINVAL);
        else if (!is_utf8(name))
            skip(path, SkipReason::NOT_UTF8);
        else if (name.contains('\\'))
            skip(path, SkipReason::BACKSLASH);
        else if (path.size() > MAX_MANIFEST_DEPTH)
            skip(path, SkipReason::TOO_DEEP);
        else {
            // Read permission lists a folder's names, but looking at or opening what they name
            // needs search permission too.
            const bool folder = type == S_IFDIR;
            // Looked at now, so that what cannot be read is skipped with its reason here, not
            // failed in the middle of the send.
            if (::faccessat(at, name.constData(), folder ? R_OK | X_OK : R_OK,
                            AT_EACCESS | AT_SYMLINK_NOFOLLOW)
                != 0) {
                skip(path, SkipReason::UNREADABLE, errno);
                return true;
            }
            // Tested before the append, so exactly the maximum is accepted and one more fails.
            // Skipped entries do not count.
            if (_out.manifest.entries.size() == size_t(MAX_MANIFEST_ENTRIES)) {
                _out.error =
                    QStringLiteral("The folder has more than %1 entries").arg(MAX_MANIFEST_ENTRIES);
                return false;
            }
            _out.manifest.entries.push_back(
                {std::move(path), folder ? EntryKind::FOLDER : EntryKind::FILE,
                 folder ? 0 : quint64(info.st_size), quint32(info.st_mode & MANIFEST_MODE_BITS),
                 mtime_of(info)});
        }
        return true;
    }

    TreeWalk &_out;
};

} // namespace

QString describe(SkipReason reason)
{
    switch (reason) {
    case SkipReason::LINK:
        return QStringLiteral("a link, not followed");
    case SkipReason::DEVICE:
        return QStringLiteral("a device");
    case SkipReason::SOCKET:
        return QStringLiteral("a socket");
    case SkipReason::FIFO:
        return QStringLiteral("a named pipe");
    case SkipReason::UNREADABLE:
        return QStringLiteral("could not be read");
    case SkipReason::NOT_UTF8:
        return QStringLiteral("its name is not valid UTF-8");
    case SkipReason::BACKSLASH:
        return QStringLiteral("its name holds a “\\”");
    case SkipReason::TOO_DEEP:
        return QStringLiteral("more than %1 folders deep").arg(MAX_MANIFEST_DEPTH);
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("skipped");
}

TreeWalk walk_tree(const QString &folder)
{
    TreeWalk out;
    // Absolute first, so that "." or "photos/.." give the folder's own name.
    const QString cleaned = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    UniqueFd top(
        ::open(QFile::encodeName(cleaned).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    // fstat is not tried after a failed open, so it cannot replace that errno.
    if (!top || ::fstat(top.get(), &info) != 0) {
        out.error = system_error_text(errno);
        return out;
    }
    // cleanPath has dropped a trailing slash, which would have made this name empty; for the root
    // folder it is empty.
    out.manifest.name = QFile::encodeName(QFileInfo(cleaned).fileName());
    out.manifest.mode = quint32(info.st_mode & MANIFEST_MODE_BITS);
    out.manifest.mtime_ns = mtime_of(info);
    Walker walker(out);
    // The error is set by then; clearing keeps a partial list from passing for the whole folder.
    if (!walker.walk(std::move(top), {}))
        out.manifest.entries.clear();
    // The vector grew by doubling; what it kept beyond the entries goes back.
    out.manifest.entries.shrink_to_fit();
    out.skipped.shrink_to_fit();
    return out;
}
