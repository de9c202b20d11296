#include "net/file_system.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>

bool entry_exists(const QString &path)
{
    struct stat info;
    // Any failure but "no such entry" is left for the create to report with its own reason.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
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
