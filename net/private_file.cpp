/*
 * Creates, reads, replaces and removes files and folders meant for their owner alone. Ownership
 * and mode are checked on an open descriptor, not on the path, so the object checked is the one
 * then used even if the path is changed meanwhile. Errors are returned as errno values or a
 * status, not thrown.
 */
#include "net/private_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "net/unique_fd.h"

namespace {

// Masks the group and other bits: 0640 leaves 040 and counts as exposed, 0600 leaves 0.
constexpr mode_t OTHERS = S_IRWXG | S_IRWXO;

// Loops because write() may take only part of the bytes. Returns 0 or the errno value.
int write_all(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += wrote;
    }
    return 0;
}

} // namespace

int make_private_folder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // An existing entry is no error yet; what it is and whose it is are checked below.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT)
            return errno;
        // The parents are ordinary folders, such as ~/.config, made as the user's umask says.
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return ENOENT;
        // EEXIST is accepted again, since another process may have made the folder in the
        // meantime.
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    // An existing folder keeps its owner; only its mode is narrowed, through a descriptor so
    // that a link put in its place is not followed.
    UniqueFd fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return errno;
    // Checked before the mode is touched, so a folder of another user is refused, not altered.
    if (info.st_uid != ::geteuid())
        return EPERM;
    // 0755 becomes 0700, while a stricter 0500 stays as it is.
    if ((info.st_mode & OTHERS) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return errno;
    return 0;
}

PrivateRead read_private_file(const QString &path, qsizetype max_size)
{
    // The status starts as FAILED, so the early returns after a failed fstat or read set only the
    // error.
    PrivateRead result;
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        result.error = errno;
        // ELOOP is how open() reports a link under O_NOFOLLOW.
        result.status = errno == ENOENT  ? PrivateReadStatus::MISSING
                        : errno == ELOOP ? PrivateReadStatus::NOT_PRIVATE
                                         : PrivateReadStatus::FAILED;
        return result;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        result.error = errno;
        return result;
    }
    // A folder can be opened for reading too, so the file type needs its own test.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & OTHERS) != 0) {
        result.status = PrivateReadStatus::NOT_PRIVATE;
        return result;
    }
    if (info.st_size > max_size) {
        result.status = PrivateReadStatus::TOO_LARGE;
        return result;
    }
    // One byte more than allowed shows a file that grew since fstat.
    QByteArray bytes(max_size + 1, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, size_t(bytes.size() - done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.error = errno;
            return result;
        }
        if (got == 0)
            break;
        done += got;
    }
    // With a limit of 100 the buffer holds 101 bytes: 100 read is accepted, 101 is too large.
    if (done > max_size) {
        result.status = PrivateReadStatus::TOO_LARGE;
        return result;
    }
    bytes.truncate(done);
    result.bytes = std::move(bytes);
    result.status = PrivateReadStatus::OK;
    return result;
}

int write_private_file(const QString &path, QByteArrayView bytes)
{
    const QByteArray name = QFile::encodeName(path);
    // Beside the target, so that the rename stays within one file system, where it replaces the
    // old file in one step.
    const QByteArray temporary = name + ".new";
    // A file left by a crash is only ever our own half-written one; a link there is removed,
    // never followed.
    if (::unlink(temporary.constData()) != 0 && errno != ENOENT)
        return errno;
    // O_EXCL makes this fail if an entry has reappeared under the name since the unlink.
    UniqueFd fd(
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno;
    int error = write_all(fd.get(), bytes);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    fd.reset();
    if (error == 0 && ::rename(temporary.constData(), name.constData()) != 0)
        error = errno;
    // The first error is the one returned; a failure of this cleanup is ignored.
    if (error != 0)
        ::unlink(temporary.constData());
    return error;
}

int remove_entry(const QString &path)
{
    // A missing entry counts as removed, so a repeated call also returns 0.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}
