#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

#include "net/extensions.h"

// The bounds of a folder that this program sends or takes, in one place (docs/folders.md).
inline constexpr quint16 MANIFEST_VERSION = 1;
inline constexpr qsizetype MAX_MANIFEST_BYTES = qsizetype(64) << 20;
inline constexpr qsizetype MAX_MANIFEST_ENTRIES = 250'000;
// The most components an entry's path has below the top folder.
inline constexpr int MAX_MANIFEST_DEPTH = 64;
// Linux's NAME_MAX and PATH_MAX, in bytes: what ext4, btrfs, xfs and tmpfs all allow. The path
// counts the download folder, the top folder and a terminating NUL.
inline constexpr qsizetype MAX_COMPONENT_BYTES = 255;
inline constexpr qsizetype MAX_PATH_BYTES = 4096;
// Only the permission bits travel; the set-user-ID, set-group-ID and sticky bits among them are
// dropped on arrival.
inline constexpr quint32 MANIFEST_MODE_BITS = 07777;
inline constexpr quint32 ARRIVING_MODE_BITS = 0777;

enum class EntryKind : quint8 {
    FILE = 1,
    FOLDER = 2,
};

struct ManifestEntry {
    QByteArrayList components; // UTF-8, relative to the top folder, never empty
    EntryKind kind = EntryKind::FILE;
    quint64 size = 0;    // 0 for a folder
    quint32 mode = 0;    // permission bits as the sender has them
    qint64 mtime_ns = 0; // since the epoch

    bool operator==(const ManifestEntry &) const = default;
};

// The whole folder: its own name, mode and time, then every entry, each folder before what is
// in it. The receiver applies a folder's mode and time after its contents, in reverse order.
struct FolderManifest {
    QByteArray name; // the top folder's name, one UTF-8 component
    quint32 mode = 0755;
    qint64 mtime_ns = 0;
    std::vector<ManifestEntry> entries;

    bool operator==(const FolderManifest &) const = default;
};

// Encodes what the decoder takes back; throws FramingError for what decode_manifest would
// refuse as malformed (the checks of check_manifest are left to the receiver).
QByteArray encode_manifest(const FolderManifest &manifest);
// Every declared count and length is held against its bound before anything is read or
// reserved for it.
Decoded<FolderManifest> decode_manifest(QByteArrayView payload);

enum class ManifestRefusal {
    EMPTY_COMPONENT,
    DOT,
    DOT_DOT,
    ABSOLUTE_PATH, // a first component that is empty: the path began with "/"
    NUL,
    SEPARATOR,
    NOT_UTF8,
    COMPONENT_TOO_LONG,
    PATH_TOO_LONG,
    DUPLICATE,
    NORMALISED_DUPLICATE,
    FILE_AND_FOLDER,
    UNDER_A_FILE,
    MISSING_PARENT,
    TOO_MANY_ENTRIES,
    TOO_DEEP,
    FOLDER_WITH_SIZE,
    MODE_OUT_OF_RANGE,
    TOO_LARGE_FOR_FREE_SPACE,
};

// A short text a person can read, for the row's tooltip and the chat line.
QString describe(ManifestRefusal reason);

struct ManifestProblem {
    ManifestRefusal reason;
    qsizetype entry = -1; // index into entries; -1 for the top folder or the tree as a whole
    QString text;         // describe(reason), with the path that has it
};

// The receiver's check of the whole manifest, before anything is made. `free_bytes` is the
// space left where the tree would go; `base_path_bytes` the length in bytes of the download
// folder's path, which counts against MAX_PATH_BYTES; `name_max_bytes` the longest name that
// its file system takes, if shorter than MAX_COMPONENT_BYTES (eCryptfs takes 143). Nothing, or
// the first problem found.
std::optional<ManifestProblem> check_manifest(const FolderManifest &manifest, quint64 free_bytes,
                                              qsizetype base_path_bytes = 0,
                                              qsizetype name_max_bytes = MAX_COMPONENT_BYTES);

// The path as a person reads it: components joined by "/", with invalid UTF-8, control
// characters and direction marks replaced by U+FFFD.
QString display_path(const QByteArrayList &components);
