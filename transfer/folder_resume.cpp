/*
 * Keeps the resume records in memory and turns them to and from one compact JSON array on disk.
 * load() replaces what is in memory and passes each record that survives its checks through put(),
 * so the file is held to the same uniqueness and bound as records added while running. put() and
 * remove() change only memory; nothing reaches the disk until save(). The vector's order, oldest
 * first, carries over into the file.
 */
#include "transfer/folder_resume.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "net/private_file.h"
#include "net/socket_error.h"
#include "transfer/folder_manifest.h"
#include "transfer/sha256.h"

namespace {

std::optional<QByteArray> hex_field(const QJsonObject &object, const char *key, qsizetype size)
{
    // fromHex() skips characters that are not hex digits, and a missing field gives empty bytes,
    // so the length check is what rejects both.
    const QByteArray bytes =
        QByteArray::fromHex(object.value(QLatin1StringView(key)).toString().toLatin1());
    if (bytes.size() != size)
        return std::nullopt;
    return bytes;
}

} // namespace

FolderResumeStore::FolderResumeStore(QString path)
    : _path(std::move(path))
{}

QString FolderResumeStore::beside(const QString &partial_store_path)
{
    // Only the last suffix is dropped: "a/partials.json" gives "a/partials-folders.json".
    const QFileInfo partials(partial_store_path);
    return partials.dir().filePath(partials.completeBaseName() + QStringLiteral("-folders.json"));
}

void FolderResumeStore::load()
{
    // Cleared before the read, so a failed read leaves an empty store, not stale records.
    _records.clear();
    const PrivateRead read = read_private_file(_path, MAX_STORE_BYTES);
    if (read.status != PrivateReadStatus::OK)
        return;
    // Text that is not a JSON array yields an empty list, and an element that is not an object
    // fails the field checks below.
    const QJsonArray list = QJsonDocument::fromJson(read.bytes).array();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        FolderResumeRecord record;
        const auto key = hex_field(object, "peer_key", 32);
        const auto digest = hex_field(object, "manifest_sha256", Sha256::SIZE);
        const auto prefix = hex_field(object, "prefix_sha256", Sha256::SIZE);
        const double entry = object.value(u"entry").toDouble(-1);
        const double offset = object.value(u"offset").toDouble(-1);
        // `entry` may equal the maximum, since it counts settled entries. The offset limit lies
        // below 2^53, up to which a double holds whole numbers exactly.
        if (!key || !digest || !prefix || entry < 0 || entry > double(MAX_MANIFEST_ENTRIES)
            || offset < 0 || offset > 9.0e15)
            continue;
        record.peer_key = *key;
        record.manifest_sha256 = *digest;
        record.prefix_sha256 = *prefix;
        record.top_path = object.value(u"top_path").toString();
        record.entry = quint32(entry);
        record.offset = quint64(offset);
        // Clamped before the cast, because converting a double outside the range of quint32 is
        // undefined.
        record.received = quint32(std::clamp(object.value(u"received").toDouble(), 0.0, 1e9));
        record.failed = quint32(std::clamp(object.value(u"failed").toDouble(), 0.0, 1e9));
        for (const QJsonValue &line : object.value(u"failures").toArray())
            if (record.failures.size() < 20)
                record.failures << line.toString().left(1024);
        // A relative path would depend on the working directory.
        if (record.top_path.isEmpty() || !QFileInfo(record.top_path).isAbsolute())
            continue;
        put(record);
    }
}

std::optional<QString> FolderResumeStore::save() const
{
    QDir().mkpath(QFileInfo(_path).absolutePath());
    QJsonArray list;
    for (const FolderResumeRecord &record : _records) {
        QJsonObject object;
        object[u"peer_key"] = QString::fromLatin1(record.peer_key.toHex());
        object[u"manifest_sha256"] = QString::fromLatin1(record.manifest_sha256.toHex());
        object[u"prefix_sha256"] = QString::fromLatin1(record.prefix_sha256.toHex());
        object[u"top_path"] = record.top_path;
        object[u"entry"] = double(record.entry);
        object[u"offset"] = double(record.offset);
        object[u"received"] = double(record.received);
        object[u"failed"] = double(record.failed);
        object[u"failures"] = QJsonArray::fromStringList(record.failures);
        list.append(object);
    }
    // A non-zero result is a system error number; success returns no text.
    if (const int error =
            write_private_file(_path, QJsonDocument(list).toJson(QJsonDocument::Compact)))
        return system_error_text(error);
    return std::nullopt;
}

std::optional<FolderResumeRecord> FolderResumeStore::find(const QByteArray &peer_key,
                                                          const QByteArray &manifest_sha256) const
{
    for (auto record = _records.rbegin(); record != _records.rend(); ++record)
        if (record->peer_key == peer_key && record->manifest_sha256 == manifest_sha256)
            return *record;
    return std::nullopt;
}

void FolderResumeStore::put(const FolderResumeRecord &record)
{
    remove(record.peer_key, record.manifest_sha256);
    _records.push_back(record);
    // One record was added, so dropping one is enough: a 17th pushes out the oldest.
    if (_records.size() > std::size_t(MAX_RECORDS))
        _records.erase(_records.begin());
}

bool FolderResumeStore::remove(const QByteArray &peer_key, const QByteArray &manifest_sha256)
{
    const auto before = _records.size();
    std::erase_if(_records, [&](const FolderResumeRecord &record) {
        return record.peer_key == peer_key && record.manifest_sha256 == manifest_sha256;
    });
    return _records.size() != before;
}
