/*
 * Turns a folder's listing into bytes and back, and judges whether a decoded listing may be made
 * on disk. Decoding proves only the shape: the version, the counts and lengths, known kinds and no
 * bytes left over. Whether the names, modes and sizes are acceptable is left to check_manifest, so
 * a receiver needs both, decode_manifest first. Integers travel big-endian, and a name is a
 * quint16 length followed by its bytes. A listing that breaks the rules makes the encoder throw
 * FramingError, the decoder return an ExtensionError, and the check return the first problem it
 * meets.
 */
#include "transfer/folder_manifest.h"

#include <algorithm>

#include <QHash>
#include <QSet>
#include <QtEndian>

#include "net/packet.h"
#include "net/socket_error.h"

namespace {

// version and entry count; then the top folder's name, and its mode and time
constexpr qsizetype COUNTS_SIZE = 2 + 4;
constexpr qsizetype TOP_FIXED_SIZE = 4 + 8;
// kind and component count before the components; size, mode and time after them
constexpr qsizetype ENTRY_HEAD_SIZE = 1 + 2;
constexpr qsizetype ENTRY_TAIL_SIZE = 8 + 4 + 8;
constexpr qsizetype LENGTH_SIZE = 2;

// The argument's type sets the width in the payload, so callers cast counts and kinds to the very
// type that decode_manifest reads back. A changed field type here changes the format.
template <class T>
void append_be(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

void append_component(QByteArray &out, const QByteArray &component)
{
    if (component.size() > MAX_COMPONENT_BYTES)
        throw FramingError(QStringLiteral("folder manifest name longer than its limit"));
    // The length is in bytes, not letters: “é” in UTF-8 goes out as 00 02 C3 A9.
    append_be(out, quint16(component.size()));
    out.append(component);
}

// Reads front to back; each read first makes sure the bytes are there.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes)
        : _bytes(bytes)
    {}

    // The reads below do not check bounds themselves: the caller asks here first, once for a whole
    // group of fixed fields. Comparing what is left, instead of adding count to _at, keeps a large
    // count from overflowing.
    bool has(qsizetype count) const { return _bytes.size() - _at >= count; }
    bool at_end() const { return _at == _bytes.size(); }
    template <class T>
    T read()
    {
        const T value = qFromBigEndian<T>(_bytes.data() + _at);
        _at += sizeof(T);
        return value;
    }
    QByteArray read_bytes(qsizetype count)
    {
        // Copies out of the view, so a decoded name does not depend on the payload staying alive.
        QByteArray out = _bytes.sliced(_at, count).toByteArray();
        _at += count;
        return out;
    }

private:
    QByteArrayView _bytes;
    qsizetype _at = 0;
};

// A length-prefixed name, its declared length held against the bound before it is read.
Decoded<QByteArray> read_component(Reader &reader)
{
    // A length over the bound gives TOO_LONG even if the payload also ends early. A length of 0 is
    // accepted and yields an empty name, which check_manifest refuses later.
    if (!reader.has(LENGTH_SIZE))
        return ExtensionError::TRUNCATED;
    const qsizetype length = reader.read<quint16>();
    if (length > MAX_COMPONENT_BYTES)
        return ExtensionError::TOO_LONG;
    if (!reader.has(length))
        return ExtensionError::TRUNCATED;
    return reader.read_bytes(length);
}

bool is_ascii(QByteArrayView bytes)
{
    // The cast matters where char is signed: the byte 0xC3 would be negative there and pass for
    // ASCII.
    for (char c : bytes)
        if (uchar(c) >= 0x80)
            return false;
    return true;
}

// What is wrong with one name on its own, if anything.
std::optional<ManifestRefusal> component_problem(const QByteArray &component, qsizetype name_max)
{
    // The first match is the reason reported, so the more exact reasons come first.
    if (component.isEmpty())
        return ManifestRefusal::EMPTY_COMPONENT;
    if (component == ".")
        return ManifestRefusal::DOT;
    if (component == "..")
        return ManifestRefusal::DOT_DOT;
    // System calls end a path at its first NUL, so “a\0b” would be made under the name “a”.
    if (component.contains('\0'))
        return ManifestRefusal::NUL;
    // A backslash is a separator to a peer on Windows, and to whatever copies the tree there.
    if (component.contains('/') || component.contains('\\'))
        return ManifestRefusal::SEPARATOR;
    if (component.size() > name_max)
        return ManifestRefusal::COMPONENT_TOO_LONG;
    // Bad UTF-8 has to stop here, because QString::fromUtf8 would replace the bytes without an
    // error and the folder would get another name than the one listed. Testing for ASCII first
    // spares plain names the decoding.
    if (!is_ascii(component) && !decode_utf8_strict(component))
        return ManifestRefusal::NOT_UTF8;
    return std::nullopt;
}

std::optional<ManifestRefusal> path_problem(const QByteArrayList &components, qsizetype name_max)
{
    // No names at all would mean the top folder itself, and front() below needs a first one.
    if (components.isEmpty())
        return ManifestRefusal::EMPTY_COMPONENT;
    const QByteArray &first = components.front();
    // Splitting “/etc” at its separators gives an empty name and “etc”, so an empty first name
    // with others after it is an absolute path. A single empty name is left to the loop, which
    // reports EMPTY_COMPONENT. This must come before the loop, which would call the same paths
    // merely empty or holding a separator.
    if ((first.isEmpty() && components.size() > 1) || first.startsWith('/')
        || first.startsWith('\\'))
        return ManifestRefusal::ABSOLUTE_PATH;
    if (components.size() > MAX_MANIFEST_DEPTH)
        return ManifestRefusal::TOO_DEEP;
    for (const QByteArray &component : components)
        if (auto problem = component_problem(component, name_max))
            return problem;
    return std::nullopt;
}

// The components joined by "/", which none of them holds once they have passed
// component_problem: one key per path.
QByteArray path_key(const QByteArrayList &components)
{
    // Without that check {"a/b"} and {"a", "b"} would share the key “a/b”.
    return components.join('/');
}

// Names that differ only in how their letters are composed (é as one code point or as e and a
// combining accent) look the same to a person, and are one name on a file system that
// normalises, as macOS's and some network shares do.
QByteArray normalised_key(const QByteArray &exact)
{
    // ASCII text is already in form C, so the common case needs no conversion. Otherwise “e” with
    // a combining acute accent, 65 CC 81, becomes C3 A9, the same bytes as the single letter “é”.
    if (is_ascii(exact))
        return exact;
    return QString::fromUtf8(exact).normalized(QString::NormalizationForm_C).toUtf8();
}

// `entry` is the index into the manifest's entries, or -1 when the problem is not with one of
// them. Both texts go in through a single arg() call, so a “%2” in the peer's path stays as it is;
// chained calls would fill it in.
ManifestProblem problem_at(ManifestRefusal reason, qsizetype entry, const QString &path)
{
    return {reason, entry, QStringLiteral("“%1”: %2").arg(path, describe(reason))};
}

} // namespace

QByteArray encode_manifest(const FolderManifest &manifest)
{
    // Tested before the count is narrowed to quint32 below.
    if (manifest.entries.size() > size_t(MAX_MANIFEST_ENTRIES))
        throw FramingError(QStringLiteral("folder manifest has too many entries"));
    QByteArray out;
    append_be(out, MANIFEST_VERSION);
    append_be(out, quint32(manifest.entries.size()));
    append_component(out, manifest.name);
    append_be(out, manifest.mode);
    append_be(out, manifest.mtime_ns);
    for (const ManifestEntry &entry : manifest.entries) {
        // This and the next test match the decoder's BAD_ENTRY cases, so such an entry fails at
        // the sender instead of at the peer. What the names hold is not looked at here.
        if (entry.kind != EntryKind::FILE && entry.kind != EntryKind::FOLDER)
            throw FramingError(QStringLiteral("folder manifest entry of an unknown kind"));
        if (entry.components.isEmpty() || entry.components.size() > MAX_MANIFEST_DEPTH)
            throw FramingError(QStringLiteral("folder manifest path of no or too many names"));
        append_be(out, quint8(entry.kind));
        append_be(out, quint16(entry.components.size()));
        for (const QByteArray &component : entry.components)
            append_component(out, component);
        append_be(out, entry.size);
        append_be(out, entry.mode);
        append_be(out, entry.mtime_ns);
        // Tested inside the loop, so a listing far over the limit stops at the entry that crosses
        // it instead of being built in full.
        if (out.size() > MAX_MANIFEST_BYTES)
            throw FramingError(QStringLiteral("folder manifest longer than its limit"));
    }
    return out;
}

Decoded<FolderManifest> decode_manifest(QByteArrayView payload)
{
    if (payload.size() > MAX_MANIFEST_BYTES)
        return ExtensionError::TOO_LONG;
    Reader reader(payload);
    if (!reader.has(COUNTS_SIZE))
        return ExtensionError::TRUNCATED;
    if (reader.read<quint16>() != MANIFEST_VERSION)
        return ExtensionError::BAD_VERSION;
    const quint32 count = reader.read<quint32>();
    // The bound on the count also keeps the product with smallest_entry, further down, small.
    if (count > quint32(MAX_MANIFEST_ENTRIES))
        return ExtensionError::TOO_MANY_ENTRIES;
    FolderManifest manifest;
    auto name = read_component(reader);
    if (auto *error = std::get_if<ExtensionError>(&name))
        return *error;
    manifest.name = std::move(std::get<QByteArray>(name));
    if (!reader.has(TOP_FIXED_SIZE))
        return ExtensionError::TRUNCATED;
    manifest.mode = reader.read<quint32>();
    manifest.mtime_ns = reader.read<qint64>();
    // Each entry takes at least its fixed fields and one length, so a count that the payload
    // cannot hold reserves nothing.
    constexpr qsizetype smallest_entry = ENTRY_HEAD_SIZE + LENGTH_SIZE + ENTRY_TAIL_SIZE;
    // The least is 3 + 2 + 20 = 25 bytes, so a count of 1000 with fewer than 25000 bytes left ends
    // here. Passing does not prove that the entries fit, since names and deeper paths take more;
    // the loop therefore still asks before its reads.
    if (!reader.has(qsizetype(count) * smallest_entry))
        return ExtensionError::TRUNCATED;
    manifest.entries.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        if (!reader.has(ENTRY_HEAD_SIZE))
            return ExtensionError::TRUNCATED;
        ManifestEntry entry;
        const quint8 kind = reader.read<quint8>();
        // Compared as a raw number before the cast, so entry.kind holds one of the two known
        // kinds. Later code relies on that when it takes whatever is not a FOLDER for a file.
        if (kind != quint8(EntryKind::FILE) && kind != quint8(EntryKind::FOLDER))
            return ExtensionError::BAD_ENTRY;
        entry.kind = EntryKind(kind);
        const quint16 depth = reader.read<quint16>();
        // Checked before the reserve, so the peer's number cannot ask for more than the depth
        // limit.
        if (depth == 0 || depth > MAX_MANIFEST_DEPTH)
            return ExtensionError::BAD_ENTRY;
        entry.components.reserve(depth);
        for (quint16 c = 0; c < depth; ++c) {
            auto component = read_component(reader);
            if (auto *error = std::get_if<ExtensionError>(&component))
                return *error;
            entry.components.append(std::move(std::get<QByteArray>(component)));
        }
        if (!reader.has(ENTRY_TAIL_SIZE))
            return ExtensionError::TRUNCATED;
        entry.size = reader.read<quint64>();
        entry.mode = reader.read<quint32>();
        entry.mtime_ns = reader.read<qint64>();
        manifest.entries.push_back(std::move(entry));
    }
    // The entries must use up the payload exactly; bytes left over mean that the count and the
    // contents disagree.
    if (!reader.at_end())
        return ExtensionError::WRONG_LENGTH;
    return manifest;
}

// The texts are put after a quoted path and a colon by problem_at, hence no capital and no full
// stop.
QString describe(ManifestRefusal reason)
{
    switch (reason) {
    case ManifestRefusal::EMPTY_COMPONENT:
        return QStringLiteral("a name in the path is empty");
    case ManifestRefusal::DOT:
        return QStringLiteral("a name in the path is “.”");
    case ManifestRefusal::DOT_DOT:
        return QStringLiteral("a name in the path is “..”");
    case ManifestRefusal::ABSOLUTE_PATH:
        return QStringLiteral("the path is absolute");
    case ManifestRefusal::NUL:
        return QStringLiteral("a name holds a NUL character");
    case ManifestRefusal::SEPARATOR:
        return QStringLiteral("a name holds a “/” or “\\”");
    case ManifestRefusal::NOT_UTF8:
        return QStringLiteral("a name is not valid UTF-8");
    case ManifestRefusal::COMPONENT_TOO_LONG:
        return QStringLiteral("a name is longer than the file system allows");
    case ManifestRefusal::PATH_TOO_LONG:
        return QStringLiteral("the path is longer than %1 bytes").arg(MAX_PATH_BYTES);
    case ManifestRefusal::DUPLICATE:
        return QStringLiteral("the path is listed twice");
    case ManifestRefusal::NORMALISED_DUPLICATE:
        return QStringLiteral("the path differs from another only in how its letters are composed");
    case ManifestRefusal::FILE_AND_FOLDER:
        return QStringLiteral("the path is listed as a file and as a folder");
    case ManifestRefusal::UNDER_A_FILE:
        return QStringLiteral("the path lies under a file");
    case ManifestRefusal::MISSING_PARENT:
        return QStringLiteral("the path's folder is not listed before it");
    case ManifestRefusal::TOO_MANY_ENTRIES:
        return QStringLiteral("the folder has more than %1 entries").arg(MAX_MANIFEST_ENTRIES);
    case ManifestRefusal::TOO_DEEP:
        return QStringLiteral("the path has more than %1 names").arg(MAX_MANIFEST_DEPTH);
    case ManifestRefusal::FOLDER_WITH_SIZE:
        return QStringLiteral("a folder is given a size");
    case ManifestRefusal::MODE_OUT_OF_RANGE:
        return QStringLiteral("the permissions are not permission bits");
    case ManifestRefusal::TOO_LARGE_FOR_FREE_SPACE:
        return QStringLiteral("the files need more than the free space");
    }
    // Reached for a value that is none of the cases. The switch has no default label, so compilers
    // can warn about a reason added to the enum without a text.
    return QStringLiteral("unknown problem");
}

// For showing only: the replacements lose information, so two different paths can give the same
// text, and the result must not be used to open or compare anything.
QString display_path(const QByteArrayList &components)
{
    QStringList parts;
    parts.reserve(components.size());
    // check_manifest also calls this for entries it has just refused, whose names may be bad
    // UTF-8; fromUtf8 puts replacement characters there instead of failing.
    for (const QByteArray &component : components)
        parts.append(QString::fromUtf8(component));
    QString text = parts.join(u'/');
    // A name of the peer's must not break the line it is shown in, nor turn the text around it
    // right to left ("gpj.exe" shown as "exe.jpg").
    for (QChar &c : text) {
        // These are the control characters, the direction marks, the embeddings and overrides, and
        // the isolates. Each is a single UTF-16 unit outside the surrogate range, so going unit by
        // unit cannot break a pair.
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e)
            || (u >= 0x2066 && u <= 0x2069))
            c = QChar::ReplacementCharacter;
    }
    return text;
}

// Goes through the entries once, holding each against those before it, and stops at the first
// refusal; nullopt means that the whole manifest passed. The order of the entries is therefore
// part of the rule: a path listed ahead of its folder is refused even if the folder comes later.
std::optional<ManifestProblem> check_manifest(const FolderManifest &manifest, quint64 free_bytes,
                                              qsizetype base_path_bytes, qsizetype name_max_bytes)
{
    if (manifest.entries.size() > size_t(MAX_MANIFEST_ENTRIES))
        return problem_at(ManifestRefusal::TOO_MANY_ENTRIES, -1, QString::fromUtf8(manifest.name));
    const QString top_text = QString::fromUtf8(manifest.name);
    const qsizetype name_max = std::min(name_max_bytes, MAX_COMPONENT_BYTES);
    if (auto problem = component_problem(manifest.name, name_max))
        return problem_at(*problem, -1, top_text);
    // Comparing sizes stands for “no other bits set” only as long as MANIFEST_MODE_BITS is an
    // unbroken run of low bits.
    if (manifest.mode > MANIFEST_MODE_BITS)
        return problem_at(ManifestRefusal::MODE_OUT_OF_RANGE, -1, top_text);
    // The download folder, "/", the top folder, and the NUL that ends every path.
    const qsizetype top_path_bytes = base_path_bytes + 1 + manifest.name.size() + 1;

    // `kinds` has the exact paths accepted so far, for the parent and duplicate lookups;
    // `normalised` has the same paths in form C.
    QHash<QByteArray, EntryKind> kinds;
    QSet<QByteArray> normalised;
    kinds.reserve(qsizetype(manifest.entries.size()));
    normalised.reserve(qsizetype(manifest.entries.size()));
    quint64 total = 0;
    for (qsizetype i = 0; i < qsizetype(manifest.entries.size()); ++i) {
        const ManifestEntry &entry = manifest.entries[size_t(i)];
        const auto refuse = [&](ManifestRefusal reason) {
            return problem_at(reason, i, display_path(entry.components));
        };
        if (auto problem = path_problem(entry.components, name_max))
            return refuse(*problem);
        // With a download folder “/srv/in” and a top folder “pics” this starts at 7 + 1 + 4 + 1 =
        // 13. The names “a” and “b.jpg” add 2 and 6, giving 21: the 20 bytes of
        // “/srv/in/pics/a/b.jpg” and the NUL.
        qsizetype path_bytes = top_path_bytes;
        for (const QByteArray &component : entry.components)
            path_bytes += 1 + component.size();
        if (path_bytes > MAX_PATH_BYTES)
            return refuse(ManifestRefusal::PATH_TOO_LONG);
        if (entry.mode > MANIFEST_MODE_BITS)
            return refuse(ManifestRefusal::MODE_OUT_OF_RANGE);
        if (entry.kind == EntryKind::FOLDER && entry.size != 0)
            return refuse(ManifestRefusal::FOLDER_WITH_SIZE);

        const QByteArray key = path_key(entry.components);
        // A single name lies directly in the top folder, which has no entry to look up. For a
        // longer path the nearest parent is enough, since that one was held to the same test when
        // it was added: for “a/b/c” only “a/b” is looked up.
        if (entry.components.size() > 1) {
            // The parent's key is the front of the entry's own: looked up without a copy.
            const auto parent =
                kinds.constFind(QByteArray::fromRawData(key.constData(), key.lastIndexOf('/')));
            if (parent == kinds.cend())
                return refuse(ManifestRefusal::MISSING_PARENT);
            if (*parent == EntryKind::FILE)
                return refuse(ManifestRefusal::UNDER_A_FILE);
        }
        // Has to come before the normalised lookup, which would also find an exact repeat and
        // report it as a difference in composition.
        if (const auto same = kinds.constFind(key); same != kinds.cend())
            return refuse(*same == entry.kind ? ManifestRefusal::DUPLICATE
                                              : ManifestRefusal::FILE_AND_FOLDER);
        // Parents are unique under normalisation by the time their children come, so this
        // compares a name with its siblings' names.
        const QByteArray folded = normalised_key(key);
        if (normalised.contains(folded))
            return refuse(ManifestRefusal::NORMALISED_DUPLICATE);
        kinds.insert(key, entry.kind);
        normalised.insert(folded);

        // total never passes free_bytes, so the difference cannot wrap.
        if (entry.size > free_bytes - total)
            return refuse(ManifestRefusal::TOO_LARGE_FOR_FREE_SPACE);
        // Files that fill the free space exactly pass: with 100 bytes free and 70 counted, a size
        // of 30 is accepted and 31 refused. Folders add nothing, their size having been checked to
        // be 0.
        total += entry.size;
    }
    return std::nullopt;
}
