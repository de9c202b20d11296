#include <QtEndian>
#include <QtTest>

#include "net/socket_error.h"
#include "transfer/folder_manifest.h"

Q_DECLARE_METATYPE(FolderManifest)
Q_DECLARE_METATYPE(ExtensionError)

namespace {

ManifestEntry folder(QByteArrayList path, quint32 mode = 0755, qint64 mtime_ns = 0)
{
    return {std::move(path), EntryKind::FOLDER, 0, mode, mtime_ns};
}

ManifestEntry file(QByteArrayList path, quint64 size = 3, quint32 mode = 0644, qint64 mtime_ns = 0)
{
    return {std::move(path), EntryKind::FILE, size, mode, mtime_ns};
}

FolderManifest tree(std::vector<ManifestEntry> entries, QByteArray name = "top")
{
    FolderManifest manifest;
    manifest.name = std::move(name);
    manifest.mode = 0750;
    manifest.mtime_ns = 1'700'000'000'123'456'789;
    manifest.entries = std::move(entries);
    return manifest;
}

// A small valid encoding, its fields at known offsets: version 0, count 2, top name length 6,
// the first entry's kind 23 and component count 24, the length of its first name 26.
FolderManifest sample()
{
    return tree({folder({"a"}, 0700, -5), file({"a", "b.txt"}, 42, 04755, 99)});
}

QByteArray with_u16(QByteArray bytes, qsizetype at, quint16 value)
{
    qToBigEndian(value, bytes.data() + at);
    return bytes;
}

QByteArray with_u32(QByteArray bytes, qsizetype at, quint32 value)
{
    qToBigEndian(value, bytes.data() + at);
    return bytes;
}

} // namespace

class tst_FolderManifest : public QObject
{
    Q_OBJECT

private slots:
    void round_trip_data();
    void round_trip();
    void malformed_data();
    void malformed();
    void every_cut_is_truncated();
    void encoder_refuses_what_decoder_would();
    void accepted_at_the_bounds_data();
    void accepted_at_the_bounds();
    void refusal_names_the_path();
    void shorter_names_where_the_file_system_wants();
    void shown_paths_stay_on_their_line_data();
    void shown_paths_stay_on_their_line();
};

void tst_FolderManifest::round_trip_data()
{
    QTest::addColumn<FolderManifest>("manifest");
    QTest::newRow("no entries") << tree({});
    QTest::newRow("sample") << sample();
    QTest::newRow("non-Latin and spaces")
        << tree({folder({"фото 2024"}), file({"фото 2024", "日本 語.jpg"}, 0, 0600)}, "Ärger über");
    QTest::newRow("longest name, deepest path") << [] {
        std::vector<ManifestEntry> entries;
        QByteArrayList path;
        for (int i = 0; i < MAX_MANIFEST_DEPTH - 1; ++i) {
            path.append(QByteArray(1, char('a' + i % 26)));
            entries.push_back(folder(path));
        }
        path.append(QByteArray(MAX_COMPONENT_BYTES, 'z'));
        entries.push_back(file(path, std::numeric_limits<quint64>::max(), 07777,
                               std::numeric_limits<qint64>::min()));
        return tree(std::move(entries), QByteArray(MAX_COMPONENT_BYTES, 't'));
    }();
}

void tst_FolderManifest::round_trip()
{
    QFETCH(FolderManifest, manifest);
    const auto decoded = decode_manifest(encode_manifest(manifest));
    QVERIFY(std::holds_alternative<FolderManifest>(decoded));
    QCOMPARE(std::get<FolderManifest>(decoded), manifest);
}

void tst_FolderManifest::malformed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ExtensionError>("error");
    const QByteArray good = encode_manifest(sample());
    QCOMPARE(good.at(23), char(EntryKind::FOLDER));
    QCOMPARE(good.mid(24, 4), QByteArray("\0\1\0\1", 4)); // one name, of one byte

    QTest::newRow("empty") << QByteArray() << ExtensionError::TRUNCATED;
    QTest::newRow("version 0") << with_u16(good, 0, 0) << ExtensionError::BAD_VERSION;
    QTest::newRow("version 2") << with_u16(good, 0, 2) << ExtensionError::BAD_VERSION;
    // Refused on the count alone: no body follows, and nothing is reserved for it.
    QTest::newRow("count past the bound")
        << with_u32(good.first(6), 2, quint32(MAX_MANIFEST_ENTRIES) + 1)
        << ExtensionError::TOO_MANY_ENTRIES;
    QTest::newRow("count the payload cannot hold")
        << with_u32(good, 2, quint32(MAX_MANIFEST_ENTRIES)) << ExtensionError::TRUNCATED;
    QTest::newRow("top name past 255 bytes")
        << with_u16(good.first(8), 6, 256) << ExtensionError::TOO_LONG;
    QTest::newRow("name past 255 bytes") << with_u16(good, 26, 256) << ExtensionError::TOO_LONG;
    QTest::newRow("name past the end") << with_u16(good, 26, 255) << ExtensionError::TRUNCATED;
    QTest::newRow("no components") << with_u16(good, 24, 0) << ExtensionError::BAD_ENTRY;
    QTest::newRow("too many components")
        << with_u16(good, 24, MAX_MANIFEST_DEPTH + 1) << ExtensionError::BAD_ENTRY;
    QByteArray kind = good;
    kind[23] = 3;
    QTest::newRow("unknown kind") << kind << ExtensionError::BAD_ENTRY;
    kind[23] = 0;
    QTest::newRow("kind 0") << kind << ExtensionError::BAD_ENTRY;
    QTest::newRow("trailing byte") << good + '\0' << ExtensionError::WRONG_LENGTH;
    QTest::newRow("past the payload bound")
        << good + QByteArray(MAX_MANIFEST_BYTES + 1 - good.size(), '\0')
        << ExtensionError::TOO_LONG;
}

void tst_FolderManifest::malformed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ExtensionError, error);
    const auto decoded = decode_manifest(bytes);
    QVERIFY(std::holds_alternative<ExtensionError>(decoded));
    QCOMPARE(std::get<ExtensionError>(decoded), error);
}

void tst_FolderManifest::every_cut_is_truncated()
{
    const QByteArray good = encode_manifest(sample());
    for (qsizetype size = 0; size < good.size(); ++size) {
        const auto decoded = decode_manifest(good.first(size));
        QVERIFY2(std::holds_alternative<ExtensionError>(decoded),
                 qPrintable(QString::number(size)));
        QCOMPARE(std::get<ExtensionError>(decoded), ExtensionError::TRUNCATED);
    }
}

void tst_FolderManifest::encoder_refuses_what_decoder_would()
{
    const QByteArray long_name(MAX_COMPONENT_BYTES + 1, 'x');
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_manifest(tree({}, long_name)));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_manifest(tree({file({long_name})})));
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_manifest(tree({file({})})));
    QByteArrayList deep;
    for (int i = 0; i <= MAX_MANIFEST_DEPTH; ++i)
        deep.append("d");
    QVERIFY_THROWS_EXCEPTION(FramingError, encode_manifest(tree({file(deep)})));
}

// What the check lets through; its refusals are tst_beneath_folder's table, against a real
// download folder.
void tst_FolderManifest::accepted_at_the_bounds_data()
{
    QTest::addColumn<FolderManifest>("manifest");
    QTest::addColumn<quint64>("free_bytes");
    QTest::addColumn<qsizetype>("base_path_bytes");
    QTest::newRow("files fill the free space exactly")
        << tree({file({"a"}, 1000), folder({"b"}), file({"b", "c"}, 24)}) << quint64(1024)
        << qsizetype(0);
    QTest::newRow("sizes near the top of 64 bits")
        << tree({file({"a"}, quint64(1) << 63), file({"b"}, (quint64(1) << 63) - 1)})
        << std::numeric_limits<quint64>::max() << qsizetype(0);
    // A Linux file system tells these apart, so a folder may hold both.
    QTest::newRow("names differing in case")
        << tree({file({"README"}), file({"readme"})}) << quint64(100) << qsizetype(0);
    QTest::newRow("a name with a dot in it")
        << tree({file({"..a"}), file({"a."}), file({".a"})}) << quint64(100) << qsizetype(0);
    // The download folder, "/", "top", "/", 3 names of 255 bytes and 2 "/", and the NUL.
    const QByteArray longest(MAX_COMPONENT_BYTES, 'n');
    const qsizetype base = MAX_PATH_BYTES - (1 + 3 + 1 + 3 * 255 + 2 + 1);
    QTest::newRow("path of exactly PATH_MAX bytes") << tree(
        {folder({longest}), folder({longest, longest}), folder({longest, longest, longest})})
                                                    << quint64(0) << base;
    QByteArrayList deep;
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < MAX_MANIFEST_DEPTH; ++i) {
        deep.append("d");
        entries.push_back(folder(deep));
    }
    QTest::newRow("deepest path") << tree(std::move(entries)) << quint64(0) << qsizetype(0);
}

void tst_FolderManifest::accepted_at_the_bounds()
{
    QFETCH(FolderManifest, manifest);
    QFETCH(quint64, free_bytes);
    QFETCH(qsizetype, base_path_bytes);
    const auto problem = check_manifest(manifest, free_bytes, base_path_bytes);
    QVERIFY2(!problem, problem ? qPrintable(problem->text) : "");
    // Where the files fill the space, one byte less is refused; a longer download folder is
    // refused where the path fills PATH_MAX: the bounds are the edges.
    quint64 total = 0;
    for (const ManifestEntry &entry : manifest.entries)
        total += entry.size;
    if (total == free_bytes && free_bytes > 0)
        QCOMPARE(check_manifest(manifest, free_bytes - 1, base_path_bytes)->reason,
                 ManifestRefusal::TOO_LARGE_FOR_FREE_SPACE);
    if (base_path_bytes > 0)
        QCOMPARE(check_manifest(manifest, free_bytes, base_path_bytes + 1)->reason,
                 ManifestRefusal::PATH_TOO_LONG);
}

void tst_FolderManifest::refusal_names_the_path()
{
    const auto problem = check_manifest(tree({folder({"photos"}), file({"photos", ".."})}), 1000);
    QVERIFY(problem);
    QCOMPARE(problem->entry, qsizetype(1));
    QCOMPARE(problem->text, QStringLiteral("“photos/..”: a name in the path is “..”"));
    QCOMPARE(describe(ManifestRefusal::TOO_DEEP),
             QStringLiteral("the path has more than 64 names"));
}

void tst_FolderManifest::shown_paths_stay_on_their_line_data()
{
    QTest::addColumn<QByteArrayList>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArrayList{"a", "b c"} << QStringLiteral("a/b c");
    QTest::newRow("non-Latin") << QByteArrayList{"日本"} << QStringLiteral("日本");
    QTest::newRow("new line") << QByteArrayList{"a\n<peer> hi"} << QStringLiteral("a�<peer> hi");
    QTest::newRow("escape") << QByteArrayList{"\x1b[2J"} << QStringLiteral("�[2J");
    QTest::newRow("right-to-left override")
        << QByteArrayList{"photo\xe2\x80\xaegpj.exe"} << QStringLiteral("photo�gpj.exe");
    QTest::newRow("isolate") << QByteArrayList{"a\xe2\x81\xa7"
                                               "b"}
                             << QStringLiteral("a�b");
    QTest::newRow("invalid UTF-8") << QByteArrayList{"caf\xe9"} << QStringLiteral("caf�");
}

void tst_FolderManifest::shown_paths_stay_on_their_line()
{
    QFETCH(QByteArrayList, path);
    QFETCH(QString, shown);
    QCOMPARE(display_path(path), shown);
}

void tst_FolderManifest::shorter_names_where_the_file_system_wants()
{
    // eCryptfs takes 143 bytes; a bound longer than NAME_MAX is not taken.
    const FolderManifest manifest = tree({file({QByteArray(144, 'x')})}, QByteArray(143, 't'));
    QVERIFY(!check_manifest(manifest, 1000, 0, 144));
    QVERIFY(!check_manifest(manifest, 1000, 0, 100'000));
    QCOMPARE(check_manifest(manifest, 1000, 0, 143)->reason, ManifestRefusal::COMPONENT_TOO_LONG);
    QCOMPARE(check_manifest(manifest, 1000, 0, 143)->entry, qsizetype(0));
    QCOMPARE(check_manifest(manifest, 1000, 0, 142)->entry, qsizetype(-1));
    const FolderManifest past_name_max = tree({file({QByteArray(MAX_COMPONENT_BYTES + 1, 'x')})});
    QCOMPARE(check_manifest(past_name_max, 1000, 0, 100'000)->reason,
             ManifestRefusal::COMPONENT_TOO_LONG);
}

QTEST_APPLESS_MAIN(tst_FolderManifest)
#include "tst_folder_manifest.moc"
