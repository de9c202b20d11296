/*
 * Waits in poll for one descriptor, and optionally a second that cuts the wait short, up to a
 * fixed deadline.
 */
#include "net/wait_ready.h"

#include <cerrno>

#include <poll.h>

#include "net/socket_error.h"

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    return wait_ready(fd, events, deadline, -1);
}

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline, int wake)
{
    while (true) {
        // Worked out again each round, so signals cannot stretch the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd waiters[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(waiters, wake >= 0 ? 2 : 1,
                                 left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30)));
        // poll also counts errors and hang-ups, so true does not promise the requested event.
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            throw SocketError::from_errno(errno);
    }
}
