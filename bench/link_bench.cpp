// The whole link, plain and encrypted side by side in one run: two DirectSockets over loopback,
// the sender and the receiver each in a process of its own so that each side's CPU is its own.
// Paced as the base protocol paces a file (0.01 s after each chunk, 0.15 s more after every
// 50th): CPU per side as a share of one core. Unpaced: the rate, MB/s.
//
//   link_bench [--paced-mib N] [--unpaced-mib N]

#include <chrono>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>

#include "connection/identity.h"
#include "connection/link_certificate.h"
#include "net/direct_socket.h"
#include "net/tls_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
// Rates are in decimal megabytes while the options count MiB, so the default 48 MiB paced run is
// 50.3 MB here.
constexpr double MB = 1e6;

// Adds the user and system time of all threads in this process, so work a socket may do on threads
// of its own is counted too. The figure is a running total: callers take two readings and
// subtract.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Port 0 lets the system pick a free port, and getsockname reads back which one, so runs never
// compete for a fixed number. One thread can do both ends because the kernel completes the connect
// against the listen backlog before accept is called. The caller owns both descriptors.
std::pair<int, int> loopback_pair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {client, server};
}

// Blocks until a whole packet has come in. std::get throws if the decoder returned anything other
// than a Packet, so a broken stream ends the run instead of being counted.
Packet read_one(DirectSocket &socket)
{
    auto decoded = read_packet([&](quint64 n) { return socket.recv_all(n); });
    return std::get<Packet>(decoded);
}

// Both ends call this at the same time, each with a fresh key. Writes are held before TLS starts,
// and tls_verified comes only after the peer's one-byte packet has been read. That packet must be
// consumed here, or run_side would count it as the first chunk. The header's length of 1 has to
// match the single byte "x".
void upgrade(DirectSocket &socket, TlsChannel::Role role)
{
    const IdentityKey key = IdentityKey::generate();
    socket.hold_writes();
    socket.start_tls(std::make_unique<TlsChannel>(role, LinkCertificate::make(key)),
                     encode_header(DataPacketType(27), 1) + QByteArray("x"),
                     Clock::now() + std::chrono::seconds(10), key.public_key());
    read_one(socket);
    socket.tls_verified();
}

struct Side {
    double seconds = 0;
    double cpu = 0;
};

// One side of one run, in this process.
Side run_side(int fd, bool sender, bool encrypted, bool paced, qint64 bytes)
{
    auto socket = std::make_shared<DirectSocket>(UniqueFd(fd));
    if (encrypted)
        upgrade(*socket, sender ? TlsChannel::Role::CLIENT : TlsChannel::Role::SERVER);
    const QByteArray chunk(CHUNK_SIZE, 'q');
    // Both sides derive the same count from the same byte total, which is how the receiver knows
    // when to stop reading. A remainder smaller than one chunk is not sent.
    const qint64 chunks = bytes / CHUNK_SIZE;
    // Both readings start after the upgrade, so key generation and the handshake are left out of
    // the encrypted figures.
    const double cpu_before = cpu_seconds();
    const Clock::time_point start = Clock::now();
    if (sender) {
        // Counting from 1 puts the long pause after chunks 50, 100 and so on: 160 ms is the usual
        // 10 plus the extra 150.
        for (qint64 i = 1; i <= chunks; ++i) {
            socket->send_data(chunk, DataPacketType::FILE_CHUNK);
            if (paced)
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 50 == 0 ? 160 : 10));
        }
        // Without this wait the sender's clock would stop once the last chunk was handed over, not
        // once the receiver had read it.
        read_one(*socket); // the receiver's answer: everything arrived
    } else {
        for (qint64 i = 0; i < chunks; ++i) {
            read_one(*socket);
            if (!paced && i % 16 == 15)
                socket->wait_for_more(DirectSocket::MAX_RECEIVE_MARK,
                                      std::chrono::milliseconds(80));
        }
        socket->send_data("done", DataPacketType::CHAT);
    }
    // Taken before close, so tearing the link down costs neither side anything in the figures.
    const Side side{std::chrono::duration<double>(Clock::now() - start).count(),
                    cpu_seconds() - cpu_before};
    socket->close();
    return side;
}

// The receiver runs in a child, which hands its figures back through a pipe.
std::pair<Side, Side> run(bool encrypted, bool paced, qint64 bytes)
{
    // The pair exists before the fork, so both processes inherit both ends. Each closes the end it
    // does not use; otherwise a spare copy would keep the connection open after its real owner
    // closed it.
    auto [client, server] = loopback_pair();
    int figures[2];
    if (::pipe(figures) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(client);
        // Side is two doubles, so its raw bytes can cross the pipe, and they fit in the pipe's
        // buffer without waiting for the parent to read. _exit then keeps the child from returning
        // into main's loop and from flushing output it inherited from the parent.
        const Side side = run_side(server, false, encrypted, paced, bytes);
        (void)!::write(figures[1], &side, sizeof side);
        ::_exit(0);
    }
    ::close(server);
    const Side sender = run_side(client, true, encrypted, paced, bytes);
    Side receiver;
    (void)!::read(figures[0], &receiver, sizeof receiver);
    ::waitpid(child, nullptr, 0);
    ::close(figures[0]);
    ::close(figures[1]);
    return {sender, receiver};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The value is in MiB and the shift turns it into bytes: 48 becomes 50331648. The default
    // applies when the option is absent or is the last argument with nothing after it.
    const auto option = [&](const char *name, qint64 otherwise) {
        const qsizetype at = args.indexOf(QString::fromLatin1(name));
        return (at >= 0 && at + 1 < args.size() ? args[at + 1].toLongLong() : otherwise) << 20;
    };
    const qint64 paced_bytes = option("--paced-mib", 48);
    const qint64 unpaced_bytes = option("--unpaced-mib", 2048);
    std::printf("%-10s %-8s %10s %14s %16s\n", "link", "pacing", "MB/s", "sender % core",
                "receiver % core");
    for (const bool paced : {true, false})
        for (const bool encrypted : {false, true}) {
            const auto [sender, receiver] =
                run(encrypted, paced, paced ? paced_bytes : unpaced_bytes);
            const double bytes = double(paced ? paced_bytes : unpaced_bytes);
            // Both the rate and the sender's share use the sender's wall time, which runs until
            // the receiver's answer. Half a CPU second over ten seconds prints as 5.00; a side
            // with several busy threads can pass 100.
            std::printf("%-10s %-8s %10.1f %14.2f %16.2f\n", encrypted ? "encrypted" : "plain",
                        paced ? "paced" : "unpaced", bytes / sender.seconds / MB,
                        100 * sender.cpu / sender.seconds, 100 * receiver.cpu / receiver.seconds);
            std::fflush(stdout);
        }
    return 0;
}
