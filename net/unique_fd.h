#pragma once

#include <utility>

// Owns one operating-system descriptor and closes it exactly once: in reset() or the
// destructor. Move-only; -1 stands for none.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : _fd(fd)
    {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept
        : _fd(other.release())
    {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return _fd; }
    explicit operator bool() const noexcept { return _fd >= 0; }
    // Hands the descriptor on; this owner holds none afterwards.
    [[nodiscard]] int release() noexcept { return std::exchange(_fd, -1); }
    // Closes what is held, then takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int _fd = -1;
};
