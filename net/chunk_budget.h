#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QString>

#include "net/extensions.h"

// Bounds what the packet listener has handed to the window but the window has not yet handled:
// the payload bytes and the number of packets, so that neither a few huge chats nor a stream of
// tiny ones piles up in the GUI thread's event queue. Once either is over its limit the
// listener stops reading, and TCP's own flow control slows the peer down.
class ChunkBudget
{
public:
    // The window handles everything queued before it looks at input again, so this is also the
    // longest the window's input waits behind packets: 4 MiB of chunks is a few milliseconds
    // of writing. The socket buffers on either side hold as much again.
    static constexpr qint64 DEFAULT_LIMIT = qint64(4) << 20;
    // Each queued packet costs the window a turn of its event loop, however small it is.
    static constexpr qint64 DEFAULT_PACKET_LIMIT = 32;

    explicit ChunkBudget(qint64 limit = DEFAULT_LIMIT, qint64 packet_limit = DEFAULT_PACKET_LIMIT)
        : _limit(limit)
        , _packet_limit(packet_limit)
    {}

    // Waits while what is in flight is over a limit, in slices so that `keep_waiting` (the
    // listener's stop flag and the socket's state) is looked at often; then counts one packet
    // of `bytes` in.
    void acquire(qint64 bytes, const std::function<bool()> &keep_waiting)
    {
        std::unique_lock lock(_mutex);
        while ((_in_flight > _limit || _packets > _packet_limit) && keep_waiting()) {
            _waiting = true;
            _room.wait_for(lock, std::chrono::milliseconds(50));
        }
        _waiting = false;
        _in_flight += bytes;
        ++_packets;
    }

    // Called once a packet has been handled (or dropped as stale).
    void release(qint64 bytes)
    {
        {
            std::lock_guard lock(_mutex);
            _in_flight -= bytes;
            --_packets;
        }
        _room.notify_all();
    }

    // Spare chunk buffers: the window hands back each payload it has handled, and the listener
    // reads the next large payload into one that nobody shares any more, so that an unpaced
    // peer does not make the two threads allocate and free 128 KiB per chunk between them.
    void give_back(const QByteArray &payload)
    {
        if (payload.capacity() < SPARE_MIN_CAPACITY || payload.capacity() > SPARE_MAX_CAPACITY)
            return;
        std::lock_guard lock(_mutex);
        if (qsizetype(_spares.size()) < SPARE_COUNT)
            _spares.push_back(payload);
    }
    template <class... Args>
    void give_back(const Args &...)
    {}

    // A spare buffer no longer shared (the window's copies are gone), or an empty array.
    QByteArray take_spare()
    {
        std::lock_guard lock(_mutex);
        for (auto it = _spares.begin(); it != _spares.end(); ++it) {
            if (!it->isDetached())
                continue;
            // Pairs with the release of the window's last reference: its reads of the bytes
            // happen before they are overwritten.
            std::atomic_thread_fence(std::memory_order_acquire);
            QByteArray spare = std::move(*it);
            _spares.erase(it);
            return spare;
        }
        return {};
    }

    static constexpr qsizetype SPARE_COUNT = 8;
    static constexpr qsizetype SPARE_MIN_CAPACITY = 65536;
    static constexpr qsizetype SPARE_MAX_CAPACITY = 262144;

    qint64 in_flight() const
    {
        std::lock_guard lock(_mutex);
        return _in_flight;
    }

    qint64 packets_in_flight() const
    {
        std::lock_guard lock(_mutex);
        return _packets;
    }

    // True while a packet already read waits for room: the reader has gone as far as it may.
    bool waiting() const
    {
        std::lock_guard lock(_mutex);
        return _waiting;
    }

private:
    const qint64 _limit;
    const qint64 _packet_limit;
    bool _waiting = false;
    mutable std::mutex _mutex;
    std::condition_variable _room;
    qint64 _in_flight = 0;
    qint64 _packets = 0;
    std::vector<QByteArray> _spares;
};

// The bytes that one signal's arguments hold, one overload per signal shape; the listener counts
// them in and whoever handles the signal counts the same figure out.
inline qint64 held_bytes()
{
    return 0;
}
inline qint64 held_bytes(const QByteArray &payload)
{
    return payload.size();
}
inline qint64 held_bytes(const QString &filename, quint64, const QByteArray &payload)
{
    return qint64(filename.size() * sizeof(QChar)) + payload.size();
}
inline qint64 held_bytes(const Packet &packet)
{
    return qint64(packet.file_start.filename.size() * sizeof(QChar)) + packet.payload.size();
}
inline qint64 held_bytes(const Hello &hello)
{
    qint64 bytes = hello.software.size() * qint64(sizeof(QChar)) + hello.public_key.size()
                   + hello.nonce.size();
    for (const QByteArray &name : hello.extensions)
        bytes += name.size();
    return bytes;
}
inline qint64 held_bytes(const FileDigest &digest)
{
    return digest.sha256.size();
}
inline qint64 held_bytes(const FileVerdict &verdict)
{
    return verdict.receiver_sha256.size();
}
inline qint64 held_bytes(const FileReject &)
{
    return 0;
}
inline qint64 held_bytes(const VerifyProgress &)
{
    return 0;
}
