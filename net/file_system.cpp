#include "net/file_system.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "net/socket_error.h"

bool entry_exists(const QString &path)
{
    struct stat info;
    // Any failure but "no such entry" is left for the create to report with its own reason.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

quint64 size_of_file(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        throw Failure(system_error_text(errno));
    if (S_ISDIR(info.st_mode))
        throw Failure(system_error_text(EISDIR));
    return quint64(info.st_size);
}

int sync_to_disk(int fd)
{
    if (::fsync(fd) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

int sync_file_system_of(const QString &folder)
{
    const UniqueFd fd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return errno;
    return ::syncfs(fd.get()) == 0 ? 0 : errno;
}

int sync_entry(const QString &path)
{
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno;
    return sync_to_disk(fd.get());
}

UniqueFd duplicate_descriptor(int fd)
{
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

NewFile create_new_file(const QString &path)
{
    // O_EXCL refuses any existing entry, a link included, so nothing is ever written
    // through a link or into a file that was already there.
    UniqueFd fd(::open(QFile::encodeName(path).constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    const int error = fd ? 0 : errno;
    return {std::move(fd), error};
}

int WriteBehind::written(int fd, qint64 end_before, qint64 end_after, Clock::time_point now)
{
    const qint64 filled = end_after / STEP;
    if (end_before < 0 || filled <= end_before / STEP)
        return 0;
    const bool fast = _last_step && now - *_last_step < FAST_STEP;
    _last_step = now;
    if (!fast)
        return 0;
    const off64_t last = (filled - 1) * STEP;
    // Only starts the writeback: a wait here would stop the caller for as long as the disk
    // takes, tens of milliseconds at a journal commit.
    if (::sync_file_range(fd, last, STEP, SYNC_FILE_RANGE_WRITE) != 0)
        return errno;
    if (filled <= LAG)
        return 0;
    // Started that many steps ago, so it is written back by now; a page that is not yet stays
    // in the cache.
    return ::posix_fadvise(fd, last - LAG * STEP, STEP, POSIX_FADV_DONTNEED);
}
