#pragma once

#include <optional>

#include <QString>

// The IPv4 address this machine would send from towards `probe_address` (dotted quad), found
// by connecting a UDP socket, which only picks a route: nothing is sent. Empty when there is
// no route or the address does not parse.
std::optional<QString> route_source_address(const char *probe_address);
