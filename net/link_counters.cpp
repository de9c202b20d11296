#include "net/link_counters.h"

#include <cstddef>

// The C library's tcp_info stops before the byte counts; the kernel's own header has them.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::optional<LinkCounters> link_counters(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
        return std::nullopt;
    return LinkCounters{info.tcpi_bytes_acked, info.tcpi_bytes_received,
                        info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0};
}
