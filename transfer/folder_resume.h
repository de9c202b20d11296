#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

// Where a folder cut short stands, so that the same folder sent again by the same peer goes on
// there: every entry before `entry` is settled (received, or failed and counted), and the
// file `entry` has its first `offset` bytes on disk, synced, hashing to `prefix_sha256`.
struct FolderResumeRecord {
    QByteArray peer_key;        // the Ed25519 key the sender proved: only it may resume
    QByteArray manifest_sha256; // of the manifest's bytes: the same folder, as it was walked
    QString top_path;           // the top folder, directly in the download folder
    quint32 entry = 0;
    quint64 offset = 0;
    QByteArray prefix_sha256;
    quint32 received = 0;
    quint32 failed = 0;
    QStringList failures;

    bool operator==(const FolderResumeRecord &) const = default;
};

// The receiver's records of folders cut short, in one small owner-only file beside the records
// of partial files (the same store's folder half): newest last, bounded, and what is malformed
// is dropped record by record.
class FolderResumeStore
{
public:
    static constexpr int MAX_RECORDS = 16;
    static constexpr qint64 MAX_STORE_BYTES = 256 * 1024;

    explicit FolderResumeStore(QString path);
    // Beside the partial files' store at `partial_store_path`.
    static QString beside(const QString &partial_store_path);

    void load();
    std::optional<QString> save() const;
    std::optional<FolderResumeRecord> find(const QByteArray &peer_key,
                                           const QByteArray &manifest_sha256) const;
    // Replaces the record of the same peer and manifest and makes it the newest.
    void put(const FolderResumeRecord &record);
    bool remove(const QByteArray &peer_key, const QByteArray &manifest_sha256);
    const std::vector<FolderResumeRecord> &records() const { return _records; }

private:
    QString _path;
    std::vector<FolderResumeRecord> _records;
};
