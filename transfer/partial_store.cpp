/*
 * Remembers partly received files, so that a later transfer of the same file from the same peer
 * can go on from a checkpoint. Loading reads a JSON file of bounded size, drops malformed records,
 * then those whose file on disk no longer fits. Lookups and changes work on the list in memory,
 * and a change reaches the disk only when save() is called. The list runs from oldest to newest:
 * trimming takes from its front and searching starts at its end.
 */
#include "transfer/partial_store.h"

#include <algorithm>
#include <limits>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "app/constants.h"
#include "net/diagnostics.h"
#include "net/extensions.h"
#include "net/file_state.h"
#include "transfer/sha256.h"

namespace {

// Version 1 records were bound to no peer and are not read.
constexpr int STORE_VERSION = 2;

// 64-bit numbers go as decimal strings: a JSON number holds only 53 bits exactly.
QJsonValue number(quint64 value)
{
    return QString::number(value);
}

// Digits only, because toULongLong by itself would also take a plus sign or surrounding spaces.
// Twenty digits is the length of the largest value, 18446744073709551615; a greater number of that
// length fails through `ok`.
std::optional<quint64> unsigned_of(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > 20
        || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const quint64 parsed = text.toULongLong(&ok);
    return ok ? std::optional(parsed) : std::nullopt;
}

// The digits are checked here because fromHex skips invalid characters instead of failing. A limit
// of 32 bytes allows 64 digits, in lower case as toHex writes them. Empty text passes as an empty
// array, so a caller that needs a fixed length must test it.
std::optional<QByteArray> hex_of(const QJsonValue &value, qsizetype max_bytes)
{
    if (!value.isString())
        return std::nullopt;
    const QByteArray text = value.toString().toLatin1();
    if (text.size() % 2 != 0 || text.size() > 2 * max_bytes
        || !std::all_of(text.begin(), text.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return QByteArray::fromHex(text);
}

// The limit counts UTF-8 bytes, not QString's units: "é" counts as two. Empty text is refused.
std::optional<QString> text_of(const QJsonValue &value, qsizetype max_bytes)
{
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString();
    if (text.isEmpty() || text.toUtf8().size() > max_bytes)
        return std::nullopt;
    return text;
}

// The keys and encodings must stay in step with from_json. A negative mtime_ns turns into a number
// above the signed maximum, which from_json refuses, so such a record does not survive a reload.
QJsonObject to_json(const PartialRecord &record)
{
    return {
        {QStringLiteral("name"), record.name},
        {QStringLiteral("size"), number(record.size)},
        {QStringLiteral("source_tag"), QString::fromLatin1(record.source_tag.toHex())},
        {QStringLiteral("path"), record.path},
        {QStringLiteral("device"), number(record.identity.device)},
        {QStringLiteral("inode"), number(record.identity.inode)},
        {QStringLiteral("offset"), number(record.offset)},
        {QStringLiteral("sha256"), QString::fromLatin1(record.prefix_sha256.toHex())},
        {QStringLiteral("file_size"), number(record.file_size)},
        {QStringLiteral("mtime_ns"), number(quint64(record.mtime_ns))},
        {QStringLiteral("writing"), record.writing},
        {QStringLiteral("peer_key"), QString::fromLatin1(record.peer_key.toHex())},
    };
}

// One missing or malformed field drops the whole record, since a missing key reads as an undefined
// value and fails the type checks. Then the values must fit together: with size 100, offsets 1 to
// 100 pass, and an offset of 60 needs a file_size of at least 60.
std::optional<PartialRecord> from_json(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto name = text_of(object[QStringLiteral("name")], PartialStore::MAX_NAME_BYTES);
    const auto size = unsigned_of(object[QStringLiteral("size")]);
    const auto tag = hex_of(object[QStringLiteral("source_tag")], MAX_SOURCE_TAG_BYTES);
    const auto path = text_of(object[QStringLiteral("path")], PartialStore::MAX_PATH_BYTES);
    const auto device = unsigned_of(object[QStringLiteral("device")]);
    const auto inode = unsigned_of(object[QStringLiteral("inode")]);
    const auto offset = unsigned_of(object[QStringLiteral("offset")]);
    const auto digest = hex_of(object[QStringLiteral("sha256")], Sha256::SIZE);
    const auto file_size = unsigned_of(object[QStringLiteral("file_size")]);
    const auto mtime = unsigned_of(object[QStringLiteral("mtime_ns")]);
    const QJsonValue writing = object[QStringLiteral("writing")];
    const auto peer_key = hex_of(object[QStringLiteral("peer_key")], ED25519_PUBLIC_KEY_SIZE);
    // The source tag may be empty, but the peer key must have its full length, as a record is
    // bound to one peer.
    if (!name || !size || !tag || !path || !device || !inode || !offset || !digest || !file_size
        || !mtime || !writing.isBool() || !peer_key || peer_key->size() != ED25519_PUBLIC_KEY_SIZE)
        return std::nullopt;
    // A record that could not have come from a checkpoint is of no use and may be a trap.
    if (*offset == 0 || *offset > *size || digest->size() != Sha256::SIZE
        || *mtime > quint64(std::numeric_limits<qint64>::max()) || !QDir::isAbsolutePath(*path)
        || QDir::cleanPath(*path) != *path || *file_size < *offset)
        return std::nullopt;
    // Filled by position, so the order must follow the fields of PartialRecord; two swapped
    // numbers would still compile.
    return PartialRecord{*name,    *size,   *tag,       *path,          {*device, *inode},
                         *offset,  *digest, *file_size, qint64(*mtime), writing.toBool(),
                         *peer_key};
}

} // namespace

PartialStore::PartialStore(QString store_path)
    : _path(std::move(store_path))
{}

// Only the folder is taken from the settings file's path, so the store lies beside that file.
QString PartialStore::default_path()
{
    const QFileInfo settings(QSettings(ORG_NAME, APP_NAME).fileName());
    return settings.dir().filePath(APP_NAME + QStringLiteral("-partial-files.json"));
}

QByteArray PartialStore::serialise(const std::vector<PartialRecord> &records)
{
    QJsonArray list;
    for (const PartialRecord &record : records)
        list.append(to_json(record));
    // parse() accepts this version alone: raising STORE_VERSION makes it read older files as
    // holding no records.
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), STORE_VERSION},
                                     {QStringLiteral("records"), list}})
        .toJson(QJsonDocument::Compact);
}

// Content that is unfit as a whole, being too long, of another version or without a record array,
// gives an empty list; a single bad record is only skipped. The disk is not consulted here.
std::vector<PartialRecord> PartialStore::parse(QByteArrayView content)
{
    std::vector<PartialRecord> records;
    if (content.size() > MAX_STORE_BYTES)
        return records;
    const QJsonDocument document = QJsonDocument::fromJson(content.toByteArray());
    const QJsonObject top = document.object();
    if (!document.isObject() || top[QStringLiteral("version")] != QJsonValue(STORE_VERSION)
        || !top[QStringLiteral("records")].isArray())
        return records;
    for (const QJsonValue &value : top[QStringLiteral("records")].toArray()) {
        const std::optional<PartialRecord> record = from_json(value);
        if (!record)
            continue;
        // One record per path: a later one is newer.
        std::erase_if(records, [&](const PartialRecord &r) { return r.path == record->path; });
        records.push_back(*record);
    }
    // The newest are kept: were the limit 3, a list of 5 would lose its first 2.
    if (records.size() > std::size_t(MAX_RECORDS))
        records.erase(records.begin(), records.end() - MAX_RECORDS);
    return records;
}

// The list is cleared first, so a file that cannot be opened leaves an empty store rather than the
// earlier records. Records forgotten here stay in the file until the next save().
void PartialStore::load()
{
    _records.clear();
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Read one byte past the bound, so that a longer file is seen as too long.
    const QByteArray content = file.read(MAX_STORE_BYTES + 1);
    std::vector<PartialRecord> records = parse(content);
    const std::size_t parsed = records.size();
    std::erase_if(records, [](const PartialRecord &r) { return !still_matches(r); });
    _records = std::move(records);
    if (parsed != _records.size())
        print_line(QStringLiteral("RESUME: Forgot %1 partial file records whose files are gone "
                                  "or changed")
                       .arg(parsed - _records.size()));
}

std::optional<QString> PartialStore::save() const
{
    // The store may be the first thing written to its folder, so the folder is made first.
    QDir().mkpath(QFileInfo(_path).absolutePath());
    return replace_file_privately(_path, serialise(_records));
}

// A file replaced under the same name fails on its identity. For a record marked as writing, the
// file may have run on past the checkpoint: offset 4096 accepts a size of 6000 and a later time.
// Otherwise size and time must be exactly those recorded. The contents are not read.
bool PartialStore::still_matches(const PartialRecord &record)
{
    const std::optional<FileState> state = state_of_regular_entry(record.path);
    if (!state || state->identity != record.identity)
        return false;
    if (record.writing)
        return state->size >= record.offset && state->mtime_ns >= record.mtime_ns;
    return state->size == record.file_size && state->mtime_ns == record.mtime_ns;
}

// Only the immediate parent counts: for the folder /d, /d/a passes and /d/sub/a does not. Both
// sides are cleaned, so a trailing slash makes no difference. An empty or relative folder matches
// nothing.
bool PartialStore::directly_inside(const PartialRecord &record, const QString &folder)
{
    const QFileInfo entry(record.path);
    const QString name = entry.fileName();
    return !folder.isEmpty() && QDir::isAbsolutePath(folder) && !name.isEmpty() && name != u"."
           && name != u".." && !name.contains(u'/')
           && QDir::cleanPath(entry.path()) == QDir::cleanPath(folder);
}

// Name, size, source tag and peer key must all be equal, and without a peer key nothing is found.
// `dropped` tells the caller that the list in memory has changed and is not yet saved. A record
// whose file no longer fits is passed over but kept.
std::optional<PartialRecord> PartialStore::find(const QString &name, quint64 size,
                                                QByteArrayView source_tag, QByteArrayView peer_key,
                                                const QString &folder, bool *dropped)
{
    if (dropped)
        *dropped = false;
    if (peer_key.isEmpty())
        return std::nullopt;
    // Walks from the newest to the oldest, which also lets a record be erased on the way: of
    // records 0, 1 and 2, erasing 1 moves only 2, already looked at, and the walk goes on at 0.
    for (std::size_t at = _records.size(); at-- > 0;) {
        const PartialRecord &record = _records[at];
        if (record.name != name || record.size != size || record.source_tag != source_tag
            || record.peer_key != peer_key)
            continue;
        // A record of another folder, or one edited to point elsewhere, must never steer a
        // write outside this one.
        if (!directly_inside(record, folder)) {
            // Printed before the erase, because `record` refers into the list.
            print_line(QStringLiteral("RESUME: Dropped the record of %1: %2 is not a file "
                                      "directly inside the download folder %3")
                           .arg(escape_controls(record.name), escape_controls(record.path),
                                escape_controls(folder)));
            _records.erase(_records.begin() + qsizetype(at));
            if (dropped)
                *dropped = true;
            continue;
        }
        if (still_matches(record))
            return record;
    }
    return std::nullopt;
}

// Removing the path first keeps one record per path and makes the updated one the newest, so it is
// the last to be trimmed.
void PartialStore::put(const PartialRecord &record)
{
    remove(record.path);
    _records.push_back(record);
    if (_records.size() > std::size_t(MAX_RECORDS))
        _records.erase(_records.begin(), _records.end() - MAX_RECORDS);
}

// Paths are compared as plain text, so the caller must give the path just as it was recorded.
// False means there was no such record.
bool PartialStore::remove(const QString &path)
{
    return std::erase_if(_records, [&](const PartialRecord &r) { return r.path == path; }) > 0;
}
