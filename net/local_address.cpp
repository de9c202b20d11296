/*
 * Answers questions about this machine's IPv4 addresses: which one a route would use, which ones
 * the interfaces carry, and whether a given address belongs here. It also tells whether two
 * sockets are the two ends of one connection. Everything is asked of the system anew on each call,
 * so changes to the interfaces show up in the next answer.
 */
#include "net/local_address.h"

#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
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
    // Connecting a datagram socket sends nothing; it makes the kernel choose a route and bind the
    // matching source address, which getsockname then reads. The port only completes the address.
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

namespace {

QString dotted(const in_addr &address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

std::optional<sockaddr_in> ipv4_name(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    // A socket of another family also gets this far, its name cut to fit; the family field still
    // tells it apart.
    if (result != 0 || address.sin_family != AF_INET)
        return std::nullopt;
    return address;
}

// Two missing names do not count as equal, so a failed lookup cannot produce a match.
bool same(const std::optional<sockaddr_in> &a, const std::optional<sockaddr_in> &b)
{
    return a && b && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

} // namespace

std::vector<InterfaceAddress> interface_addresses()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    std::vector<InterfaceAddress> found;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET
            || !(entry->ifa_flags & IFF_UP))
            continue;
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        const QString text = dotted(address->sin_addr);
        if (!text.isEmpty())
            // By the address, not the interface: an address added to lo still reaches others.
            found.push_back({QString::fromLocal8Bit(entry->ifa_name), text,
                             ntohl(address->sin_addr.s_addr) >> 24 == 127});
    }
    return found;
}

bool is_own_address(const QString &ip)
{
    in_addr address{};
    if (::inet_pton(AF_INET, ip.toLatin1().constData(), &address) != 1)
        return false;
    const quint32 host = ntohl(address.s_addr);
    if (host >> 24 == 127 || host == INADDR_ANY)
        return true;
    // Formatting the parsed address again gives it the same spelling as the interface list, so
    // comparing text is enough.
    const QString canonical = dotted(address);
    for (const InterfaceAddress &own : interface_addresses())
        if (own.address == canonical)
            return true;
    return false;
}

bool connected_to_each_other(int first, int second)
{
    // Each end's own name must be the other's peer name. If one socket runs from port 5000 to
    // 40000 and the other from 40000 to 5000, on matching addresses, both tests hold. Testing both
    // directions rules out a socket that merely points at the other's address while the other
    // talks to someone else.
    return same(ipv4_name(first, false), ipv4_name(second, true))
           && same(ipv4_name(first, true), ipv4_name(second, false));
}
