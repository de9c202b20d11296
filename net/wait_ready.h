#pragma once

#include <chrono>

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes, retrying when
// a signal interrupts the wait. Returns false when the deadline passed; throws SocketError when
// the wait itself fails.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// The same, also returning true once `wake` (an eventfd, or -1 for none) is readable.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline, int wake);
