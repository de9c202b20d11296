#include "net/direct_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "net/diagnostics.h"
#include "net/tls_channel.h"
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
    , _wake(_fd ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1)
    , _receive_wake(_fd ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1)
{
    _configure_socket_for_large_transfers();
    if (_fd)
        _writer = std::thread([this] { _write_loop(); });
}

DirectSocket::~DirectSocket()
{
    if (!_writer.joinable())
        return;
    close();
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _changed.notify_all();
    _writer.join();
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
        // Keepalive probes only an idle link; data that waits for acknowledgement gets the
        // same bound here, instead of the system's retransmissions of a quarter of an hour.
#ifdef TCP_USER_TIMEOUT
        set_int_option(_fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, int(USER_TIMEOUT.count()));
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
    auto packet = std::make_shared<Outgoing>();
    packet->header = encode_header(data_type, quint64(data.size()));
    packet->payload = data;
    std::unique_lock guard(_lock);
    _check_open();
    if (_mode == Mode::PLAIN && !_writing && _queue.empty()) {
        // Nothing waits before it: this thread takes the writer's turn itself, which spares
        // each chunk two switches between threads. Posts that come meanwhile queue behind it.
        _writing = true;
        packet->owned_by_sender = true;
        guard.unlock();
        _finish_write(guard, packet);
        if (packet->failure)
            throw *packet->failure;
        return;
    }
    _queue.push_back(packet);
    _changed.notify_all();
    _wake_io();
    // The writer ends every packet it takes: written, failed, or dropped by close(); its own
    // waits are bounded by the link's time-out. A held packet has the same bound.
    if (!_changed.wait_until(guard, Clock::now() + _timeout.load(), [&] { return packet->done; })) {
        const auto queued = std::find(_queue.begin(), _queue.end(), packet);
        if (queued != _queue.end()) {
            // The caller's bytes must not be reached once it has gone on.
            _queue.erase(queued);
            throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
        }
        _changed.wait(guard, [&] { return packet->done; });
    }
    if (packet->failure)
        throw *packet->failure;
}

void DirectSocket::post_data(QByteArrayView data, DataPacketType data_type)
{
    auto packet = std::make_shared<Outgoing>();
    packet->header = encode_header(data_type, quint64(data.size()));
    packet->copy = data.toByteArray();
    packet->payload = packet->copy;
    packet->posted = true;
    const qsizetype size = qsizetype(packet->size());
    std::lock_guard guard(_lock);
    _check_open();
    if (_posted_bytes > 0 && _posted_bytes + size > MAX_POSTED_BYTES)
        throw Failure(QStringLiteral("The link is taking no data; too much is waiting to be sent"));
    _queue.push_back(packet);
    _posted_bytes += size;
    _changed.notify_all();
    _wake_io();
}

std::optional<SocketError> DirectSocket::_send_failure()
{
    std::lock_guard guard(_lock);
    return _failure;
}

void DirectSocket::_check_open() const
{
    if (_failure)
        throw *_failure;
    if (_closed || !_fd)
        throw closed_locally();
}

bool DirectSocket::_plain_writable() const
{
    return !_queue.empty() && !_writing && (_mode == Mode::PLAIN || _may_write > 0);
}

bool DirectSocket::_tls_ready() const
{
    // This side's own HELLO and what came before it go in the clear first.
    return _mode == Mode::TLS && !_tls_done && !_writing && _may_write == 0;
}

void DirectSocket::_write_loop()
{
    std::unique_lock guard(_lock);
    for (;;) {
        _changed.wait(guard, [this] { return _stopping || _tls_ready() || _plain_writable(); });
        if (_tls_ready() && !_stopping) {
            _run_tls(guard);
            _tls_done = true;
            continue;
        }
        if (!_plain_writable())
            return;
        const OutgoingPtr packet = std::move(_queue.front());
        _queue.pop_front();
        if (_may_write > 0)
            --_may_write;
        _writing = true;
        guard.unlock();
        _finish_write(guard, packet);
    }
}

void DirectSocket::_finish_write(std::unique_lock<std::mutex> &guard, const OutgoingPtr &packet)
{
    std::optional<SocketError> failure;
    try {
        _write(*packet, Clock::now() + _timeout.load());
    } catch (const SocketError &error) {
        failure = error;
    }
    guard.lock();
    _writing = false;
    if (packet->posted)
        _posted_bytes -= qsizetype(packet->size());
    packet->failure = failure;
    packet->done = true;
    // A packet cut short leaves the stream unreadable: the link ends with it. A write that
    // close() ended is no failure of the link's own.
    if (failure)
        _end_writes(_closed ? std::nullopt : failure);
    else if (_closed)
        _flush_without_waiting();
    // A sender's own turn with nothing queued behind it concerns no one else: the writer is not
    // woken for nothing on every chunk.
    if (!packet->owned_by_sender || !_queue.empty() || _closed)
        _changed.notify_all();
}

bool DirectSocket::_write(Outgoing &packet, std::optional<Clock::time_point> deadline)
{
    const size_t header_size = size_t(packet.header.size());
    while (packet.sent < packet.size()) {
        iovec parts[2];
        int count = 0;
        if (packet.sent < header_size)
            parts[count++] = {packet.header.data() + packet.sent, header_size - packet.sent};
        const size_t into = packet.sent > header_size ? packet.sent - header_size : 0;
        if (size_t(packet.payload.size()) > into)
            parts[count++] = {const_cast<char *>(packet.payload.data()) + into,
                              size_t(packet.payload.size()) - into};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        // MSG_NOSIGNAL: a peer that went away must fail the send, not raise SIGPIPE.
        const ssize_t sent = ::sendmsg(_fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            packet.sent += size_t(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (!deadline)
                return false;
            // close() ends the wait through `_wake`, without touching the socket under a write.
            pollfd waiters[2] = {{_fd.get(), POLLOUT, 0}, {_wake.get(), POLLIN, 0}};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
            const int ready = ::poll(waiters, _wake ? 2 : 1,
                                     left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30)));
            if (ready < 0 && errno != EINTR)
                throw SocketError::from_errno(errno);
            if (ready == 0)
                throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
            if (_closed)
                throw closed_locally();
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
    return true;
}

void DirectSocket::_flush_without_waiting()
{
    // Only once the link is closed, and never while the writer is inside a write. Held packets
    // never go in the clear: the peer may be a copy that waits for the upgrade.
    while (!_queue.empty() && (_mode == Mode::PLAIN || _may_write > 0)) {
        const OutgoingPtr &packet = _queue.front();
        std::optional<SocketError> failure;
        try {
            if (!_write(*packet, std::nullopt))
                break;
        } catch (const SocketError &error) {
            failure = error;
        }
        if (packet->posted)
            _posted_bytes -= qsizetype(packet->size());
        packet->failure = failure;
        packet->done = true;
        _queue.pop_front();
        if (_may_write > 0)
            --_may_write;
        if (failure)
            break;
    }
    _end_writes(std::nullopt);
}

void DirectSocket::_end_writes(const std::optional<SocketError> &failure)
{
    if (failure && !_failure)
        _failure = failure;
    _closed = true;
    for (const OutgoingPtr &packet : _queue) {
        packet->failure = _failure ? *_failure : closed_locally();
        packet->done = true;
    }
    _queue.clear();
    _posted_bytes = 0;
    _may_write = 0;
    // A receive that waits for plaintext learns of the end too.
    _readable.notify_all();
    if (_writes_ended)
        return;
    _writes_ended = true;
    // The listener's receive then ends too, and reports the lost link.
    ::shutdown(_fd.get(), SHUT_RDWR);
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
    if (_encrypted) {
        _tls_receive(buffer, n);
        return;
    }
    // Grown as bytes arrive, so a large declared count costs memory only once it is sent.
    buffer.reserve(qsizetype(std::min<quint64>(n, 1u << 20)));
    // A payload within the receive limit is asked for whole, one call for what has come.
    const quint64 step = n <= MAX_ACCEPTED_PAYLOAD ? n : quint64(RECEIVE_PIECE);
    try {
        if (_closed || !_fd) {
            // A failed send shut the link down: the loss is the send's.
            if (std::optional<SocketError> failure = _send_failure())
                throw *failure;
            throw closed_locally();
        }
        quint64 held = 0;
        while (held < n) {
            if (_receive_stopped)
                throw ReceiveStopped();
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
                if (!wait_ready(_fd.get(), POLLIN, Clock::now() + _timeout.load(),
                                _receive_wake.get()))
                    throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
                continue;
            }
            if (got < 0)
                throw SocketError::from_errno(errno);
            if (got == 0) {
                // A failed send shut the link down: the loss is the send's.
                if (std::optional<SocketError> failure = _send_failure())
                    throw *failure;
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
    if (_closed || !_fd || _receive_stopped)
        return;
    if (_encrypted) {
        _tls_wait_for_more(bytes, at_most);
        return;
    }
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
            if (!wait_ready(_fd.get(), POLLIN, deadline, _receive_wake.get()) || mark == enough
                || _receive_stopped)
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
    bool owned_by_io = false;
    {
        std::lock_guard guard(_lock);
        _closed = true;
        owned_by_io = _mode == Mode::TLS;
        // A writer inside a write flushes the rest itself once it is out of it; the I/O thread
        // of an encrypted link does its own close.
        if (!_writing && !owned_by_io)
            _flush_without_waiting();
        _readable.notify_all();
    }
    // Shutting down wakes a receive blocked on another thread, and `_wake` a writer that waits
    // for room; the descriptor itself stays open until the destructor, so no later call can
    // reach a reused number.
    if (!owned_by_io)
        ::shutdown(_fd.get(), SHUT_RD);
    if (_wake) {
        const std::uint64_t one = 1;
        (void)!::write(_wake.get(), &one, sizeof one);
    }
    _changed.notify_all();
}

void DirectSocket::stop_receiving() noexcept
{
    if (!_fd)
        return;
    _receive_stopped = true;
    // Only this side's waits wake: shutting the socket down here could show the peer an end
    // before the packets still posted have gone.
    if (_receive_wake) {
        const std::uint64_t one = 1;
        (void)!::write(_receive_wake.get(), &one, sizeof one);
    }
    {
        std::lock_guard guard(_lock);
        _readable.notify_all();
    }
}
