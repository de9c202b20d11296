/*
 * Plays one end of a TCP link, running Qt events while it waits for the other. Sends pass through
 * send_raw(), which writes bytes as they are or, once start_tls() has made a channel, encrypts
 * them first. Packet reads pass through _read_exact(), which takes from the socket or from the
 * decrypted bytes that _pump_tls() gathers. accept() after listen(), connect_to() or adopt()
 * provides the descriptor, and close() drops it together with the TLS state.
 */
#include "scripted_peer.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtEndian>

#include "connection/link_certificate.h"

namespace {

bool wait_readable(int fd, QDeadlineTimer &deadline)
{
    // Short polls take turns with Qt events, since the awaited bytes may come from code on this
    // very thread. A hang-up or error also counts as readable; the caller's next call on the
    // descriptor then reports it.
    while (!deadline.hasExpired()) {
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, 5) > 0)
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return false;
}

} // namespace

ScriptedPeer::~ScriptedPeer()
{
    close();
    if (_listen_fd >= 0)
        ::close(_listen_fd);
}

quint16 ScriptedPeer::listen()
{
    _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(_listen_fd, 4);
    // The port was left at 0 for the bind, so the system picked one, and getsockname() tells
    // which.
    socklen_t size = sizeof address;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

bool ScriptedPeer::accept(int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    if (!wait_readable(_listen_fd, deadline))
        return false;
    // The old link is closed only now, so a timeout above leaves it in place. The new one starts
    // plain, as close() drops the TLS state.
    close();
    _fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return _fd >= 0;
}

bool ScriptedPeer::connection_waiting() const
{
    pollfd waiter{_listen_fd, POLLIN, 0};
    return _listen_fd >= 0 && ::poll(&waiter, 1, 0) > 0;
}

bool ScriptedPeer::connect_to(quint16 port, const char *ip)
{
    close();
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    // This succeeds once the kernel has queued the connection, which can be before the program
    // accepts it.
    if (::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

void ScriptedPeer::adopt(int fd)
{
    // The descriptor belongs to this peer from here on and is closed with it.
    close();
    _fd = fd;
}

bool ScriptedPeer::start_tls(TlsChannel::Role role, const IdentityKey &key, int timeout_ms)
{
    _tls = std::make_unique<TlsChannel>(role, LinkCertificate::make(key));
    QDeadlineTimer deadline(timeout_ms);
    // Each round sends what the channel has ready, then waits for the answer; one deadline covers
    // the whole handshake.
    while (_tls->state() == TlsChannel::State::HANDSHAKING) {
        if (!_send_wire(_tls->take_outgoing()) || !_pump_tls(deadline))
            return false;
    }
    // Leaving the loop only means that the handshake is no longer running, so success needs the
    // state checked as well.
    return _send_wire(_tls->take_outgoing()) && _tls->state() == TlsChannel::State::ESTABLISHED;
}

bool ScriptedPeer::_pump_tls(QDeadlineTimer &deadline)
{
    if (!wait_readable(_fd, deadline))
        return false;
    char buffer[65536];
    const ssize_t got = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // 0 is the end of the stream, which the channel has to hear of. After EAGAIN or EINTR nothing
    // is fed, and the caller simply tries again.
    if (got == 0)
        _tls->end_of_input();
    else if (got > 0)
        _tls->feed(QByteArrayView(buffer, got));
    else if (errno != EAGAIN && errno != EINTR)
        return false;
    for (QByteArray piece; !(piece = _tls->read()).isEmpty();)
        _plaintext.append(piece);
    // An alert or a key update the channel made on the way goes out as well.
    if (!_send_wire(_tls->take_outgoing()))
        return false;
    // At the end of the stream this is still true while decrypted bytes wait, so _read_exact() can
    // hand out what came before the close. It checks the amount itself.
    return got != 0 || !_plaintext.isEmpty();
}

bool ScriptedPeer::send_raw(const QByteArray &bytes)
{
    if (!_tls)
        return _send_wire(bytes);
    // write() leaves the encrypted bytes in the channel; they reach the socket only through
    // take_outgoing().
    return _tls->write(bytes) && _send_wire(_tls->take_outgoing());
}

bool ScriptedPeer::_send_wire(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // One call may take only part: of 100000 bytes with 60000 taken, the next starts at 60000
        // with 40000 left. MSG_NOSIGNAL turns a closed link into an error, where SIGPIPE would end
        // the test.
        const ssize_t sent = ::send(_fd, bytes.constData() + done, size_t(bytes.size() - done),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += sent;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The program reads on its own threads, but chunks are written on the GUI thread.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd waiter{_fd, POLLOUT, 0};
            ::poll(&waiter, 1, 5);
            continue;
        }
        return false;
    }
    return true;
}

bool ScriptedPeer::send_packet(quint8 type, const QByteArray &payload)
{
    return send_raw(wire_packet(type, payload));
}

bool ScriptedPeer::_read_exact(char *into, qsizetype n, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    if (_tls) {
        while (_plaintext.size() < n) {
            if (_tls->state() != TlsChannel::State::ESTABLISHED || !_pump_tls(deadline))
                return false;
        }
        std::memcpy(into, _plaintext.constData(), size_t(n));
        // What was decrypted beyond n stays for the next read: of 12 bytes with n = 5, 7 remain.
        _plaintext.remove(0, n);
        return true;
    }
    qsizetype done = 0;
    while (done < n) {
        if (!wait_readable(_fd, deadline))
            return false;
        const ssize_t got = ::recv(_fd, into + done, size_t(n - done), MSG_DONTWAIT);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        done += got;
    }
    return true;
}

std::optional<RawPacket> ScriptedPeer::read_packet(int timeout_ms)
{
    if (_fd < 0)
        return std::nullopt;
    char header[HEADER_SIZE];
    // Header and payload each get the full timeout. If the payload fails to come, the header is
    // already used up, so a later read would not start at a packet's front.
    if (!_read_exact(header, HEADER_SIZE, timeout_ms))
        return std::nullopt;
    RawPacket packet;
    packet.type = quint8(header[0]);
    const quint32 length = qFromBigEndian<quint32>(header + 1);
    packet.payload.resize(length);
    if (length > 0 && !_read_exact(packet.payload.data(), length, timeout_ms))
        return std::nullopt;
    return packet;
}

std::optional<RawPacket> ScriptedPeer::read_until(DataPacketType type, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        // At least 1 ms, because the time left can round down to 0, and a wait of 0 fails without
        // looking at the socket.
        auto packet = read_packet(int(std::max<qint64>(1, deadline.remainingTime())));
        if (!packet)
            return std::nullopt;
        if (packet->is(type))
            return packet;
    }
    return std::nullopt;
}

bool ScriptedPeer::wait_closed(int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    char sink[65536];
    while (_fd >= 0) {
        if (!wait_readable(_fd, deadline))
            return false;
        const ssize_t got = ::recv(_fd, sink, sizeof sink, MSG_DONTWAIT);
        // A reset counts as closed, just like an orderly end. The descriptor itself stays open
        // until close().
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return true;
}

QByteArray ScriptedPeer::read_available(int timeout_ms)
{
    QByteArray bytes;
    QDeadlineTimer deadline(timeout_ms);
    char buffer[65536];
    // Runs until the time is up or the link ends, however early bytes come. They are taken
    // straight from the socket, so on a TLS link they are still encrypted.
    while (_fd >= 0 && wait_readable(_fd, deadline)) {
        const ssize_t got = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            break;
        bytes.append(buffer, got);
    }
    return bytes;
}

void ScriptedPeer::close()
{
    if (_fd >= 0)
        ::close(_fd);
    // -1 makes a second close() harmless. The listening socket stays open, so accept() can take
    // another link.
    _fd = -1;
    _tls.reset();
    _plaintext.clear();
}

void ScriptedPeer::reset()
{
    if (_fd < 0)
        return;
    // Lingering for 0 seconds makes the close drop unsent data and send a reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close();
}

std::pair<int, int> loopback_pair()
{
    ScriptedPeer listener;
    const quint16 port = listener.listen();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // The connect above needs no accept() to finish, as the kernel queues the connection, so one
    // thread can do both ends.
    listener.accept(5000);
    const int server = listener.fd();
    // Hand the accepted descriptor over without closing it.
    const int handed = ::dup(server);
    // The listener closes its own descriptors on return; the duplicate keeps the server end open.
    // The caller has to close both.
    return {client, handed};
}

QByteArray wire_packet(quint8 type, const QByteArray &payload)
{
    QByteArray bytes(HEADER_SIZE, Qt::Uninitialized);
    bytes[0] = char(type);
    // The length counts the payload alone, high byte first: 256 bytes give 00 00 01 00 after the
    // type.
    qToBigEndian(quint32(payload.size()), bytes.data() + 1);
    return bytes + payload;
}

int unread_bytes(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

int unsent_bytes(int fd)
{
    int count = 0;
    // The count includes bytes sent but not yet acknowledged. 0 means that the other end's kernel
    // has them, not that its program has read them.
    return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}
