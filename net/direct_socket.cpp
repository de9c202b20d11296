#include "net/direct_socket.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "net/wait_ready.h"

namespace {

using Clock = std::chrono::steady_clock;

void set_option(int fd, int level, int name, const void *value, socklen_t size)
{
    if (::setsockopt(fd, level, name, value, size) != 0)
        throw SocketError::from_errno(errno);
}

void set_int_option(int fd, int level, int name, int value)
{
    set_option(fd, level, name, &value, sizeof value);
}

ssize_t peek(int fd, char *into, size_t size)
{
    ssize_t got;
    do {
        got = ::recv(fd, into, size, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

SocketError closed_locally()
{
    return SocketError(SocketErrorKind::Other, system_error_text(EBADF));
}

} // namespace

DirectSocket::DirectSocket(UniqueFd socket)
    : _fd(std::move(socket))
{
    _configure_socket_for_large_transfers();
}

void DirectSocket::_configure_socket_for_large_transfers()
{
    if (!_fd)
        return;
    try {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(LINK_TIMEOUT);
        const timeval timeout{time_t(seconds.count()), 0};
        set_option(_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        set_option(_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        set_int_option(_fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
        set_int_option(_fd.get(), SOL_SOCKET, SO_SNDBUF, BUFFER_SIZE);
        set_int_option(_fd.get(), SOL_SOCKET, SO_RCVBUF, BUFFER_SIZE);
        set_int_option(_fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
        set_int_option(_fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, 30);
#endif
#ifdef TCP_KEEPINTVL
        set_int_option(_fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, 10);
#endif
#ifdef TCP_KEEPCNT
        set_int_option(_fd.get(), IPPROTO_TCP, TCP_KEEPCNT, 9);
#endif
        print_line(QStringLiteral(
            "✓ Socket configured for VPN transfers (keepalive enabled, 2hr timeout)"));
    } catch (const Failure &error) {
        print_line(QStringLiteral("⚠ Socket configuration warning: %1").arg(error.description()));
    }
}

std::optional<PeerAddress> DirectSocket::peer_address() const
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (!_fd || ::getpeername(_fd.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0
        || address.sin_family != AF_INET)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return PeerAddress{QString::fromLatin1(text), ntohs(address.sin_port)};
}

void DirectSocket::send_data(QByteArrayView data, DataPacketType data_type)
{
    // Header and payload go out as one gathered write under one holding of the lock.
    const QByteArray header = encode_header(data_type, quint64(data.size()));
    iovec parts[2] = {{const_cast<char *>(header.data()), size_t(header.size())},
                      {const_cast<char *>(data.data()), size_t(data.size())}};
    _send_all(parts, data.isEmpty() ? 1 : 2);
}

void DirectSocket::_send_all(iovec *parts, int count)
{
    std::lock_guard guard(_lock);
    if (_closed || !_fd)
        throw closed_locally();
    const Clock::time_point deadline = Clock::now() + _timeout.load();
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        // MSG_NOSIGNAL: a peer that went away must fail the send, not raise SIGPIPE.
        const ssize_t sent = ::sendmsg(_fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            size_t left = size_t(sent);
            while (count > 0 && left >= parts->iov_len) {
                left -= parts->iov_len;
                ++parts;
                --count;
            }
            if (count > 0) {
                parts->iov_base = static_cast<char *>(parts->iov_base) + left;
                parts->iov_len -= left;
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!wait_ready(_fd.get(), POLLOUT, deadline))
                throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
            continue;
        }
        if (_closed)
            throw closed_locally();
        SocketError failure = SocketError::from_errno(error);
        if (failure.kind() == SocketErrorKind::BrokenPipe
            || failure.kind() == SocketErrorKind::ConnectionReset
            || failure.kind() == SocketErrorKind::ConnectionAborted)
            print_line(QStringLiteral("⚠ Socket send error: %1").arg(failure.description()));
        throw failure;
    }
}

QByteArray DirectSocket::recv_all(quint64 n)
{
    QByteArray buffer;
    recv_all_into(buffer, n);
    return buffer;
}

void DirectSocket::recv_all_into(QByteArray &buffer, quint64 n)
{
    buffer.resize(0);
    if (n == 0)
        return;
    // Grown as bytes arrive, so a large declared count costs memory only once it is sent.
    buffer.reserve(qsizetype(std::min<quint64>(n, 1u << 20)));
    // A payload within the receive limit is asked for whole, one call for what has come.
    const quint64 step = n <= MAX_ACCEPTED_PAYLOAD ? n : quint64(RECEIVE_PIECE);
    try {
        if (_closed || !_fd)
            throw closed_locally();
        quint64 held = 0;
        while (held < n) {
            const qsizetype want = qsizetype(std::min<quint64>(step, n - held));
            buffer.resize(qsizetype(held) + want);
            // Bytes usually wait already: receive first, and wait only when there are none.
            ssize_t got;
            do {
                got = ::recv(_fd.get(), buffer.data() + held, size_t(want), MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                buffer.resize(qsizetype(held));
                _wake_when_readable(n - held);
                if (!wait_ready(_fd.get(), POLLIN, Clock::now() + _timeout.load()))
                    throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
                continue;
            }
            if (got < 0)
                throw SocketError::from_errno(errno);
            if (got == 0) {
                print_line(QStringLiteral("⚠ Socket receive error: Socket closed"));
                throw SocketError(SocketErrorKind::LinkFailure, QStringLiteral("Socket closed"));
            }
            held += quint64(got);
            buffer.resize(qsizetype(held));
        }
    } catch (const SocketError &error) {
        if (error.kind() == SocketErrorKind::LinkFailure)
            throw;
        if (error.kind() == SocketErrorKind::TimedOut) {
            print_line(QStringLiteral("⚠ Socket timeout during receive"));
            throw SocketError(SocketErrorKind::LinkFailure, QStringLiteral("Socket timeout"));
        }
        print_line(QStringLiteral("⚠ Socket receive error: %1").arg(error.description()));
        throw;
    }
}

void DirectSocket::_wake_when_readable(quint64 missing)
{
    // A chunk that comes in several segments then wakes the wait once, not once per segment.
    // End of stream, an error and close() still wake it at once; the deadline is unchanged.
    const int mark = int(std::clamp<quint64>(missing, 1, MAX_RECEIVE_MARK));
    if (mark == _receive_mark)
        return;
    if (::setsockopt(_fd.get(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0)
        _receive_mark = mark;
}

void DirectSocket::wait_for_more(quint64 bytes, std::chrono::milliseconds at_most)
{
    if (_closed || !_fd)
        return;
    int queued = 0;
    // A failed query only skips the wait: the next receive reports what is wrong.
    if (::ioctl(_fd.get(), FIONREAD, &queued) != 0 || queued > 0)
        return;
    const quint64 enough = std::clamp<quint64>(bytes, 1, MAX_RECEIVE_MARK);
    const Clock::time_point deadline = Clock::now() + std::min(at_most, _timeout.load());
    // Each header wakes the wait as it comes, so that only chunks are ever waited behind; the
    // chunks' bodies, in however many segments, wake it once each at most.
    quint64 next_header = 0;
    try {
        while (true) {
            const quint64 mark = std::min(next_header + quint64(HEADER_SIZE), enough);
            _wake_when_readable(mark);
            if (!wait_ready(_fd.get(), POLLIN, deadline) || mark == enough)
                break;
            const std::optional<PacketHeader> header = _peek_header(next_header);
            // Short of a header the stream ended or failed: the next receive tells which.
            if (!header || header->type != quint8(DataPacketType::FILE_CHUNK)
                || check_header(*header))
                break;
            next_header += quint64(HEADER_SIZE) + header->length;
        }
    } catch (const SocketError &) {
        // Likewise: the receive that follows meets the same failure and reports it.
    }
    if (_peek_offset_set) {
        // A later peek of whoever holds the descriptor starts at the first unread byte again.
        const int none = -1;
        ::setsockopt(_fd.get(), SOL_SOCKET, SO_PEEK_OFF, &none, sizeof none);
        _peek_offset_set = false;
    }
}

std::optional<PacketHeader> DirectSocket::_peek_header(quint64 at)
{
    const int offset = int(at);
    if (_peek_offsets
        && ::setsockopt(_fd.get(), SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) == 0) {
        _peek_offset_set = true;
        char header[HEADER_SIZE];
        if (peek(_fd.get(), header, sizeof header) != ssize_t(sizeof header))
            return std::nullopt;
        return decode_header(QByteArrayView(header, HEADER_SIZE));
    }
    // TCP takes a peek offset from Linux 6.10 on; before, the bytes ahead of it are copied too.
    _peek_offsets = false;
    const qsizetype through = qsizetype(at) + HEADER_SIZE;
    if (_peek_copy.size() < through)
        _peek_copy.resize(through);
    if (peek(_fd.get(), _peek_copy.data(), size_t(through)) != ssize_t(through))
        return std::nullopt;
    return decode_header(QByteArrayView(_peek_copy).sliced(qsizetype(at), HEADER_SIZE));
}

void DirectSocket::close() noexcept
{
    if (!_fd)
        return;
    _closed = true;
    // Shutting down wakes a receive or send blocked on another thread; the descriptor itself
    // stays open until the destructor, so no later call can reach a reused number.
    ::shutdown(_fd.get(), SHUT_RDWR);
}
