#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Files that hold a secret: owner-only, never reached through a link.

enum class PrivateReadStatus {
    OK,
    MISSING,
    NOT_PRIVATE, // a link, not a regular file, not ours, or readable by group or others
    TOO_LARGE,
    FAILED, // any other error; `error` says which
};

struct PrivateRead {
    PrivateReadStatus status = PrivateReadStatus::FAILED;
    QByteArray bytes;
    int error = 0;
};

// Makes `path` a folder only its owner can enter, creating it (and its parents) if need be.
// Returns 0 or the errno value.
int make_private_folder(const QString &path);

// Reads a whole file of at most `max_size` bytes, only if it is a regular file of this user with
// no permission for group or others.
PrivateRead read_private_file(const QString &path, qsizetype max_size);

// Writes `bytes` to a new 0600 file beside `path`, then renames it over `path`, so a crash
// leaves either the old file or the new one whole. Returns 0 or the errno value.
int write_private_file(const QString &path, QByteArrayView bytes);

// Removes the entry at `path` itself, a link rather than its target. Returns 0 or the errno value.
int remove_entry(const QString &path);
