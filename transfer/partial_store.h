#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "net/file_identity.h"

// What the receiver knows about one partial file, so that the same file sent again can go on
// where it stopped. `offset` bytes are on disk (synced) and hash to `prefix_sha256`.
struct PartialRecord {
    QString name;          // as FILE_START announced it
    quint64 size = 0;      // as FILE_START announced it
    QByteArray source_tag; // the sender's; empty when it sent none
    QString path;          // absolute, where the bytes are: directly in the download folder
    FileIdentity identity;
    quint64 offset = 0; // L, at least 1 and at most `size`
    QByteArray prefix_sha256;
    // The file as the record last saw it. While `writing`, the program went on after this
    // checkpoint, so a crash may have left more bytes and a later time; the prefix digest
    // decides then. Otherwise the file must be exactly as recorded.
    quint64 file_size = 0;
    qint64 mtime_ns = 0;
    bool writing = false;
    // The Ed25519 key the sender proved on the link the file came on: only that peer may
    // resume it.
    QByteArray peer_key;

    bool operator==(const PartialRecord &) const = default;
};

// The receiver's records of its partial files, in one small file beside the settings, written
// whole and owner-only. Newest last; bounded in count; corrupt or hostile content is dropped
// record by record, never trusted.
class PartialStore
{
public:
    static constexpr int MAX_RECORDS = 64;
    static constexpr qint64 MAX_STORE_BYTES = 256 * 1024;
    static constexpr qsizetype MAX_NAME_BYTES = 4096;
    static constexpr qsizetype MAX_PATH_BYTES = 8192;

    explicit PartialStore(QString store_path);

    // Beside the program's settings file, out of any download folder's listing.
    static QString default_path();

    // Reads the file again; records that are malformed, or whose file is gone or changed, go.
    void load();
    // Writes the records; the system's reason when it could not.
    std::optional<QString> save() const;

    const std::vector<PartialRecord> &records() const { return _records; }
    // The newest record for this announcement from the peer that proved `peer_key`, whose file
    // is still as recorded. A record it would take whose path is not a file directly inside
    // `folder` goes, with a diagnostic line; `dropped` then says so, for the caller to save.
    std::optional<PartialRecord> find(const QString &name, quint64 size, QByteArrayView source_tag,
                                      QByteArrayView peer_key, const QString &folder,
                                      bool *dropped = nullptr);
    // Adds or replaces the record for its path and makes it the newest; the oldest go past
    // MAX_RECORDS. Only in memory until save().
    void put(const PartialRecord &record);
    // True if there was one.
    bool remove(const QString &path);

    // True if the file at the record's path is still the one the record describes.
    static bool still_matches(const PartialRecord &record);
    // True if the record's path names an entry directly inside `folder`, by a plain name.
    static bool directly_inside(const PartialRecord &record, const QString &folder);

    static QByteArray serialise(const std::vector<PartialRecord> &records);
    // The well-formed records of `content`, at most MAX_RECORDS (the newest), one per path.
    static std::vector<PartialRecord> parse(QByteArrayView content);

private:
    QString _path;
    std::vector<PartialRecord> _records;
};
