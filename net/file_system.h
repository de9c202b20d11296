#pragma once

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

// A file made by create_new_file: the descriptor, or the errno value when it is empty.
struct NewFile {
    UniqueFd fd;
    int error = 0;
};

// Makes `path` as a new file open for writing, exclusively and never through a link: any
// existing entry, a link included, fails with EEXIST.
NewFile create_new_file(const QString &path);

// How far apart write_behind works on a file, and how many steps behind the one it sends to the
// disk it drops one from the page cache.
constexpr qint64 WRITE_BEHIND_STEP = qint64(4) << 20;
constexpr qint64 WRITE_BEHIND_LAG = 2;

// Call after each write to `fd` of a file written from front to back; `end_before` and
// `end_after` are its size before and after the write. Each time the write fills a step, the
// kernel starts writing that step back, and the step WRITE_BEHIND_LAG before it is dropped from
// the page cache. Nothing waits for the disk: dirty pages stay a few steps deep while the disk
// keeps up, instead of piling up until the kernel stops the writer for long pauses, and a huge
// file does not push everything else out of the page cache. Only advice to the kernel, never a
// change to the bytes: 0, or the errno value of the call that failed.
int write_behind(int fd, qint64 end_before, qint64 end_after);
