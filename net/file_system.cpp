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

NewFile create_new_file(const QString &path)
{
    // O_EXCL refuses any existing entry, a link included, so nothing is ever written
    // through a link or into a file that was already there.
    UniqueFd fd(::open(QFile::encodeName(path).constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    const int error = fd ? 0 : errno;
    return {std::move(fd), error};
}
