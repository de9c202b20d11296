/*
 * Tells files apart by device and inode number instead of by path, read from an open descriptor or
 * from a directory entry. The guarded removal looks the entry up again and compares it with an
 * identity the caller already holds.
 */
#include "net/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace {

FileIdentity identity_of(const struct stat &info)
{
    return {quint64(info.st_dev), quint64(info.st_ino)};
}

} // namespace

std::optional<FileIdentity> identity_of_descriptor(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return identity_of(info);
}

std::optional<FileIdentity> identity_of_entry(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return identity_of(info);
}

bool remove_if_empty(const QString &path, const FileIdentity &identity)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    // The lookup comes first because the later tests read `info`, which is filled only when lstat
    // succeeds.
    if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0
        || identity_of(info) != identity)
        return false;
    return ::unlink(native.constData()) == 0;
}
