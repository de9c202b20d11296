#pragma once

#include <optional>

#include <QByteArrayView>
#include <QString>

#include "net/file_identity.h"
#include "net/unique_fd.h"

// What a partial file's record compares with the disk: which file, how long, last written when.
struct FileState {
    FileIdentity identity;
    quint64 size = 0;
    qint64 mtime_ns = 0;
};

// The state of the regular file at `path` itself (a link is not followed); empty for anything
// else or nothing.
std::optional<FileState> state_of_regular_entry(const QString &path);

// The state of the file open on `fd`.
std::optional<FileState> state_of_descriptor(int fd);

// The modification time of the file at `path`, links followed: a sender's source tag.
std::optional<qint64> modification_time_ns(const QString &path);

// Makes sure the file's bytes so far are on disk; the system's reason on failure. A file system
// that cannot sync (EINVAL) says nothing about the bytes and counts as done.
std::optional<QString> sync_data(int fd);

// Replaces the file at `path` with `data` so that a reader sees the old or the new content,
// never a mix: written beside it with owner-only permissions, synced, then renamed over it.
std::optional<QString> replace_file_privately(const QString &path, QByteArrayView data);

// Opens the existing regular file `name` directly inside `folder`, relative to the folder's
// descriptor and never through a link, for writing at `length`, after cutting it back to
// `length`, but only if it is still `identity` and holds at least `length` bytes.
struct ReopenedFile {
    UniqueFd fd;
    QString error; // when fd is empty
};
ReopenedFile reopen_for_append(const QString &folder, const QString &name,
                               const FileIdentity &identity, quint64 length);
