#pragma once

#include <optional>

#include <QtGlobal>

// What the system counts of a TCP link: bytes the peer acknowledged and bytes that came in,
// and whether sent bytes still wait for the peer's acknowledgement.
struct LinkCounters {
    quint64 bytes_acked = 0;
    quint64 bytes_received = 0;
    bool unacknowledged = false;
};

// None when `fd` is no TCP socket, or the system does not keep these counts.
std::optional<LinkCounters> link_counters(int fd);
