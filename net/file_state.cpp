/*
 * Reads a file's identity, size and modification time through one conversion, and writes files in
 * ways that survive a crash or a changed directory entry. Replacement goes through a staging file;
 * reopening checks the opened file against a known identity and length before cutting it. An empty
 * optional means failure from the reading functions but success from the writing and syncing ones.
 */
#include "net/file_state.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "net/socket_error.h"

namespace {

FileState state_of(const struct stat &info)
{
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    return {{quint64(info.st_dev), quint64(info.st_ino)},
            quint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec)};
}

std::optional<QString> write_all(int fd, QByteArrayView data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes sets no errno, so it is reported as a full disk instead of
        // being retried forever.
        if (written <= 0)
            return system_error_text(written < 0 ? errno : ENOSPC);
        // A write may be short: if 4096 of 10000 bytes are taken, the next round offers the
        // remaining 5904.
        done += qsizetype(written);
    }
    return std::nullopt;
}

} // namespace

std::optional<FileState> state_of_regular_entry(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return state_of(info);
}

std::optional<FileState> state_of_descriptor(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return state_of(info);
}

std::optional<qint64> modification_time_ns(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return state_of(info).mtime_ns;
}

std::optional<QString> sync_data(int fd)
{
    // fdatasync flushes the bytes and the size needed to read them back, but may leave the
    // timestamps for later.
    if (::fdatasync(fd) != 0 && errno != EINVAL)
        return system_error_text(errno);
    return std::nullopt;
}

std::optional<QString> replace_file_privately(const QString &path, QByteArrayView data)
{
    const QByteArray target = QFile::encodeName(path);
    // The staging file shares the target's folder because rename is atomic only within one file
    // system.
    const QByteArray staging = target + ".new";
    // A stale staging file of an earlier crash is simply replaced; never followed if a link.
    ::unlink(staging.constData());
    UniqueFd fd(
        ::open(staging.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return system_error_text(errno);
    std::optional<QString> error = write_all(fd.get(), data);
    // The sync must precede the rename, or a crash could leave the target's name on a file whose
    // bytes never reached the disk. Once a step fails, the later ones are skipped and the first
    // error is kept.
    if (!error && ::fsync(fd.get()) != 0 && errno != EINVAL)
        error = system_error_text(errno);
    fd.reset();
    if (!error && ::rename(staging.constData(), target.constData()) != 0)
        error = system_error_text(errno);
    if (error)
        ::unlink(staging.constData());
    return error;
}

ReopenedFile reopen_for_append(const QString &folder, const QString &name,
                               const FileIdentity &identity, quint64 length)
{
    // One plain name below the folder's own descriptor: no path, and no link, can lead out.
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/'))
        return {{}, QStringLiteral("Not a plain file name")};
    const UniqueFd directory(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return {{}, system_error_text(errno)};
    UniqueFd fd(::openat(directory.get(), QFile::encodeName(name).constData(),
                         O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return {{}, system_error_text(errno)};
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return {{}, system_error_text(errno)};
    // These tests look at the opened descriptor, so renaming or replacing the entry afterwards
    // cannot change which file was checked.
    if (!S_ISREG(info.st_mode) || state_of(info).identity != identity
        || quint64(info.st_size) < length)
        return {{}, QStringLiteral("The partial file has changed")};
    // O_NONBLOCK only kept the open from waiting on a FIFO put in the file's place.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {{}, system_error_text(errno)};
    // With `length` 4096 and a file of 5000 bytes, the last 904 go and the next write lands at
    // 4096. A shorter file would be padded with zeros here, which the size test above rules out.
    if (::ftruncate(fd.get(), off_t(length)) != 0 || ::lseek(fd.get(), off_t(length), SEEK_SET) < 0)
        return {{}, system_error_text(errno)};
    return {std::move(fd), {}};
}
