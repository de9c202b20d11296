#pragma once

#include <chrono>

#include <QString>

#include "net/unique_fd.h"

// Resolves `host` to IPv4 and connects to the first address that answers within `timeout`
// in all. The socket comes back blocking. Throws SocketError for a failed connect and Failure
// when the name gives no address.
UniqueFd connect_ipv4(const QString &host, quint16 port, std::chrono::milliseconds timeout);
