#pragma once

#include <optional>

#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include "net/file_system.h"
#include "net/unique_fd.h"

struct MadeFolder;

// One new folder made in a download folder, and everything written beneath it. Every path is
// resolved from a descriptor on the top folder, with no "..", no link and no absolute path
// taken on the way, so nothing outside the top folder is ever made, opened or written: openat2
// with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel takes it, else openat with
// O_NOFOLLOW one name at a time from the held descriptor.
//
// Paths are lists of names relative to the top folder (UTF-8, as a folder manifest gives them).
// Each call refuses with EINVAL a name that is empty, ".", "..", or holds "/" or NUL, whatever
// was checked before. Calls return 0 or the errno value. One thread at a time.
class BeneathFolder
{
public:
    // openat2(dirfd, path, {flags, 0, resolve}): a descriptor, or -1 with errno set. A test hands
    // in one that refuses, as a seccomp filter (EPERM) or a kernel before 5.6 (ENOSYS) does.
    using Openat2 = int (*)(int dirfd, const char *path, quint64 flags, quint64 resolve);
    static int system_openat2(int dirfd, const char *path, quint64 flags, quint64 resolve);

    // Makes a new folder in `download_folder` under the first free name that the unique-name
    // rule gives for `name` (one plain name), open to its owner alone until finish_folder gives
    // it its mode.
    static MadeFolder create(const QString &download_folder, const QString &name,
                             Openat2 openat2 = system_openat2);
    // Holds an existing folder `name` in `download_folder`, to go on where a transfer was cut.
    // A link there is refused.
    static MadeFolder open(const QString &download_folder, const QString &name,
                           Openat2 openat2 = system_openat2);

    QString path() const { return _path; }
    QString name() const { return _name; }
    // False once openat2 was refused and each name is opened in turn.
    bool resolves_with_openat2() const { return !_openat2_refused; }

    // A new folder, open to its owner alone until finish_folder.
    int make_folder(const QByteArrayList &components);
    // A new file, open for writing and to its owner alone until finish_file: an existing entry
    // of that name, a link included, fails with EEXIST.
    NewFile create_file(const QByteArrayList &components);
    // An existing file, to read back or to write on: `flags` O_RDONLY or O_WRONLY, with O_APPEND
    // if wanted (never O_CREAT or O_TRUNC). A link fails with ELOOP.
    NewFile open_file(const QByteArrayList &components, int flags);

    // Gives the folder (the top folder when `components` is empty) its permission bits, less
    // set-user-ID, set-group-ID and sticky, and its modification time. Call it after the
    // folder's contents are all written, deepest first: writing into a folder moves its time.
    int finish_folder(const QByteArrayList &components, quint32 mode, qint64 mtime_ns);
    // The same for a file, on the descriptor it was written through, after the last write.
    static int finish_file(int fd, quint32 mode, qint64 mtime_ns);
    // Writes everything of the top folder's file system to disk (syncfs): one sync for a tree.
    int sync_all();

private:
    BeneathFolder(UniqueFd top, QString path, QString name, Openat2 openat2);
    // The entry at the first `count` components, opened with `flags` (O_CLOEXEC added).
    NewFile resolve(const QByteArrayList &components, qsizetype count, int flags);
    NewFile resolve_by_openat2(const QByteArray &path, int flags);
    NewFile resolve_by_steps(const QByteArrayList &components, qsizetype count, int flags);

    UniqueFd _top;
    QString _path;
    QString _name;
    Openat2 _openat2;
    bool _openat2_refused = false;
};

struct MadeFolder {
    std::optional<BeneathFolder> folder;
    QString error; // the system's description when folder is empty
};

// The bytes that an unprivileged writer may still put in `folder`'s file system; nothing when it
// cannot be told.
std::optional<quint64> free_space(const QString &folder);
// The longest name in bytes that `folder`'s file system takes (NAME_MAX); nothing when it cannot
// be told.
std::optional<qsizetype> longest_name(const QString &folder);

// Writes all of `bytes` to `fd`, going on after a short write: 0, or the errno value.
int write_fully(int fd, QByteArrayView bytes);
// Reads up to `size` bytes into `into`: how many came (0 at the end of the file), or minus the
// errno value.
qint64 read_some(int fd, char *into, qint64 size);
// Cuts the file open for writing at `fd` to `size` bytes: 0, or the errno value.
int truncate_file(int fd, quint64 size);
