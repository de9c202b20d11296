/*
 * Opens a TCP connection to a host by trying its IPv4 addresses in the order the resolver gives
 * them. Each attempt runs on a fresh non-blocking socket, so that the wait can end at a deadline,
 * and the first to succeed is handed back in blocking mode. A failed attempt is remembered while
 * the next address is tried, and the last failure is thrown when none succeeds.
 */
#include "net/connect.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "net/socket_error.h"
#include "net/wait_ready.h"

namespace {

using Clock = std::chrono::steady_clock;

// One connect attempt that gives up at the deadline; the socket is left blocking.
UniqueFd connect_before(const sockaddr_in &address, Clock::time_point deadline)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        throw SocketError::from_errno(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // After EINTR the connect goes on in the background as it does after EINPROGRESS, so both
        // wait below instead of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR)
            throw SocketError::from_errno(errno);
        if (!wait_ready(fd.get(), POLLOUT, deadline))
            throw SocketError(SocketErrorKind::TimedOut, system_error_text(ETIMEDOUT));
        // Writable only means that the attempt has ended; SO_ERROR tells how, for example with
        // ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            throw SocketError::from_errno(errno);
        if (error != 0)
            throw SocketError::from_errno(error);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw SocketError::from_errno(errno);
    return fd;
}

} // namespace

UniqueFd connect_ipv4(const QString &host, quint16 port, std::chrono::milliseconds timeout)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (status != 0) {
        const QString reason = status == EAI_SYSTEM
                                   ? system_error_text(errno)
                                   : QString::fromLocal8Bit(::gai_strerror(status));
        throw Failure(QStringLiteral("Cannot resolve %1: %2").arg(host, reason));
    }
    // Frees the list on every way out from here, the throws included.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

    // Shared by all addresses: with 5 s, a first one that fails after 1 s leaves 4 s for the rest.
    const Clock::time_point deadline = Clock::now() + timeout;
    std::optional<SocketError> last_failure;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ai_addr, sizeof address);
        // The lookup was given no service, so the port is filled in here, in network byte order.
        address.sin_port = htons(port);
        try {
            return connect_before(address, deadline);
        } catch (const SocketError &error) {
            last_failure = error;
            // The time is used up, so further addresses would get none.
            if (error.kind() == SocketErrorKind::TimedOut)
                break;
        }
    }
    if (last_failure)
        throw *last_failure;
    throw Failure(QStringLiteral("No IPv4 address for %1").arg(host));
}
