#include "net/server_listener.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/diagnostics.h"
#include "net/socket_error.h"

ServerListener::ServerListener(quint16 port, QObject *parent)
    : QThread(parent)
    , port(port)
    , _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    qRegisterMetaType<DirectSocketPtr>();
}

ServerListener::~ServerListener() = default;

void ServerListener::stop()
{
    // The listening socket belongs to the listener thread, which closes it itself once it sees
    // the flag: closing it here could hand its number to another file under a running accept.
    running = false;
    if (_wake) {
        const std::uint64_t one = 1;
        (void)!::write(_wake.get(), &one, sizeof one);
    }
}

void ServerListener::run()
{
    try {
        // Non-blocking, so that a pending connection that vanishes between poll() and accept()
        // cannot leave accept() blocked past a stop. Accepted sockets do not inherit the flag.
        server_socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!server_socket)
            throw SocketError::from_errno(errno);
        const int yes = 1;
        if (::setsockopt(server_socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
            throw SocketError::from_errno(errno);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        if (::bind(server_socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address)
            != 0)
            throw SocketError::from_errno(errno);
        if (::listen(server_socket.get(), 1) != 0)
            throw SocketError::from_errno(errno);
        socklen_t size = sizeof address;
        if (::getsockname(server_socket.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw SocketError::from_errno(errno);
        _bound_port = ntohs(address.sin_port);
    } catch (const Failure &error) {
        print_line(QStringLiteral("Server error: %1").arg(error.description()));
        server_socket.reset();
        emit listen_failed(error.description());
        return;
    }

    print_line(QStringLiteral("Server listening on port %1").arg(_bound_port.load()));
    print_line(QStringLiteral("Waiting for peer connections..."));

    while (running) {
        try {
            // Each accept waits at most one second, and a stop's wake ends it sooner.
            pollfd waiters[2] = {{server_socket.get(), POLLIN, 0}, {_wake.get(), POLLIN, 0}};
            const int ready = ::poll(waiters, _wake ? 2 : 1, ACCEPT_WAIT_MS);
            if (ready > 0 && waiters[0].revents == 0)
                continue; // the wake: the loop sees the stop
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
            if (ready < 0)
                throw SocketError::from_errno(errno);
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            UniqueFd connection(::accept4(server_socket.get(), reinterpret_cast<sockaddr *>(&peer),
                                          &size, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue; // the connection went away before it was taken
                throw SocketError::from_errno(errno);
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            print_line(QStringLiteral("✓ New connection from %1:%2")
                           .arg(QString::fromLatin1(text))
                           .arg(ntohs(peer.sin_port)));
            emit new_connection(std::make_shared<DirectSocket>(std::move(connection)));
        } catch (const Failure &error) {
            if (running)
                print_line(QStringLiteral("Accept error: %1").arg(error.description()));
        } catch (const std::exception &error) {
            if (running)
                print_line(
                    QStringLiteral("Accept error: %1").arg(QString::fromLocal8Bit(error.what())));
        }
    }
    server_socket.reset();
    _bound_port = 0;
}
