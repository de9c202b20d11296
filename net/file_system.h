#pragma once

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
