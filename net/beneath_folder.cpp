#include "net/beneath_folder.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>

#include "net/socket_error.h"
#include "transfer/file_names.h"

namespace {

// A folder or file made here stays its owner's alone until its own mode is given at the end.
constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;
// openat2 answers EAGAIN when a rename elsewhere raced its walk; a few more tries settle it.
constexpr int RACE_RETRIES = 8;

bool is_plain_name(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/')
           && !name.contains('\0');
}

timespec to_timespec(qint64 ns)
{
    constexpr qint64 billion = 1'000'000'000;
    qint64 seconds = ns / billion;
    qint64 rest = ns % billion;
    if (rest < 0) {
        rest += billion;
        --seconds;
    }
    return {time_t(seconds), long(rest)};
}

int error_of(int result)
{
    return result == 0 ? 0 : errno;
}

int retry_eintr(auto call)
{
    int result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// One folder by name in the folder `at` holds, never through a link: a link there fails with
// ELOOP, as openat2 reports it, where the kernel says ENOTDIR for O_DIRECTORY.
int open_folder_at(int at, const char *name)
{
    const int fd = retry_eintr(
        [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0 && errno == ENOTDIR) {
        struct stat info;
        const bool link =
            ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        errno = link ? ELOOP : ENOTDIR;
    }
    return fd;
}

MadeFolder failed(int error)
{
    return {std::nullopt, system_error_text(error)};
}

} // namespace

int BeneathFolder::system_openat2(int dirfd, const char *path, quint64 flags, quint64 resolve)
{
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return int(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

BeneathFolder::BeneathFolder(UniqueFd top, QString path, QString name, Openat2 openat2)
    : _top(std::move(top))
    , _path(std::move(path))
    , _name(std::move(name))
    , _openat2(openat2)
{}

MadeFolder BeneathFolder::create(const QString &download_folder, const QString &name,
                                 Openat2 openat2)
{
    // Numbered forms of a plain name are plain names too.
    if (!is_plain_name(QFile::encodeName(name)))
        return failed(EINVAL);
    const UniqueFd download(retry_eintr([&] {
        return ::open(QFile::encodeName(download_folder).constData(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!download)
        return failed(errno);
    const UniqueName made = make_unique_entry(
        name,
        [&](const QString &candidate) {
            struct stat info;
            return ::fstatat(download.get(), QFile::encodeName(candidate).constData(), &info,
                             AT_SYMLINK_NOFOLLOW)
                   == 0;
        },
        [&](const QString &candidate) {
            return error_of(::mkdirat(download.get(), QFile::encodeName(candidate).constData(),
                                      PRIVATE_FOLDER));
        });
    if (made.error != 0)
        return failed(made.error);
    // Made a moment ago by this process; O_NOFOLLOW refuses a link put in its place since.
    UniqueFd top(open_folder_at(download.get(), QFile::encodeName(made.name).constData()));
    if (!top)
        return failed(errno);
    const QString path = download_folder + u'/' + made.name;
    return {BeneathFolder(std::move(top), path, made.name, openat2), {}};
}

MadeFolder BeneathFolder::open(const QString &download_folder, const QString &name, Openat2 openat2)
{
    const QByteArray encoded = QFile::encodeName(name);
    if (!is_plain_name(encoded))
        return failed(EINVAL);
    const UniqueFd download(retry_eintr([&] {
        return ::open(QFile::encodeName(download_folder).constData(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!download)
        return failed(errno);
    UniqueFd top(open_folder_at(download.get(), encoded.constData()));
    if (!top)
        return failed(errno);
    return {BeneathFolder(std::move(top), download_folder + u'/' + name, name, openat2), {}};
}

NewFile BeneathFolder::resolve(const QByteArrayList &components, qsizetype count, int flags)
{
    for (qsizetype i = 0; i < count; ++i)
        if (!is_plain_name(components[i]))
            return {UniqueFd(), EINVAL};
    if (count == 0) {
        // The top folder itself, which this object made or opened.
        UniqueFd fd(retry_eintr([&] { return ::openat(_top.get(), ".", flags | O_CLOEXEC); }));
        const int error = fd ? 0 : errno;
        return {std::move(fd), error};
    }
    if (!_openat2_refused) {
        QByteArray path;
        for (qsizetype i = 0; i < count; ++i) {
            if (i)
                path.append('/');
            path.append(components[i]);
        }
        NewFile opened = resolve_by_openat2(path, flags);
        // ENOSYS: a kernel before 5.6; EPERM: a seccomp filter that does not know the call.
        if (opened.error != ENOSYS && opened.error != EPERM)
            return opened;
        _openat2_refused = true;
    }
    return resolve_by_steps(components, count, flags);
}

NewFile BeneathFolder::resolve_by_openat2(const QByteArray &path, int flags)
{
    const quint64 resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const int fd = retry_eintr([&] {
            return _openat2(_top.get(), path.constData(), quint64(flags | O_CLOEXEC), resolve);
        });
        if (fd >= 0)
            return {UniqueFd(fd), 0};
        if (errno != EAGAIN || attempt == RACE_RETRIES)
            return {UniqueFd(), errno};
    }
}

NewFile BeneathFolder::resolve_by_steps(const QByteArrayList &components, qsizetype count,
                                        int flags)
{
    // Each step opens one name in the folder the step before holds, and O_NOFOLLOW refuses a
    // link at every name, so a folder renamed or swapped for a link meanwhile leads nowhere else.
    UniqueFd current;
    int at = _top.get();
    for (qsizetype i = 0; i < count; ++i) {
        const char *name = components[i].constData();
        const int fd =
            i + 1 < count || (flags & O_DIRECTORY)
                ? open_folder_at(at, name)
                : retry_eintr([&] { return ::openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC); });
        if (fd < 0)
            return {UniqueFd(), errno};
        current.reset(fd);
        at = fd;
    }
    return {std::move(current), 0};
}

int BeneathFolder::make_folder(const QByteArrayList &components)
{
    if (components.isEmpty() || !is_plain_name(components.back()))
        return EINVAL;
    const NewFile parent = resolve(components, components.size() - 1, O_RDONLY | O_DIRECTORY);
    if (!parent.fd)
        return parent.error;
    // A single name in a held folder: an entry already there, a link included, is EEXIST.
    return error_of(::mkdirat(parent.fd.get(), components.back().constData(), PRIVATE_FOLDER));
}

NewFile BeneathFolder::create_file(const QByteArrayList &components)
{
    if (components.isEmpty() || !is_plain_name(components.back()))
        return {UniqueFd(), EINVAL};
    const NewFile parent = resolve(components, components.size() - 1, O_RDONLY | O_DIRECTORY);
    if (!parent.fd)
        return {UniqueFd(), parent.error};
    // O_EXCL with O_CREAT never follows a link, and never opens what is already there.
    UniqueFd fd(retry_eintr([&] {
        return ::openat(parent.fd.get(), components.back().constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE);
    }));
    const int error = fd ? 0 : errno;
    return {std::move(fd), error};
}

NewFile BeneathFolder::open_file(const QByteArrayList &components, int flags)
{
    const int access = flags & O_ACCMODE;
    if (components.isEmpty() || (flags & ~(O_ACCMODE | O_APPEND)) != 0
        || (access != O_RDONLY && access != O_WRONLY))
        return {UniqueFd(), EINVAL};
    // O_NONBLOCK so that a named pipe put there cannot hold the open until a reader comes.
    NewFile opened = resolve(components, components.size(), flags | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.fd)
        return opened;
    // Only a regular file: a folder or a device opened here would be written as a file.
    struct stat info;
    if (::fstat(opened.fd.get(), &info) != 0)
        return {UniqueFd(), errno};
    if (!S_ISREG(info.st_mode))
        return {UniqueFd(), S_ISDIR(info.st_mode) ? EISDIR : EINVAL};
    if (::fcntl(opened.fd.get(), F_SETFL, flags & O_APPEND) != 0)
        return {UniqueFd(), errno};
    return opened;
}

int BeneathFolder::finish_folder(const QByteArrayList &components, quint32 mode, qint64 mtime_ns)
{
    if (components.isEmpty())
        return finish_file(_top.get(), mode, mtime_ns);
    const NewFile folder = resolve(components, components.size(), O_RDONLY | O_DIRECTORY);
    if (!folder.fd)
        return folder.error;
    return finish_file(folder.fd.get(), mode, mtime_ns);
}

int BeneathFolder::finish_file(int fd, quint32 mode, qint64 mtime_ns)
{
    if (::fchmod(fd, mode_t(mode & 0777)) != 0)
        return errno;
    // The access time is left as it is; only the modification time travels.
    const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(mtime_ns)};
    return error_of(::futimens(fd, times));
}

int BeneathFolder::sync_all()
{
    return error_of(::syncfs(_top.get()));
}

std::optional<quint64> free_space(const QString &folder)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    return quint64(info.f_bavail) * quint64(info.f_frsize);
}

std::optional<qsizetype> longest_name(const QString &folder)
{
    errno = 0;
    const long longest = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    if (longest <= 0)
        return std::nullopt;
    return qsizetype(longest);
}

int write_fully(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        done += qsizetype(written);
    }
    return 0;
}

qint64 read_some(int fd, char *into, qint64 size)
{
    for (;;) {
        const ssize_t got = ::read(fd, into, size_t(size));
        if (got >= 0)
            return qint64(got);
        if (errno != EINTR)
            return -qint64(errno);
    }
}

int truncate_file(int fd, quint64 size)
{
    return retry_eintr([&] { return ::ftruncate(fd, off_t(size)); }) == 0 ? 0 : errno;
}
