// Encrypt and decrypt through two TLS channels joined in memory, one thread, no socket: the
// engine's own cost. For each write size, MB/s of plaintext through both ends and CPU seconds
// per GiB (the encrypting and the decrypting side together), and that as a share of one core
// at the pacing ceiling.
//
//   tls_bench [--mib N]

#include <chrono>
#include <cstdio>
#include <ctime>

#include <QCoreApplication>
#include <QStringList>

#include "connection/identity.h"
#include "connection/link_certificate.h"
#include "net/tls_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double PACING_CEILING = 10082461.0; // bytes per second
constexpr double MB = 1e6;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
constexpr qint64 WARM_UP = 256 << 20;

double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Moves the sender's records to the receiver as far as it takes them, and reads them out,
// as the link's I/O owner would: through buffers of its own that it reuses.
qsizetype pass(TlsChannel &from, TlsChannel &to, QByteArray &wire, QByteArray &plain)
{
    qsizetype read = 0;
    for (qsizetype got = from.take_outgoing(wire.data(), wire.size()); got > 0;
         got = from.take_outgoing(wire.data(), wire.size())) {
        for (qsizetype done = 0; done < got;) {
            done += to.feed(QByteArrayView(wire).sliced(done, got - done));
            for (qsizetype n = to.read(plain.data(), plain.size()); n > 0;
                 n = to.read(plain.data(), plain.size()))
                read += n;
        }
    }
    return read;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--mib"));
    const qint64 total = (at >= 0 && at + 1 < args.size() ? args[at + 1].toLongLong() : 2048) << 20;

    const IdentityKey client_key = IdentityKey::generate();
    const IdentityKey server_key = IdentityKey::generate();
    const LinkCertificate client_certificate = LinkCertificate::make(client_key);
    const LinkCertificate server_certificate = LinkCertificate::make(server_key);

    std::printf("== TLS 1.3 through two channels in memory, %lld MiB per write size\n",
                qlonglong(total >> 20));
    for (const qsizetype write_size : {qsizetype(128 * 1024), qsizetype(1024 * 1024)}) {
        TlsChannel client(TlsChannel::Role::CLIENT, client_certificate);
        TlsChannel server(TlsChannel::Role::SERVER, server_certificate);
        QByteArray wire(256 * 1024, Qt::Uninitialized);
        QByteArray plain(256 * 1024, Qt::Uninitialized);
        for (int round = 0; round < 10; ++round) {
            pass(client, server, wire, plain);
            pass(server, client, wire, plain);
        }
        if (client.state() != TlsChannel::State::ESTABLISHED) {
            std::printf("  handshake failed: %s\n", qPrintable(client.reason()));
            return 1;
        }
        if (write_size == 128 * 1024)
            std::printf("  %s, %s\n", qPrintable(client.version()),
                        qPrintable(client.cipher_suite()));
        QByteArray chunk(write_size, Qt::Uninitialized);
        for (qsizetype i = 0; i < chunk.size(); ++i)
            chunk[i] = char(i * 7 + (i >> 11));

        const auto send = [&](qint64 bytes) {
            qint64 received = 0;
            for (qint64 sent = 0; sent < bytes; sent += write_size) {
                if (!client.write(chunk))
                    return qint64(-1);
                received += pass(client, server, wire, plain);
            }
            return received;
        };
        // Untimed first, so that every buffer has grown to its size before the clock starts.
        if (send(WARM_UP) != WARM_UP) {
            std::printf("  warm-up failed: %s\n", qPrintable(client.reason()));
            return 1;
        }
        const double cpu_start = cpu_seconds();
        const auto start = Clock::now();
        const qint64 received = send(total);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = cpu_seconds() - cpu_start;
        if (received != total) {
            std::printf("  received %lld of %lld bytes\n", qlonglong(received), qlonglong(total));
            return 1;
        }
        const double per_gib = cpu * GIB / double(total);
        std::printf("  %4lld KiB writes  %8.1f MB/s   %6.3f CPU s/GiB (both ends)   %6.3f %% of "
                    "one core at %.0f B/s\n",
                    qlonglong(write_size >> 10), double(total) / wall / MB, per_gib,
                    100.0 * per_gib * PACING_CEILING / GIB, PACING_CEILING);
        std::fflush(stdout);
    }
    return 0;
}
