#pragma once

#include <vector>

#include <QByteArrayList>
#include <QString>

#include "transfer/folder_manifest.h"

// Why an entry of a folder being sent is left out.
enum class SkipReason {
    LINK,   // a symbolic link: never followed, never sent
    DEVICE, // a character or block device
    SOCKET,
    FIFO,
    UNREADABLE, // the walk could not read it (error says why)
    NOT_UTF8,   // a name the receiver would refuse
    BACKSLASH,  // a name holding "\", which the receiver would refuse
    TOO_DEEP,   // a folder whose contents lie past MAX_MANIFEST_DEPTH
};

QString describe(SkipReason reason);

struct SkippedEntry {
    QByteArrayList components; // relative to the top folder
    SkipReason reason = SkipReason::UNREADABLE;
    int error = 0; // errno value, for UNREADABLE
};

struct TreeWalk {
    FolderManifest manifest;
    std::vector<SkippedEntry> skipped;
    QString error; // the walk failed as a whole: the top folder unreadable, too many entries
};

// Lists the folder at `folder` as a manifest. The folder itself is opened as given (a link the
// user picked leads to its folder); nothing inside it is followed: every entry is looked at with
// AT_SYMLINK_NOFOLLOW and every folder opened with O_NOFOLLOW, from a descriptor on the folder
// that holds it.
//
// The order is stable and puts each folder before its contents: a folder's entries by their
// names' bytes, then the contents of each of its folders in that order. Beyond the entries
// themselves the walk holds one open folder per level, and nothing per entry.
TreeWalk walk_tree(const QString &folder);
