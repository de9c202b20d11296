#pragma once

#include <optional>
#include <vector>

#include <QString>

// The IPv4 address this machine would send from towards `probe_address` (dotted quad), found
// by connecting a UDP socket, which only picks a route: nothing is sent. Empty when there is
// no route or the address does not parse.
std::optional<QString> route_source_address(const char *probe_address);

// One IPv4 address of an interface of this machine that is up.
struct InterfaceAddress {
    QString interface_name;
    QString address;
    bool loopback = false; // in 127.0.0.0/8
};

// Every IPv4 address of the interfaces that are up, in the system's order; empty when the
// system cannot tell.
std::vector<InterfaceAddress> interface_addresses();

// True if a connection to `ip` (dotted quad) reaches this machine: a loopback address, the
// unspecified address, or one of its interfaces' addresses.
bool is_own_address(const QString &ip);

// True if the two connected sockets are the two ends of one connection, as when a program
// connects to its own listening socket.
bool connected_to_each_other(int first, int second);
