// The cost of handing each chunk to the link: chunks sent back to back (no pacing) over
// loopback TCP to a peer that reads everything.
#include <chrono>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/direct_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps fractions of a microsecond, and makes bytes divided by this value come out directly as
// MB/s.
double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

} // namespace

int main(int argc, char **argv)
{
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Serves as the input length for bind, then as both input and output for getsockname, which
    // fills in the port the system chose.
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 1;
    // Connecting before accepting works on one thread because the backlog holds the connection.
    // The first end passes to the DirectSocket; the second stays a raw descriptor that main closes
    // itself.
    int ends[2] = {::socket(AF_INET, SOCK_STREAM, 0), -1};
    if (::connect(ends[0], reinterpret_cast<sockaddr *>(&address), size) != 0)
        return 1;
    ends[1] = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    auto link = std::make_shared<DirectSocket>(UniqueFd(ends[0]));
    // Drains the peer's end so that a full receive window does not stall the sender. The loop ends
    // when recv reports end of stream or an error. The static buffer keeps 1 MiB off the thread's
    // stack.
    std::thread reader([fd = ends[1]] {
        static char buffer[1 << 20];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    const QByteArray chunk(CHUNK_SIZE, 'c');
    const auto began = Clock::now();
    for (int i = 0; i < chunks; ++i)
        link->send_data(chunk, DataPacketType::FILE_CHUNK);
    // Stops when the last send_data returns, without waiting for the peer to have read the bytes.
    const auto took = Clock::now() - began;
    std::printf("send_data: %d chunks of %lld B, %.1f us per chunk, %.0f MB/s\n", chunks,
                static_cast<long long>(CHUNK_SIZE), micros(took) / chunks,
                double(chunks) * double(CHUNK_SIZE) / micros(took));
    // The shutdown makes a blocked recv return, so the join can finish. The descriptor is closed
    // only after the join, so its number cannot be reused while the reader still holds it.
    link->close();
    ::shutdown(ends[1], SHUT_RDWR);
    reader.join();
    ::close(ends[1]);
    return 0;
}
