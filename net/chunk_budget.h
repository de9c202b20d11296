#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// Bounds the chunk data that the packet listener has handed to the window but the window has
// not yet written. Without it a peer that sends faster than the disk takes its chunks would pile
// them up in the GUI thread's event queue without limit; with it the listener stops reading,
// and TCP's own flow control slows the peer down.
class ChunkBudget
{
public:
    static constexpr qint64 DEFAULT_LIMIT = qint64(32) << 20;

    explicit ChunkBudget(qint64 limit = DEFAULT_LIMIT)
        : _limit(limit)
    {}

    // Waits while the data in flight is over the limit, in slices so that `keep_waiting` (the
    // listener's stop flag and the socket's state) is looked at often; then counts `bytes` in.
    void acquire(qint64 bytes, const std::function<bool()> &keep_waiting)
    {
        std::unique_lock lock(_mutex);
        while (_in_flight > _limit && keep_waiting())
            _room.wait_for(lock, std::chrono::milliseconds(50));
        _in_flight += bytes;
    }

    // Called once a chunk has been handled (written, or dropped).
    void release(qint64 bytes)
    {
        {
            std::lock_guard lock(_mutex);
            _in_flight -= bytes;
        }
        _room.notify_all();
    }

    qint64 in_flight() const
    {
        std::lock_guard lock(_mutex);
        return _in_flight;
    }

private:
    const qint64 _limit;
    mutable std::mutex _mutex;
    std::condition_variable _room;
    qint64 _in_flight = 0;
};
