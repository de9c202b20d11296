#include "net/unique_fd.h"

#include <unistd.h>

void UniqueFd::reset(int fd) noexcept
{
    // No retry on EINTR: on Linux the descriptor is gone either way, and a retry could close
    // a number that another thread has just been given.
    if (const int old = std::exchange(_fd, fd); old >= 0)
        ::close(old);
}
