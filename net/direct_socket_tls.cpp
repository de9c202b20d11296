// The upgrade of a DirectSocket: holding its writes, and the encrypted link's I/O thread.
#include "net/direct_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/diagnostics.h"
#include "net/tls_channel.h"
#include "net/tls_upgrade.h"
#include "net/wait_ready.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr qsizetype IO_PIECE = 256 * 1024;
// TLS 1.3's largest record: a packet's header shares the first one with the start of its
// payload, so that a chunk costs no record of its own for five bytes.
constexpr qsizetype RECORD_PLAINTEXT = 16384;

// Turns a deadline into poll()'s milliseconds, where -1 means no limit. The cast drops the
// fraction, so one is added: with 2.7 ms left, 2 would wake the thread too early, while 3 lets the
// deadline pass. One that passed 5 ms ago gives -4, clamped to 0.
int poll_timeout(std::optional<Clock::time_point> until)
{
    if (!until)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count() + 1;
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

} // namespace

// Notes how many packets stand in the queue at the switch, so that they can be told from later
// ones. In any mode but PLAIN it changes nothing, so a second call cannot raise the count.
void DirectSocket::hold_writes()
{
    std::lock_guard guard(_lock);
    if (_mode != Mode::PLAIN)
        return;
    _mode = Mode::HOLDING;
    _may_write = qsizetype(_queue.size());
}

// Takes back hold_writes when no upgrade follows. It acts only from HOLDING, so a link that
// start_tls has moved to TLS does not return to plain writes through here.
void DirectSocket::release_plain()
{
    {
        std::lock_guard guard(_lock);
        if (_mode != Mode::HOLDING)
            return;
        _mode = Mode::PLAIN;
        _may_write = 0;
    }
    _changed.notify_all();
}

// Hands over what _run_tls needs. hold_writes must have come first: in another mode the channel
// and packet are dropped and nothing changes. All fields are set under one lock, so a thread that
// sees Mode::TLS there finds the rest in place.
void DirectSocket::start_tls(std::unique_ptr<TlsChannel> channel, QByteArray first_packet,
                             Clock::time_point deadline, QByteArray own_key)
{
    // A receive may have left a higher mark; the I/O thread's poll must wake at the first byte.
    _wake_when_readable(1);
    {
        std::lock_guard guard(_lock);
        if (_mode != Mode::HOLDING)
            return;
        _mode = Mode::TLS;
        _channel = std::move(channel);
        _first_packet = std::move(first_packet);
        _tls_deadline = deadline;
        _own_key = std::move(own_key);
        _encrypted = true;
    }
    _changed.notify_all();
}

// Lifts the handshake deadline in _run_tls and lets a later end of the TCP stream count as the
// peer leaving. No wake is sent: a poll set for the deadline returns then, sees the flag and goes
// on. Without a finished handshake the summary is empty.
DirectSocket::TlsSummary DirectSocket::tls_verified()
{
    std::lock_guard guard(_lock);
    _tls_verified = true;
    return _summary.value_or(TlsSummary{});
}

// True also covers a stop, a close and a failure, which the next receive reports. On the encrypted
// link the I/O thread has already read the socket, so the plaintext buffer is waited on and not
// the descriptor.
bool DirectSocket::wait_readable(Clock::time_point deadline)
{
    if (_closed || !_fd || _receive_stopped)
        return true;
    if (_encrypted) {
        std::unique_lock guard(_lock);
        return _readable.wait_until(guard, deadline, [this] {
            return _plaintext.size() > _plaintext_head || !_tls_failure.isEmpty() || _peer_ended
                   || _failure || _closed || _receive_stopped;
        });
    }
    _wake_when_readable(1);
    try {
        return wait_ready(_fd.get(), POLLIN, deadline, _receive_wake.get());
    } catch (const SocketError &) {
        return true; // the receive that follows reports it
    }
}

// Clearing the flag makes the first caller pay for the write and later ones skip it until the
// thread sleeps again: ten packets queued during one poll cost one system call.
void DirectSocket::_wake_io()
{
    // Under `_lock`. Only a thread that sleeps in poll() needs the descriptor written.
    if (_mode != Mode::TLS || !_io_polling || !_wake)
        return;
    _io_polling = false;
    const std::uint64_t one = 1;
    (void)!::write(_wake.get(), &one, sizeof one);
}

// Copies n bytes out and moves the head past them, without shifting the rest. The caller holds
// _lock and has made sure that n bytes are waiting.
void DirectSocket::_take_plaintext(char *into, qsizetype n)
{
    std::memcpy(into, _plaintext.constData() + _plaintext_head, size_t(n));
    _plaintext_head += n;
    if (_plaintext_head == _plaintext.size()) {
        _plaintext.resize(0);
        _plaintext_head = 0;
    }
    // Reading resumes only below half the limit, so small takes do not each wake the thread: with
    // a limit of 100 bytes, going from 100 to 60 left wakes nobody, and 49 does. _io_polling is
    // not asked, since a write that lands before the poll makes it return at once.
    if (_io_read_paused && _plaintext.size() - _plaintext_head < MAX_UNTAKEN_PLAINTEXT / 2) {
        _io_read_paused = false;
        const std::uint64_t one = 1;
        (void)!::write(_wake.get(), &one, sizeof one);
    }
}

// Peeks at the header that starts the given distance past the head and takes nothing. A distance
// beyond the buffer's end makes the difference negative and gives nullopt too.
std::optional<PacketHeader> DirectSocket::_plaintext_header(qsizetype at) const
{
    if (_plaintext.size() - _plaintext_head - at < HEADER_SIZE)
        return std::nullopt;
    return decode_header(
        QByteArrayView(_plaintext.constData() + _plaintext_head + at, HEADER_SIZE));
}

// Fills buffer with n bytes or throws, leaving in it what was taken so far. Waiting plaintext is
// handed out before ends and failures are looked at, so what arrived ahead of a broken link still
// reaches the caller; only a stop comes first.
void DirectSocket::_tls_receive(QByteArray &buffer, quint64 n)
{
    // Reserves at most 1 MiB, so a huge n does not claim memory before its bytes arrive.
    buffer.reserve(qsizetype(std::min<quint64>(n, 1u << 20)));
    try {
        std::unique_lock guard(_lock);
        quint64 held = 0;
        while (held < n) {
            if (_receive_stopped)
                throw ReceiveStopped();
            const qsizetype waiting = _plaintext.size() - _plaintext_head;
            if (waiting > 0) {
                const qsizetype take = qsizetype(std::min<quint64>(quint64(waiting), n - held));
                buffer.resize(qsizetype(held) + take);
                _take_plaintext(buffer.data() + held, take);
                held += quint64(take);
                continue;
            }
            // Looked at before _failure, because _run_tls records the same failure there and the
            // caller should get a TlsFailure.
            if (!_tls_failure.isEmpty())
                throw TlsFailure(_tls_failure);
            if (_peer_ended) {
                guard.unlock();
                print_line(QStringLiteral("⚠ Socket receive error: Socket closed"));
                throw SocketError(SocketErrorKind::LinkFailure, QStringLiteral("Socket closed"));
            }
            if (_failure)
                throw *_failure;
            if (_closed)
                throw SocketError(SocketErrorKind::Other, system_error_text(EBADF));
            // A chunk comes in many records: one wake for all of it, not one per piece.
            _plaintext_wanted = qsizetype(
                std::min<quint64>(n - held, quint64(MAX_UNTAKEN_PLAINTEXT - RECORD_PLAINTEXT)));
            // The limit runs for each wait, not for the whole receive. If fewer bytes than wanted
            // have come when it ends, the predicate still finds them and the loop goes round
            // again; only a full limit without a byte is a timeout.
            if (!_readable.wait_until(guard, Clock::now() + _timeout.load(), [this] {
                    return _plaintext.size() > _plaintext_head || !_tls_failure.isEmpty()
                           || _peer_ended || _failure || _closed || _receive_stopped;
                }))
                throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
            // Back to one, as wait_readable sleeps on the same condition and has to wake at the
            // first byte.
            _plaintext_wanted = 1;
        }
        _plaintext_wanted = 1;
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

// Lets plaintext pile up before the next receive, and returns at once if some already waits. The
// walk over headers takes the head as a packet's start, so the call belongs between packets.
void DirectSocket::_tls_wait_for_more(quint64 bytes, std::chrono::milliseconds at_most)
{
    // Zero becomes one, and a number above the buffer's limit is cut down, since the I/O thread
    // stops reading there and the wait could not be met.
    const qsizetype enough =
        qsizetype(std::clamp<quint64>(bytes, 1, quint64(MAX_UNTAKEN_PLAINTEXT)));
    std::unique_lock guard(_lock);
    if (_plaintext.size() > _plaintext_head)
        return;
    // As on the plain link, only chunks are waited behind: any other packet's header ends it.
    _readable.wait_until(guard, Clock::now() + std::min(at_most, _timeout.load()), [&] {
        if (!_tls_failure.isEmpty() || _peer_ended || _failure || _closed || _receive_stopped
            || _plaintext.size() - _plaintext_head >= enough)
            return true;
        qsizetype at = 0;
        while (const std::optional<PacketHeader> header = _plaintext_header(at)) {
            if (header->type != quint8(DataPacketType::FILE_CHUNK) || check_header(*header))
                return true;
            // Steps to the next header: a chunk of 1000 bytes behind a 5-byte header puts it at
            // 1005. With 1008 bytes there, three are too few for a header, so the walk ends and
            // the wait goes on.
            at += HEADER_SIZE + qsizetype(header->length);
        }
        return false;
    });
}

// Each round encrypts queued packets, reads the socket, hands decrypted bytes to the receivers,
// judges the channel's state, sends records and sleeps in poll(). The guard comes in locked and
// goes back locked; in between, the lock is not held across encryption, decryption or a socket
// call.
void DirectSocket::_run_tls(std::unique_lock<std::mutex> &guard)
{
    const std::unique_ptr<TlsChannel> channel = std::move(_channel);
    const QByteArray own_key = _own_key;
    const Clock::time_point deadline = _tls_deadline;
    if (!channel) {
        _end_writes(SocketError(SocketErrorKind::Other, system_error_text(EBADF)));
        return;
    }
    // The HELLO digest goes ahead of everything held.
    auto first = std::make_shared<Outgoing>();
    // The payload is a view, so it is taken from the packet's own copy, which lives as long as the
    // packet.
    first->copy = std::move(_first_packet);
    first->payload = first->copy;
    _queue.push_front(first);
    guard.unlock();

    QByteArray in(IO_PIECE, Qt::Uninitialized);
    QByteArray plain(IO_PIECE, Qt::Uninitialized);
    QByteArray out(IO_PIECE, Qt::Uninitialized);
    QByteArray record(RECORD_PLAINTEXT, Qt::Uninitialized);
    qsizetype out_size = 0;
    qsizetype out_sent = 0;
    bool input_ended = false;
    bool socket_readable = true;
    bool summarised = false;
    std::optional<Clock::time_point> stalled_since;
    QString failure;
    std::optional<SocketError> socket_failure;

    const auto encrypt = [&](const Outgoing &packet) {
        const qsizetype header = packet.header.size();
        // With 5 header bytes and 100000 of payload, 16379 go into the first record beside the
        // header, and the other 83621 follow in a second write straight from the payload.
        const qsizetype first_part = std::min(packet.payload.size(), RECORD_PLAINTEXT - header);
        // An empty payload's view may hold no pointer at all, which memcpy must not be given.
        if (header > 0)
            std::memcpy(record.data(), packet.header.constData(), size_t(header));
        if (first_part > 0)
            std::memcpy(record.data() + header, packet.payload.data(), size_t(first_part));
        if (!channel->write(QByteArrayView(record.constData(), header + first_part)))
            return false;
        return packet.payload.size() == first_part
               || channel->write(packet.payload.sliced(first_part));
    };
    // Sends what the channel holds for the wire; false when the socket takes no more now.
    const auto flush = [&] {
        for (;;) {
            // New records are fetched only once the last piece has gone out whole, so a partial
            // send keeps the byte order.
            if (out_sent == out_size) {
                out_size = channel->take_outgoing(out.data(), out.size());
                out_sent = 0;
                if (out_size == 0)
                    return true;
            }
            const ssize_t sent = ::send(_fd.get(), out.constData() + out_sent,
                                        size_t(out_size - out_sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                out_sent += qsizetype(sent);
                stalled_since.reset();
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            // A stall is timed from the first refusal and any sent byte resets it, so a slow but
            // moving peer is not given up.
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!stalled_since)
                    stalled_since = Clock::now();
                return false;
            }
            socket_failure = SocketError::from_errno(sent < 0 ? errno : EPIPE);
            return false;
        }
    };
    const auto unsent = [&] { return channel->outgoing_size() + (out_size - out_sent); };

    // Before any plaintext is handed on, so that whoever reads the first packet finds it.
    const auto summarise = [&] {
        if (summarised || channel->state() != TlsChannel::State::ESTABLISHED)
            return;
        TlsSummary summary{channel->peer_public_key(), comparison_code(*channel, own_key),
                           channel->version(), channel->cipher_suite()};
        std::lock_guard lock(_lock);
        _summary = std::move(summary);
        summarised = true;
    };

    for (;;) {
        summarise();
        bool closing = false;
        // Each packet whole, while the records waiting for the wire are few.
        while (channel->state() == TlsChannel::State::ESTABLISHED) {
            OutgoingPtr packet;
            {
                std::lock_guard lock(_lock);
                closing = _closed;
                // The limit on unsent records is left aside while closing, so that what is queued
                // still becomes records before close_notify.
                if (_queue.empty() || (!closing && unsent() >= MAX_UNSENT_RECORDS))
                    break;
                packet = std::move(_queue.front());
                _queue.pop_front();
            }
            // Encrypted outside the lock, so other threads can queue and receive meanwhile.
            // Failure and done are set under one lock, so whoever sees done there also sees the
            // failure.
            const bool written = encrypt(*packet);
            std::lock_guard lock(_lock);
            if (packet->posted)
                _posted_bytes -= qsizetype(packet->size());
            if (!written)
                packet->failure = SocketError(SocketErrorKind::Other, channel->reason());
            packet->done = true;
            _changed.notify_all();
            if (!written)
                break;
        }
        bool may_read = false;
        {
            std::lock_guard lock(_lock);
            closing = _closed;
            may_read = !input_ended && !_peer_ended
                       && _plaintext.size() - _plaintext_head < MAX_UNTAKEN_PLAINTEXT;
            _io_read_paused = !input_ended && !may_read;
        }
        if (closing) {
            // What was posted went into records above; close_notify follows it, and whatever
            // the socket takes at once goes. Nothing here waits.
            channel->close();
            flush();
            break;
        }
        // Only after poll() said so (or a full read, which may have left more): a receive
        // that finds nothing costs a system call on every packet sent.
        if (may_read && socket_readable && channel->input_room() > 0) {
            const ssize_t got =
                ::recv(_fd.get(), in.data(), size_t(std::min(in.size(), channel->input_room())),
                       MSG_DONTWAIT);
            // Worked out before feed(), which may change the room. After a short read the next
            // receive waits for poll().
            socket_readable = got > 0 && got == std::min(in.size(), channel->input_room());
            if (got > 0) {
                channel->feed(QByteArrayView(in.constData(), got));
            } else if (got == 0) {
                input_ended = true;
                channel->end_of_input();
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                socket_failure = SocketError::from_errno(errno);
            }
        }
        summarise();
        while (channel->state() == TlsChannel::State::ESTABLISHED) {
            qsizetype want = 0;
            {
                std::lock_guard lock(_lock);
                want = MAX_UNTAKEN_PLAINTEXT - (_plaintext.size() - _plaintext_head);
                // The channel may still hold records that the socket will not announce again:
                // the reader wakes this thread once it has taken room.
                if (want <= 0)
                    _io_read_paused = true;
            }
            if (want <= 0)
                break;
            // Read without the lock: only this thread adds plaintext, so the room measured above
            // can only have grown.
            const qsizetype got = channel->read(plain.data(), std::min(want, plain.size()));
            if (got == 0)
                break;
            std::lock_guard lock(_lock);
            // Taken bytes are cut off only now and then, as each cut shifts the rest. The head and
            // the untaken bytes each stay within the limit after this, so the buffer holds at most
            // twice that.
            if (_plaintext_head > MAX_UNTAKEN_PLAINTEXT) {
                _plaintext.remove(0, _plaintext_head);
                _plaintext_head = 0;
            }
            _plaintext.append(plain.constData(), got);
            // _tls_receive asks for at most the limit less one record, so this mark is reached
            // before a full buffer pauses the reading.
            if (_plaintext.size() - _plaintext_head >= _plaintext_wanted)
                _readable.notify_all();
        }
        bool verified = false;
        {
            std::lock_guard lock(_lock);
            verified = _tls_verified;
        }
        const TlsChannel::State state = channel->state();
        if (state == TlsChannel::State::CLOSED
            || (state == TlsChannel::State::FAILED && input_ended && verified)) {
            // A verified link whose TCP stream ends is a peer that went away, as on a plain
            // link: the packets above tell a cut transfer.
            std::lock_guard lock(_lock);
            _peer_ended = true;
            input_ended = true;
            _readable.notify_all();
        } else if (state == TlsChannel::State::FAILED) {
            failure = channel->reason();
        } else if (!verified && Clock::now() >= deadline) {
            failure = state == TlsChannel::State::HANDSHAKING
                          ? channel->reason()
                          : QStringLiteral("the peer's HELLO digest did not come in time");
        }
        const bool drained = flush();
        if (!failure.isEmpty() || socket_failure)
            break; // an alert the channel made has gone with what the socket took at once
        if (stalled_since && Clock::now() - *stalled_since >= _timeout.load()) {
            socket_failure = SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
            break;
        }

        short events = 0;
        // Asking for POLLIN while nothing may be read would make poll() return at once, round
        // after round, with the same bytes still waiting.
        if (may_read && channel->input_room() > 0)
            events |= POLLIN;
        if (!drained)
            events |= POLLOUT;
        std::optional<Clock::time_point> until;
        if (!verified)
            until = deadline;
        if (stalled_since) {
            const Clock::time_point give_up = *stalled_since + _timeout.load();
            until = until ? std::min(*until, give_up) : give_up;
        }
        {
            std::lock_guard lock(_lock);
            // Queue and flag are handled under the lock that _wake_io requires: a packet queued
            // earlier is seen here, a later one finds _io_polling set. Packets held back by the
            // unsent limit do not count, since only a writable socket helps them.
            const bool more_to_encrypt = channel->state() == TlsChannel::State::ESTABLISHED
                                         && !_queue.empty() && unsent() < MAX_UNSENT_RECORDS;
            if (more_to_encrypt || _closed)
                continue;
            _io_polling = true;
        }
        pollfd waiters[2] = {{_fd.get(), events, 0}, {_wake.get(), POLLIN, 0}};
        const int ready = ::poll(waiters, 2, poll_timeout(until));
        {
            std::lock_guard lock(_lock);
            _io_polling = false;
        }
        if (ready < 0 && errno != EINTR) {
            socket_failure = SocketError::from_errno(errno);
            break;
        }
        // A hang-up or error counts too, so that the next recv() can fetch the end or the error
        // code.
        if (waiters[0].revents & (POLLIN | POLLHUP | POLLERR))
            socket_readable = true;
        if (waiters[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(_wake.get(), &count, sizeof count);
        }
    }

    guard.lock();
    if (!failure.isEmpty()) {
        print_line(QStringLiteral("⚠ Encrypted link failed: %1").arg(failure));
        _tls_failure = failure;
        if (!_failure)
            _failure = TlsFailure(failure);
    } else if (socket_failure && !_closed && !_failure) {
        // An error after a close is dropped, and an earlier failure stays.
        _failure = socket_failure;
    }
    _end_writes(std::nullopt);
    _readable.notify_all();
    _changed.notify_all();
}
