#include "net/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/unique_fd.h"

std::optional<QString> route_source_address(const char *probe_address)
{
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    if (::inet_pton(AF_INET, probe_address, &probe.sin_addr) != 1
        || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&probe), sizeof probe) != 0)
        return std::nullopt;
    sockaddr_in own{};
    socklen_t size = sizeof own;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&own), &size) != 0
        || !::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text))
        return std::nullopt;
    return QString::fromLatin1(text);
}
