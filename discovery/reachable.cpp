/*
 * Decides whether a found interface or address is offered, by returning the reason to skip it,
 * with an empty string for one that is kept. Addresses first go through parse_ipv4, which turns
 * them into one number, so that the range checks are plain shifts and comparisons. Nothing is
 * stored between calls, and the first check that matches gives the reason.
 */
#include "discovery/reachable.h"

#include <array>

#include <QStringList>

namespace {

// Name prefixes of the interfaces that container engines and hypervisors make on their host.
constexpr std::array<const char16_t *, 13> VIRTUAL_PREFIXES = {
    u"docker", u"br-", u"veth",    u"virbr", u"vnet",    u"lxcbr", u"lxdbr",
    u"podman", u"cni", u"flannel", u"cali",  u"vboxnet", u"vmnet"};

} // namespace

QString skipped_interface_reason(const QString &interface_name)
{
    if (interface_name.isEmpty())
        return QStringLiteral("unknown interface");
    if (interface_name == u"lo")
        return QStringLiteral("loopback interface");
    // Only the start of the name counts: "br-1a2b" is skipped, while "br0" is kept.
    for (const char16_t *prefix : VIRTUAL_PREFIXES)
        if (interface_name.startsWith(QStringView(prefix)))
            return QStringLiteral("container or virtual machine bridge %1").arg(interface_name);
    return {};
}

bool parse_ipv4(const QString &address, quint32 *value)
{
    const QStringList parts = address.split(u'.');
    if (parts.size() != 4)
        return false;
    quint32 number = 0;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        // toUInt alone would also take a sign, as in "+5".
        for (const QChar c : part)
            if (c < u'0' || c > u'9')
                return false;
        const uint octet = part.toUInt();
        // A lone "0" passes but "010" does not, since some parsers read a leading zero as octal.
        if (octet > 255 || (part.size() > 1 && part.startsWith(u'0')))
            return false;
        number = number << 8 | octet;
    }
    *value = number;
    return true;
}

QString skipped_address_reason(const QString &address)
{
    quint32 value = 0;
    if (!parse_ipv4(address, &value))
        return QStringLiteral("not an IPv4 address");
    const quint32 first = value >> 24;
    if (value == 0)
        return QStringLiteral("unspecified address");
    if (first == 0)
        return QStringLiteral("address on \"this network\" 0/8");
    if (first == 127)
        return QStringLiteral("loopback address");
    if ((value >> 16) == 0xa9fe)
        return QStringLiteral("link-local address");
    if (first >= 224 && first <= 239)
        return QStringLiteral("multicast address");
    if (first >= 240)
        return QStringLiteral("reserved or broadcast address");
    return {};
}
