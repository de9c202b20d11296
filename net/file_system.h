#pragma once

#include <chrono>
#include <optional>

#include <QtGlobal>
#include <QString>

#include "net/unique_fd.h"

// True if `path` names an entry of any kind. Links are not followed, so a dangling link counts.
bool entry_exists(const QString &path);

// The size of the file at `path`; a folder fails with EISDIR, since it has no bytes to send.
// Throws Failure with the system's description.
quint64 size_of_file(const QString &path);

// Makes sure what was written to `fd` is on disk: 0, or the errno value. A file system that
// cannot sync (EINVAL) says nothing about the bytes, so it counts as done.
int sync_to_disk(int fd);
// Writes out everything of the file system that holds `folder`, names and bytes of every file
// in it alike: one sync for a batch of files. 0, or errno.
int sync_file_system_of(const QString &folder);
// Opens `path` (a file or a folder, links not followed) and syncs it: 0, or errno.
int sync_entry(const QString &path);
// A second descriptor of the open file `fd`, for a sync on another thread; none on failure.
UniqueFd duplicate_descriptor(int fd);

// A file made by create_new_file: the descriptor, or the errno value when it is empty.
struct NewFile {
    UniqueFd fd;
    int error = 0;
};

// Makes `path` as a new file open for writing, exclusively and never through a link: any
// existing entry, a link included, fails with EEXIST.
NewFile create_new_file(const QString &path);

// Writeback in step with a file that comes in fast and is written from front to back. Each
// time a write fills a step, and the step filled sooner than FAST_STEP after the one before,
// the kernel starts writing that step back and the step LAG before it is dropped from the page
// cache. Nothing waits for the disk: dirty pages stay a few steps deep while the disk keeps up,
// instead of piling up until the kernel stops the writer for long pauses, and a huge file does
// not push everything else out of the page cache. A slower file is left to the kernel's own
// writeback, which keeps far ahead of it, so that its writer does not take on that work.
class WriteBehind
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr qint64 STEP = qint64(4) << 20;
    static constexpr qint64 LAG = 2;
    // 4 MiB in 100 ms is 42 MB/s, four times a paced sender's rate.
    static constexpr std::chrono::milliseconds FAST_STEP{100};

    // Call after each write to `fd`; `end_before` and `end_after` are the file's size before
    // and after it. Only advice to the kernel, never a change to the bytes: 0, or the errno
    // value of the call that failed.
    int written(int fd, qint64 end_before, qint64 end_after, Clock::time_point now = Clock::now());

private:
    std::optional<Clock::time_point> _last_step;
};
