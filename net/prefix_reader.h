#pragma once

#include <atomic>
#include <functional>

#include <QByteArrayView>
#include <QString>

struct PrefixRead {
    enum Status { DONE, CANCELLED, SHORT_FILE, FAILED };
    Status status = DONE;
    quint64 bytes_read = 0;
    QString error; // the system's text, for FAILED
};

// Reads the first `length` bytes of a file in large pieces, with the kernel told to read
// ahead sequentially, and hands each piece to `sink` in order. `cancel` is looked at before
// each piece. Blocking: meant for a worker thread.
class PrefixReader
{
public:
    static constexpr qsizetype PIECE_SIZE = 8 * 1024 * 1024;

    // FROM_DISK drops the file's clean cached pages before and behind the read: the bytes then
    // come from the disk, not from what the page cache kept of the writes, and a terabyte read
    // does not push everything else out of the cache.
    enum class Cache { USE, FROM_DISK };

    using Sink = std::function<void(QByteArrayView piece)>;
    static PrefixRead read(const QString &path, quint64 length, const Sink &sink,
                           const std::atomic<bool> &cancel, Cache cache = Cache::USE);
};
