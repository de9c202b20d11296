/*
 * Tests how records of half-received files are kept between runs: written to a JSON store, read
 * back, checked against the files they name, looked up and reopened for more bytes. Records mostly
 * start in record_of(), which makes a real file and describes it, so a test can then change either
 * the record or the file and see whether that is noticed. Content that must be refused as text
 * goes straight to parse(), while tests of load(), still_matches() and find() need files on disk.
 * The test functions share one temporary folder, so the file names in it must differ from test to
 * test.
 */
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include <QtTest>

#include "net/file_state.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/partial_store.h"
#include "transfer/sha256.h"

using namespace Qt::Literals::StringLiterals;

class tst_PartialStore : public QObject
{
    Q_OBJECT

private slots:
    void round_trip_and_private_file();
    void hostile_content_data();
    void hostile_content();
    void bounded_and_newest_kept();
    void file_changes_data();
    void file_changes();
    void load_forgets_gone_and_changed();
    void find_takes_the_newest_match();
    void find_only_inside_the_folder_data();
    void find_only_inside_the_folder();
    void reopen_cuts_back_only_the_same_file();

private:
    // A record of a real file of `bytes` bytes in the temporary folder.
    PartialRecord record_of(const QString &name, const QByteArray &bytes, bool writing = false);
    // Lives as long as the test object and is deleted with it, so files left by one test are still
    // there for the next. It also serves as the download folder in find_takes_the_newest_match()
    // and reopen_cuts_back_only_the_same_file().
    QTemporaryDir _dir;
};

// Describes the file as it is on disk: identity, size and time are read back after the write, so
// the record matches until a test disturbs one of the two. The announced size is twice what is
// there, so 1000 bytes give offset 1000 and size 2000, a transfer stopped halfway.
PartialRecord tst_PartialStore::record_of(const QString &name, const QByteArray &bytes,
                                          bool writing)
{
    const QString path = write_file(_dir.filePath(name), bytes);
    const std::optional<FileState> state = state_of_regular_entry(path);
    Q_ASSERT(state);
    const quint64 offset = quint64(bytes.size());
    return PartialRecord{name,
                         offset * 2,
                         QByteArray::fromHex("0102"),
                         path,
                         state->identity,
                         offset,
                         Sha256::of(bytes),
                         state->size,
                         state->mtime_ns,
                         writing,
                         QByteArray(32, 'k')};
}

void tst_PartialStore::round_trip_and_private_file()
{
    // Nothing here creates the "store" folder, so save() can succeed only if it makes the missing
    // folder itself.
    const QString store_path = _dir.filePath(QStringLiteral("store/partial.json"));
    PartialStore store(store_path);
    PartialRecord record = record_of(QStringLiteral("round.bin"), random_bytes(1000));
    // 64-bit values beyond a JSON number's exact range must come back as they were.
    record.size = std::numeric_limits<quint64>::max();
    record.name = QStringLiteral("ünïcode 📄.bin");
    store.put(record);
    QCOMPARE(store.save(), std::nullopt);

    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(store_path).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, so that only the permissions
    // are compared: read and write for the owner, nothing for group or others.
    QCOMPARE(info.st_mode & 0777, 0600u);
    QVERIFY(!QFile::exists(store_path + QStringLiteral(".new")));

    PartialStore again(store_path);
    again.load();
    QCOMPARE(again.records().size(), 1u);
    QCOMPARE(again.records().front(), record);

    // Beside the settings, never in a download folder.
    QCOMPARE(
        QFileInfo(PartialStore::default_path()).absolutePath(),
        QFileInfo(
            QSettings(QStringLiteral("Varnock Software"), QStringLiteral("Quillmoor")).fileName())
            .absolutePath());
}

void tst_PartialStore::hostile_content_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("kept");

    // 64 hex digits stand for the 32 bytes of a SHA-256 digest. Digest and peer key use different
    // letters, so a replace() aimed at the run of b's below cannot touch the digest.
    const QByteArray digest = QByteArray(64, 'a');
    const auto store = [&](const QByteArray &fields) {
        return "{\"version\":2,\"records\":[{" + fields + "}]}";
    };
    // Takes each value as raw JSON, quotes included, so a row can pass a number where a string
    // belongs. The offset is used for file_size as well: with offset "4" both are 4, and a row
    // that varies the offset does not also make the two disagree.
    const auto fields = [&](const QByteArray &name, const QByteArray &size,
                            const QByteArray &offset, const QByteArray &sha,
                            const QByteArray &path) {
        return "\"name\":" + name + ",\"size\":" + size + ",\"source_tag\":\"\",\"path\":" + path
               + ",\"device\":\"1\",\"inode\":\"2\",\"offset\":" + offset + ",\"sha256\":" + sha
               + ",\"file_size\":" + offset + ",\"mtime_ns\":\"5\",\"writing\":false"
               + ",\"peer_key\":\"" + QByteArray(64, 'b') + "\"";
    };
    const QByteArray good = fields("\"a\"", "\"10\"", "\"4\"", "\"" + digest + "\"", "\"/x/a\"");
    const QByteArray good_sha = "\"" + digest + "\"";
    // Nothing needs to exist at /x/a for this record to count as 1: parse() judges the text alone,
    // and the comparison with the disk is left to load().
    QTest::newRow("well formed") << store(fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\""))
                                 << 1;
    QTest::newRow("empty file") << QByteArray() << 0;
    QTest::newRow("not json") << QByteArray("\x00\xff garbage", 10) << 0;
    QTest::newRow("cut short")
        << store(fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\"")).chopped(3) << 0;
    QTest::newRow("top is an array") << QByteArray("[1,2]") << 0;
    QTest::newRow("other version")
        << QByteArray(store(fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\""))
                          .replace("\"version\":2", "\"version\":3"))
        << 0;
    // Records of the unkeyed resume were bound to no peer.
    QTest::newRow("version 1, bound to no peer")
        << QByteArray(store(good).replace("\"version\":2", "\"version\":1")) << 0;
    QTest::newRow("no peer key") << QByteArray(
        store(good).replace(",\"peer_key\":\"" + QByteArray(64, 'b') + "\"", ""))
                                 << 0;
    QTest::newRow("empty peer key")
        << QByteArray(store(good).replace(QByteArray(64, 'b'), "")) << 0;
    QTest::newRow("peer key of 31 bytes")
        << QByteArray(store(good).replace(QByteArray(64, 'b'), QByteArray(62, 'b'))) << 0;
    QTest::newRow("records not a list") << QByteArray("{\"version\":2,\"records\":{}}") << 0;
    QTest::newRow("record not an object")
        << QByteArray("{\"version\":2,\"records\":[7,\"x\"]}") << 0;
    QTest::newRow("missing field") << store("\"name\":\"a\"") << 0;
    QTest::newRow("size as a json number")
        << store(fields("\"a\"", "10", "\"4\"", good_sha, "\"/x/a\"")) << 0;
    QTest::newRow("negative size")
        << store(fields("\"a\"", "\"-10\"", "\"4\"", good_sha, "\"/x/a\"")) << 0;
    QTest::newRow("size past 64 bits")
        << store(fields("\"a\"", "\"18446744073709551616\"", "\"4\"", good_sha, "\"/x/a\"")) << 0;
    QTest::newRow("size with trailing junk")
        << store(fields("\"a\"", "\"10x\"", "\"4\"", good_sha, "\"/x/a\"")) << 0;
    QTest::newRow("offset zero") << store(fields("\"a\"", "\"10\"", "\"0\"", good_sha, "\"/x/a\""))
                                 << 0;
    QTest::newRow("offset past size")
        << store(fields("\"a\"", "\"10\"", "\"11\"", good_sha, "\"/x/a\"")) << 0;
    QTest::newRow("digest too short")
        << store(fields("\"a\"", "\"10\"", "\"4\"", "\"" + digest.left(62) + "\"", "\"/x/a\""))
        << 0;
    QTest::newRow("digest too long")
        << store(fields("\"a\"", "\"10\"", "\"4\"", "\"" + digest + "aa\"", "\"/x/a\"")) << 0;
    QTest::newRow("digest not hex")
        << store(fields("\"a\"", "\"10\"", "\"4\"", "\"" + QByteArray(64, 'z') + "\"", "\"/x/a\""))
        << 0;
    QTest::newRow("empty name") << store(fields("\"\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\""))
                                << 0;
    QTest::newRow("relative path")
        << store(fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"x/a\"")) << 0;
    QTest::newRow("path with dot-dot")
        << store(fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"/x/../etc/a\"")) << 0;
    QTest::newRow("name of 1 MiB") << store(
        fields("\"" + QByteArray(1 << 20, 'n') + "\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\""))
                                   << 0;
    QTest::newRow("bad record beside a good one")
        << QByteArray("{\"version\":2,\"records\":[{\"name\":1},{"
                      + fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\"") + "}]}")
        << 1;
    // The second record differs only in its name, "b", which lets hostile_content() tell which of
    // the two was kept.
    QTest::newRow("same path twice counts once") << QByteArray(
        "{\"version\":2,\"records\":[{" + fields("\"a\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\"")
        + "},{" + fields("\"b\"", "\"10\"", "\"4\"", good_sha, "\"/x/a\"") + "}]}")
                                                 << 1;
}

void tst_PartialStore::hostile_content()
{
    QFETCH(QByteArray, content);
    QFETCH(int, kept);
    const std::vector<PartialRecord> records = PartialStore::parse(content);
    QCOMPARE(int(records.size()), kept);
    // Only the row with a repeated path has a record named "b", and there the later record must
    // replace the earlier. The size check above has already run, so front() is there to read.
    if (kept == 1 && content.contains("\"b\""))
        QCOMPARE(records.front().name, QStringLiteral("b"));
}

void tst_PartialStore::bounded_and_newest_kept()
{
    PartialStore store(_dir.filePath(QStringLiteral("bounded.json")));
    // One real file supplies the other fields; the paths set in the loop lead nowhere, which shows
    // that put() does not need the file to exist.
    PartialRecord record = record_of(QStringLiteral("bound.bin"), "abc");
    std::vector<PartialRecord> written;
    // 36 more than the bound, so that the first 36, numbered 0 to 35, are pushed out and 36
    // becomes the oldest. The expected last number, 99, holds only while MAX_RECORDS is 64, as 64
    // + 36 = 100 records are put.
    for (int i = 0; i < PartialStore::MAX_RECORDS + 36; ++i) {
        record.path = QStringLiteral("/nowhere/%1").arg(i);
        store.put(record);
        written.push_back(record);
    }
    QCOMPARE(int(store.records().size()), PartialStore::MAX_RECORDS);
    QCOMPARE(store.records().front().path, QStringLiteral("/nowhere/36"));
    QCOMPARE(store.records().back().path, QStringLiteral("/nowhere/99"));
    // Putting an old path again makes it the newest rather than a second entry.
    record.path = QStringLiteral("/nowhere/40");
    store.put(record);
    QCOMPARE(int(store.records().size()), PartialStore::MAX_RECORDS);
    QCOMPARE(store.records().back().path, QStringLiteral("/nowhere/40"));

    // A hand-made file with more records than the bound keeps the newest too.
    const std::vector<PartialRecord> parsed = PartialStore::parse(PartialStore::serialise(written));
    QCOMPARE(int(parsed.size()), PartialStore::MAX_RECORDS);
    QCOMPARE(parsed.back().path, QStringLiteral("/nowhere/99"));
    // And a file beyond the size bound is not read at all.
    QByteArray huge = PartialStore::serialise(written);
    // Trailing spaces are valid JSON whitespace, so the text would still parse; its length alone
    // must get it refused.
    huge.append(QByteArray(PartialStore::MAX_STORE_BYTES, ' '));
    QVERIFY(PartialStore::parse(huge).empty());
}

// `writing` says that a transfer was still adding to the file when the record was saved. Such a
// file may have grown and become newer since, as after a crash, but it must be the same file, no
// shorter than the offset and no older than the recorded time. With `writing` false a change of
// size or time is enough to reject it.
void tst_PartialStore::file_changes_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("writing");
    QTest::addColumn<bool>("matches");
    QTest::newRow("untouched") << "none" << false << true;
    QTest::newRow("deleted") << "delete" << false << false;
    // A copy alike in size, content and time to the nanosecond: only its identity tells.
    QTest::newRow("replaced by a copy") << "replace" << false << false;
    QTest::newRow("replaced by a copy while writing") << "replace" << true << false;
    QTest::newRow("replaced by a link") << "link" << false << false;
    QTest::newRow("grown") << "append" << false << false;
    QTest::newRow("touched") << "touch" << false << false;
    QTest::newRow("grown while writing (a crash)") << "append" << true << true;
    QTest::newRow("shorter than the offset while writing") << "truncate" << true << false;
    QTest::newRow("older time while writing") << "backdate" << true << false;
}

void tst_PartialStore::file_changes()
{
    QFETCH(QString, change);
    QFETCH(bool, writing);
    QFETCH(bool, matches);
    // The row is part of the name because the folder outlives it: two rows on one file would start
    // from each other's leftovers, such as a link or a renamed original.
    const QString name = QStringLiteral("change-%1-%2.bin").arg(change).arg(writing);
    const PartialRecord record = record_of(name, random_bytes(4096), writing);
    QFile file(record.path);
    // To the nanosecond, as the record keeps it.
    const auto set_time = [&](qint64 ns) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {time_t(ns / 1000000000), long(ns % 1000000000)}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(record.path).constData(), times,
                             AT_SYMLINK_NOFOLLOW),
                 0);
    };
    if (change == u"delete") {
        QVERIFY(file.remove());
    } else if (change == u"replace") {
        // Made before the old one goes, so that it cannot get the same inode back.
        write_file(record.path + QStringLiteral(".x"), read_file(record.path));
        QVERIFY(::rename(QFile::encodeName(record.path + QStringLiteral(".x")).constData(),
                         QFile::encodeName(record.path).constData())
                == 0);
        set_time(record.mtime_ns);
        const std::optional<FileState> copy = state_of_regular_entry(record.path);
        QVERIFY(copy);
        QCOMPARE(copy->size, record.file_size);
        QCOMPARE(copy->mtime_ns, record.mtime_ns);
        QVERIFY(copy->identity != record.identity);
    } else if (change == u"link") {
        // The file behind the link is still the recorded one, with the same inode, size and time.
        // It must be refused all the same, because what now stands at the path is a link.
        QVERIFY(QFile::rename(record.path, record.path + QStringLiteral(".real")));
        QVERIFY(QFile::link(record.path + QStringLiteral(".real"), record.path));
    } else if (change == u"append") {
        QVERIFY(file.open(QIODevice::Append));
        file.write("more");
        file.close();
        // Sets a time that is clearly newer, 5 s on, instead of counting on the clock to have
        // moved since the file was made. The file is now 4100 bytes against a recorded 4096.
        set_time(record.mtime_ns + 5000000000);
    } else if (change == u"touch") {
        set_time(record.mtime_ns - 5000000000);
    } else if (change == u"truncate") {
        QVERIFY(file.resize(100));
        set_time(record.mtime_ns + 5000000000);
    } else if (change == u"backdate") {
        set_time(record.mtime_ns - 5000000000);
    }
    QCOMPARE(PartialStore::still_matches(record), matches);
}

void tst_PartialStore::load_forgets_gone_and_changed()
{
    const QString store_path = _dir.filePath(QStringLiteral("forget.json"));
    PartialStore store(store_path);
    const PartialRecord kept = record_of(QStringLiteral("kept.bin"), random_bytes(100));
    const PartialRecord gone = record_of(QStringLiteral("gone.bin"), random_bytes(100));
    const PartialRecord grown = record_of(QStringLiteral("grown.bin"), random_bytes(100));
    for (const PartialRecord &record : {kept, gone, grown})
        store.put(record);
    // All three match when saved; the files are changed only afterwards, so it is load() that has
    // to notice.
    QCOMPARE(store.save(), std::nullopt);
    QVERIFY(QFile::remove(gone.path));
    QFile file(grown.path);
    QVERIFY(file.open(QIODevice::Append));
    file.write(random_bytes(10));
    file.close();

    PartialStore again(store_path);
    again.load();
    QCOMPARE(again.records().size(), 1u);
    QCOMPARE(again.records().front(), kept);
    QVERIFY(again.remove(kept.path));
    QVERIFY(!again.remove(kept.path));
    QVERIFY(again.records().empty());
}

void tst_PartialStore::find_takes_the_newest_match()
{
    PartialStore store(_dir.filePath(QStringLiteral("find.json")));
    const QByteArray bytes = random_bytes(300);
    PartialRecord older = record_of(QStringLiteral("find-1.bin"), bytes);
    PartialRecord newer = record_of(QStringLiteral("find-2.bin"), bytes);
    // One announced name for two files on disk. Lookups go by this name, so "find-1.bin", a file
    // name only, must find nothing below. The size asked for is 600, twice the 300 bytes written.
    older.name = newer.name = QStringLiteral("find.bin");
    PartialRecord other_tag = record_of(QStringLiteral("find-3.bin"), bytes);
    other_tag.name = older.name;
    other_tag.source_tag = "other";
    store.put(older);
    store.put(newer);
    // Put last, so it is the newest record of all; the first lookup must still pass over it, since
    // its tag differs.
    store.put(other_tag);
    const QByteArray key = older.peer_key;
    const QString folder = _dir.path();
    QCOMPARE(store.find(older.name, older.size, older.source_tag, key, folder), newer);
    QCOMPARE(store.find(older.name, older.size, "other", key, folder), other_tag);
    QCOMPARE(store.find(older.name, older.size + 1, older.source_tag, key, folder), std::nullopt);
    QCOMPARE(store.find(u"find-1.bin"_s, older.size, older.source_tag, key, folder), std::nullopt);
    QCOMPARE(store.find(older.name, older.size, QByteArray(), key, folder), std::nullopt);
    // Only the peer that proved the key the file came with finds it; one that proved none, none.
    QCOMPARE(store.find(older.name, older.size, older.source_tag, QByteArray(32, 's'), folder),
             std::nullopt);
    QCOMPARE(store.find(older.name, older.size, older.source_tag, QByteArray(), folder),
             std::nullopt);
    // A newer record whose file went is passed over for an older one that is still there.
    QVERIFY(QFile::remove(newer.path));
    QCOMPARE(store.find(older.name, older.size, older.source_tag, key, folder), older);
    // Being passed over does not take a record out: the one whose file is gone is still counted.
    QCOMPARE(store.records().size(), 3u);
}

void tst_PartialStore::find_only_inside_the_folder_data()
{
    QTest::addColumn<QString>("where"); // where the record's file is, against the folder
    QTest::addColumn<bool>("found");
    QTest::newRow("directly inside") << u"inside"_s << true;
    QTest::newRow("the folder named with a trailing slash") << u"slash"_s << true;
    QTest::newRow("an absolute path elsewhere") << u"elsewhere"_s << false;
    QTest::newRow("in a folder below") << u"below"_s << false;
    QTest::newRow("the folder itself") << u"folder"_s << false;
    QTest::newRow("a relative folder") << u"relative"_s << false;
}

// A record edited to name a file out of the download folder, with everything else right, is
// dropped with a line and never found.
void tst_PartialStore::find_only_inside_the_folder()
{
    QFETCH(QString, where);
    QFETCH(bool, found);
    QTemporaryDir downloads;
    QTemporaryDir elsewhere;
    QVERIFY(QDir(downloads.path()).mkdir(u"below"_s));
    const QByteArray bytes = random_bytes(300);
    const QString file = where == u"elsewhere" ? elsewhere.filePath(u"victim.bin"_s)
                         : where == u"below"   ? downloads.filePath(u"below/victim.bin"_s)
                                               : downloads.filePath(u"victim.bin"_s);
    write_file(file, bytes);
    const std::optional<FileState> state = state_of_regular_entry(file);
    QVERIFY(state);
    // The fields are true of the real file, 300 bytes of an announced 600, so that the place of
    // the file is the only ground for refusing it.
    PartialRecord record{u"victim.bin"_s,
                         600,
                         "t",
                         file,
                         state->identity,
                         300,
                         Sha256::of(bytes),
                         state->size,
                         state->mtime_ns,
                         false,
                         QByteArray(32, 'k')};
    // Only the folder row changes the record; the slash and relative rows change how the folder is
    // written and leave the file where it is. A trailing slash must make no difference, while a
    // relative folder finds nothing even though it leads to the right place.
    QString folder = downloads.path();
    if (where == u"slash")
        folder += u'/';
    else if (where == u"folder")
        record.path = downloads.path();
    else if (where == u"relative")
        folder = QDir(QDir::currentPath()).relativeFilePath(downloads.path());
    PartialStore store(_dir.filePath(u"confined.json"_s));
    store.put(record);
    StdoutCapture out;
    bool dropped = false;
    const std::optional<PartialRecord> result =
        store.find(record.name, record.size, record.source_tag, record.peer_key, folder, &dropped);
    QCOMPARE(result.has_value(), found);
    QCOMPARE(dropped, !found);
    // Unlike a record whose file is gone, one that points outside the folder is removed from the
    // store by the lookup.
    QCOMPARE(store.records().size(), found ? 1u : 0u);
    QCOMPARE(out.lines().filter(u"is not a file directly inside the download folder"_s).size(),
             found ? 0 : 1);
    QCOMPARE(read_file(file), bytes);
}

void tst_PartialStore::reopen_cuts_back_only_the_same_file()
{
    const QByteArray bytes = random_bytes(1000);
    const PartialRecord record = record_of(QStringLiteral("reopen.bin"), bytes);
    const QString folder = _dir.path();
    const QString name = u"reopen.bin"_s;
    FileIdentity other = record.identity;
    ++other.inode;
    QVERIFY(!reopen_for_append(folder, name, other, 10).fd);
    // The file has 1000 bytes, so there is no byte 1001 to cut back to; it must not be stretched
    // instead.
    QVERIFY(!reopen_for_append(folder, name, record.identity, 1001).fd);
    QVERIFY(!reopen_for_append(folder, u"none"_s, record.identity, 1).fd);
    // Only one plain name below the folder: no path, no link.
    QVERIFY(QDir(folder).mkdir(u"sub"_s));
    QVERIFY(QFile::link(record.path, _dir.filePath(u"sub/reopen.bin"_s)));
    QVERIFY(QFile::link(record.path, _dir.filePath(u"link.bin"_s)));
    QVERIFY(!reopen_for_append(folder, u"sub/reopen.bin"_s, record.identity, 10).fd);
    QVERIFY(!reopen_for_append(folder, u"link.bin"_s, record.identity, 10).fd);
    QVERIFY(!reopen_for_append(folder, u".."_s, record.identity, 10).fd);
    QVERIFY(!reopen_for_append(_dir.filePath(u"sub"_s), u"reopen.bin"_s, record.identity, 10).fd);
    // A refused call must not have cut the file first: after all the refusals, some asking for 10
    // bytes, the 1000 are still there.
    QCOMPARE(read_file(record.path), bytes);

    // Keeps the first 600 bytes and drops 400. The descriptor must write at the new end, since the
    // four bytes below have to land right after them, giving 604 in total.
    ReopenedFile reopened = reopen_for_append(folder, name, record.identity, 600);
    QVERIFY2(reopened.fd, qPrintable(reopened.error));
    QCOMPARE(::write(reopened.fd.get(), "tail", 4), 4);
    QCOMPARE(sync_data(reopened.fd.get()), std::nullopt);
    reopened.fd.reset();
    QCOMPARE(read_file(record.path), bytes.left(600) + "tail");
}

QUILLMOOR_TEST_MAIN(tst_PartialStore)
#include "tst_partial_store.moc"
