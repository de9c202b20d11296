#pragma once

#include <optional>

#include <QString>

// What names one file on one file system, whatever path leads to it.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// The identity of the file open on `fd`; empty if the system cannot say.
std::optional<FileIdentity> identity_of_descriptor(int fd);

// The identity of the entry at `path` itself (a link is not followed); empty if there is none.
std::optional<FileIdentity> identity_of_entry(const QString &path);

// Removes the entry at `path` only if it is still the regular file `identity` and holds no
// byte; true if it was removed.
bool remove_if_empty(const QString &path, const FileIdentity &identity);
