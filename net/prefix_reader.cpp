/*
 * Reads the start of a file through one reused buffer and passes it on piece by piece, while
 * posix_fadvise steers what the page cache loads and drops. Every outcome comes back as a
 * PrefixRead with a byte count; system errors are not thrown.
 */
#include "net/prefix_reader.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>

#include "net/socket_error.h"

namespace {

// Closes the descriptor on every return path. Copies are deleted because two owners would close
// the same number twice.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : _fd(fd)
    {}
    ~FileDescriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return _fd; }

private:
    const int _fd;
};

PrefixRead failed(quint64 done, int error_number)
{
    return {PrefixRead::FAILED, done, system_error_text(error_number)};
}

} // namespace

PrefixRead PrefixReader::read(const QString &path, quint64 length, const Sink &sink,
                              const std::atomic<bool> &cancel, Cache cache)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return failed(0, errno);
    const bool from_disk = cache == Cache::FROM_DISK;
    // Dirty pages stay: only what is already on disk can be dropped, and the rest is read as is.
    if (from_disk)
        ::posix_fadvise(file.get(), 0, off_t(length), POSIX_FADV_DONTNEED);
    // A larger read-ahead window for the whole prefix.
    ::posix_fadvise(file.get(), 0, off_t(length), POSIX_FADV_SEQUENTIAL);
    // Plain new[] leaves the 8 MiB unset, where make_unique would zero them first.
    const std::unique_ptr<char[]> buffer(new char[PIECE_SIZE]);
    quint64 done = 0;
    while (done < length) {
        if (cancel.load())
            return {PrefixRead::CANCELLED, done, {}};
        // A length of 20 MiB is read as pieces of 8, 8 and 4 MiB.
        const size_t want = size_t(std::min<quint64>(quint64(PIECE_SIZE), length - done));
        size_t have = 0;
        // read() may return less than asked, so the piece is filled before it is handed on.
        while (have < want) {
            const ssize_t got = ::read(file.get(), buffer.get() + have, want - have);
            if (got < 0 && errno == EINTR)
                continue;
            // The count includes bytes of this piece that the sink has not been given.
            if (got < 0)
                return failed(done + have, errno);
            if (got == 0)
                break;
            have += size_t(got);
        }
        // The next piece is read from disk while this one is handed on.
        if (done + have < length)
            ::posix_fadvise(file.get(), off_t(done + have), off_t(PIECE_SIZE), POSIX_FADV_WILLNEED);
        // The view points into the reused buffer, so the sink must copy what it wants to keep.
        if (have > 0)
            sink(QByteArrayView(buffer.get(), qsizetype(have)));
        if (from_disk && have > 0)
            ::posix_fadvise(file.get(), off_t(done), off_t(have), POSIX_FADV_DONTNEED);
        done += have;
        // Asked for 10 MiB of a 9 MiB file, the second piece gets 1 of 2 MiB: the sink has it, and
        // the status is SHORT_FILE.
        if (have < want)
            return {PrefixRead::SHORT_FILE, done, {}};
    }
    return {PrefixRead::DONE, done, {}};
}
