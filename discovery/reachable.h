#pragma once

#include <QString>

// The one rule for which found addresses are offered: what cannot carry a link to another
// computer from here is skipped.

// Why an interface (as the daemon names it) is skipped, or empty when it is used: loopback,
// and the bridges and links of containers and virtual machines on this host (docker*, br-*,
// veth*, virbr*, vnet*, lxcbr*, lxdbr*, podman*, cni*, flannel*, cali*, vboxnet*, vmnet*).
// Tunnels stay: a VPN's peer is reached through one.
QString skipped_interface_reason(const QString &interface_name);

// Why an IPv4 address (dotted quad) is skipped, or empty when it is used: not an IPv4 address,
// unspecified, loopback 127/8, link-local 169.254/16, multicast, broadcast or reserved 240/4.
QString skipped_address_reason(const QString &address);

// The address as a number when it is a plain dotted quad, for callers that need one.
bool parse_ipv4(const QString &address, quint32 *value);
