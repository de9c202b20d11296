/*
 * Tests how a received folder tree is made beneath a download folder: bad manifests and paths must
 * be refused, links must not lead out, and a good tree must arrive as it was sent. The round trip
 * takes the whole path: walk_tree reads a source, the manifest is encoded and decoded,
 * make_folders makes the folders, files are written and finished, and folders are finished last.
 * The openat2 call is passed in as a function pointer, so one test body runs with the real call or
 * a failing one. Two globals carry counts between those functions and the tests, which set them
 * just before the calls concerned.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "net/beneath_folder.h"
#include "net/socket_error.h"
#include "net/tree_walk.h"
#include "support/test_data.h"
#include "transfer/folder_arrival.h"

// QFETCH and addColumn carry values through QVariant, which needs these types declared to the
// meta-type system.
Q_DECLARE_METATYPE(FolderManifest)
Q_DECLARE_METATYPE(ManifestRefusal)
Q_DECLARE_METATYPE(BeneathFolder::Openat2)

namespace {

// Shared by both refusing functions below. The round trip sets it to zero first, so that the count
// covers one transfer alone.
int refused_calls = 0;

// Fails as a raw system call does on a kernel that lacks it: -1, with the reason in errno. The
// parameters must match BeneathFolder::Openat2, since the function is passed by pointer.
int refuse_enosys(int, const char *, quint64, quint64)
{
    ++refused_calls;
    errno = ENOSYS;
    return -1;
}

// The same refusal as a system call filter commonly gives it. The code under test has to treat
// EPERM here like ENOSYS and go by steps.
int refuse_eperm(int, const char *, quint64, quint64)
{
    ++refused_calls;
    errno = EPERM;
    return -1;
}

// How many more calls of raced() fail. Set it after the preparing calls, or they use up the races
// meant for the call under test.
int races_left = 0;

// openat2 as it answers while renames elsewhere race its walk, then the real one.
int raced(int dirfd, const char *path, quint64 flags, quint64 resolve)
{
    // With races_left at 8, eight calls fail and the ninth reaches the kernel; with 9, the ninth
    // fails too and the count ends at 0.
    if (races_left > 0) {
        --races_left;
        errno = EAGAIN;
        return -1;
    }
    return BeneathFolder::system_openat2(dirfd, path, flags, resolve);
}

// Columns shared by the tests that run once per way of resolving. A row must stream the function
// first and then whether it refuses, before values for columns added later.
void add_resolvers()
{
    QTest::addColumn<BeneathFolder::Openat2>("openat2");
    QTest::addColumn<bool>("refused");
}

// A valid folder entry: its size has to be 0, as a folder with a size is a refusal of its own.
ManifestEntry folder(QByteArrayList path)
{
    return {std::move(path), EntryKind::FOLDER, 0, 0755, 0};
}

// The defaults are valid, so a row changes just the value it is about and is refused for that
// reason alone.
ManifestEntry file(QByteArrayList path, quint64 size = 3, quint32 mode = 0644)
{
    return {std::move(path), EntryKind::FILE, size, mode, 0};
}

// The default name is a valid one. Rows that test the top folder's own name pass another.
FolderManifest tree(std::vector<ManifestEntry> entries, QByteArray name = "top")
{
    FolderManifest manifest;
    manifest.name = std::move(name);
    manifest.entries = std::move(entries);
    return manifest;
}

// Repeats one name, so nested(3) is d/d/d. These are still different paths at each depth, and
// listing them all gives no duplicates.
QByteArrayList nested(int depth, QByteArray name = "d")
{
    QByteArrayList path;
    for (int i = 0; i < depth; ++i)
        path.append(name);
    return path;
}

// Hidden and System are needed to see dot files, pipes, sockets and dangling links, which QDir
// otherwise leaves out. Sorting by name lets the result be compared with a fixed list.
QStringList listing(const QString &path)
{
    return QDir(path).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Describes a link itself and not its target. If lstat fails, the struct stays zeroed, and its
// mode then matches no real entry.
struct stat stat_of(const QString &path)
{
    struct stat info {
    };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Sets the modification time alone: UTIME_OMIT leaves the access time as it is. A failed QCOMPARE
// returns from this helper and marks the test as failed, but the caller goes on.
void set_mtime(const QString &path, qint64 seconds, long ns)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, ns}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW),
             0);
}

// A download folder, and beside it a folder with a sentinel file that nothing may touch.
class Place
{
public:
    // The order matters: writing the sentinel changes the time of the folder that holds it, so the
    // folder's time is set afterwards, and its state is recorded last.
    Place()
    {
        QDir(_root.path()).mkdir(QStringLiteral("downloads"));
        QDir(_root.path()).mkdir(QStringLiteral("outside"));
        write_file(sentinel(), "precious");
        set_mtime(sentinel(), 1'600'000'000, 7);
        set_mtime(outside(), 1'600'000'000, 8);
        _outside_before = stat_of(outside());
    }

    QString root() const { return _root.path(); }
    QString downloads() const { return _root.filePath(QStringLiteral("downloads")); }
    QString outside() const { return _root.filePath(QStringLiteral("outside")); }
    QString sentinel() const { return _root.filePath(QStringLiteral("outside/sentinel.txt")); }

    // Outside holds the sentinel alone, unchanged, and the folder itself is as it was.
    bool outside_untouched() const
    {
        const struct stat now = stat_of(outside());
        const struct stat sentinel_now = stat_of(sentinel());
        // The folder's own time gives away even a file that was created there and removed again,
        // which the listing would miss. The mode 0644 relies on the umask set in initTestCase.
        return listing(outside()) == QStringList{QStringLiteral("sentinel.txt")}
               && read_file(sentinel()) == "precious" && sentinel_now.st_mtim.tv_nsec == 7
               && sentinel_now.st_mode == (S_IFREG | 0644) && now.st_mode == _outside_before.st_mode
               && now.st_mtim.tv_sec == _outside_before.st_mtim.tv_sec
               && now.st_mtim.tv_nsec == _outside_before.st_mtim.tv_nsec;
    }

private:
    // Removes the whole tree when the Place goes, so each row starts from fresh folders.
    QTemporaryDir _root;
    // State of the outside folder at the end of the constructor, the reference for
    // outside_untouched().
    struct stat _outside_before {
    };
};

} // namespace

// Qt Test calls each slot whose name ends in _data first, then runs the slot of the same name once
// for each row it added.
class tst_BeneathFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostile_manifest_data();
    void hostile_manifest();
    void fixture_round_trip_data();
    void fixture_round_trip();
    void folder_swapped_for_link_data();
    void folder_swapped_for_link();
    void unchecked_names_refused_data();
    void unchecked_names_refused();
    void top_folder_takes_a_free_name_data();
    void top_folder_takes_a_free_name();
    void top_folder_refuses_a_link_or_a_path();
    void walk_stops_at_the_bounds();
    void raced_openat2_is_tried_again_data();
    void raced_openat2_is_tried_again();
};

void tst_BeneathFolder::initTestCase()
{
    // Files the test makes must have the modes it asks for.
    ::umask(022);
}

// The entry column is the index of the entry refused, counted from 0, or -1 where the manifest as
// a whole or its top name is at fault.
void tst_BeneathFolder::hostile_manifest_data()
{
    QTest::addColumn<FolderManifest>("manifest");
    QTest::addColumn<quint64>("free_bytes");
    QTest::addColumn<ManifestRefusal>("reason");
    QTest::addColumn<qsizetype>("entry");
    // The default of 2^40 bytes free is far above the small sizes used here, so lack of space
    // cannot hide the reason a row is about.
    const auto row = [&](const char *tag, FolderManifest manifest, ManifestRefusal reason,
                         qsizetype entry, quint64 free_bytes = quint64(1) << 40) {
        QTest::newRow(tag) << manifest << free_bytes << reason << entry;
    };
    using R = ManifestRefusal;
    row("dot dot", tree({file({".."})}), R::DOT_DOT, 0);
    // Entry 0 is good and entry 1 is not, so the row also shows that the index points at the
    // offending entry.
    row("dot dot inside", tree({folder({"a"}), file({"a", "..", "..", "x"})}), R::DOT_DOT, 1);
    row("dot", tree({folder({"a"}), file({"a", ".", "x"})}), R::DOT, 1);
    row("empty name", tree({folder({"a"}), file({"a", ""})}), R::EMPTY_COMPONENT, 1);
    row("no names", tree({file({})}), R::EMPTY_COMPONENT, 0);
    // An empty first name is what splitting /etc/passwd at its slashes gives. It counts as an
    // absolute path, while an empty name further in is an empty component.
    row("absolute", tree({file({"", "etc", "passwd"})}), R::ABSOLUTE_PATH, 0);
    row("absolute in one name", tree({file({"/etc/passwd"})}), R::ABSOLUTE_PATH, 0);
    // The length is given because a QByteArray made from a plain C string would end at the NUL.
    row("NUL", tree({file({QByteArray("a\0b", 3)})}), R::NUL, 0);
    row("slash inside", tree({folder({"a"}), file({"a", "b/../../x"})}), R::SEPARATOR, 1);
    row("backslash inside", tree({file({"..\\x"})}), R::SEPARATOR, 0);
    // The byte e9 opens a three-byte sequence in UTF-8, and nothing follows it here.
    row("not UTF-8", tree({file({"caf\xe9"})}), R::NOT_UTF8, 0);
    // The bytes c0 af are an overlong form of the slash, 2f. A lenient decoder would turn them
    // into a separator after the separator check had passed.
    row("overlong slash", tree({file({"a\xc0\xaf"})}), R::NOT_UTF8, 0);
    // These bytes spell U+D800, half of a surrogate pair, which UTF-8 does not allow.
    row("UTF-16 surrogate", tree({file({"\xed\xa0\x80"})}), R::NOT_UTF8, 0);
    row("name past NAME_MAX", tree({file({QByteArray(MAX_COMPONENT_BYTES + 1, 'x')})}),
        R::COMPONENT_TOO_LONG, 0);
    // 17 names of 250 bytes make 4250, and 16 slashes bring it to 4266, past 4096. The parents are
    // not listed either, so the length has to be judged before the missing parent.
    row("path past PATH_MAX", tree({file(nested(17, QByteArray(250, 'p')))}), R::PATH_TOO_LONG, 0);
    row("file twice", tree({file({"a"}), file({"a"})}), R::DUPLICATE, 1);
    row("folder twice", tree({folder({"a"}), folder({"a"})}), R::DUPLICATE, 1);
    row("folder, then file", tree({folder({"a"}), file({"a"})}), R::FILE_AND_FOLDER, 1);
    row("file, then folder", tree({file({"a"}), folder({"a"})}), R::FILE_AND_FOLDER, 1);
    row("under a file", tree({file({"a"}), file({"a", "b"})}), R::UNDER_A_FILE, 1);
    row("folder not listed", tree({file({"a", "b"})}), R::MISSING_PARENT, 0);
    // The order of entries counts: a parent must stand before what it holds, so listing it later
    // is the same as not listing it.
    row("folder listed after", tree({file({"a", "b"}), folder({"a"})}), R::MISSING_PARENT, 0);
    // The first name has U+00E9, the second an e followed by the combining accent U+0301. The
    // bytes differ, but normalising makes them equal.
    row("composed and decomposed", tree({file({"caf\xc3\xa9"}), file({"cafe\xcc\x81"})}),
        R::NORMALISED_DUPLICATE, 1);
    // U+212A normalises to the plain letter K. One entry is a folder and the other a file, yet the
    // clash is reported as a normalised duplicate because the names differ as sent.
    row("Kelvin sign and K", tree({folder({"K"}), file({"\xe2\x84\xaa"})}), R::NORMALISED_DUPLICATE,
        1);
    // Lists the folders of depth 1 up to the limit, so that no parent is missing. They take
    // indexes 0 to MAX_MANIFEST_DEPTH - 1, which puts the file that is one level too deep at index
    // MAX_MANIFEST_DEPTH.
    std::vector<ManifestEntry> deep;
    for (int depth = 1; depth <= MAX_MANIFEST_DEPTH; ++depth)
        deep.push_back(folder(nested(depth)));
    deep.push_back(file(nested(MAX_MANIFEST_DEPTH + 1)));
    row("too deep", tree(std::move(deep)), R::TOO_DEEP, MAX_MANIFEST_DEPTH);
    // The entries are all the same, so looking at them one by one would report a duplicate at
    // index 1. Expecting -1 requires the count to be judged first.
    std::vector<ManifestEntry> many(MAX_MANIFEST_ENTRIES + 1, file({"f"}));
    row("too many entries", tree(std::move(many)), R::TOO_MANY_ENTRIES, -1);
    row("folder with a size", tree({{{"a"}, EntryKind::FOLDER, 5, 0755, 0}}), R::FOLDER_WITH_SIZE,
        0);
    // 0100000 is the regular file type bit of st_mode. A manifest mode must not carry it, since
    // the kind has a field of its own.
    row("file type in the mode", tree({file({"a"}, 3, 0100644)}), R::MODE_OUT_OF_RANGE, 0);
    row("top named ..", tree({file({"a"})}, ".."), R::DOT_DOT, -1);
    row("top named .", tree({file({"a"})}, "."), R::DOT, -1);
    row("top unnamed", tree({file({"a"})}, ""), R::EMPTY_COMPONENT, -1);
    row("top absolute", tree({file({"a"})}, "/tmp"), R::SEPARATOR, -1);
    row("top not UTF-8", tree({file({"a"})}, "\xff"), R::NOT_UTF8, -1);
    // 600 of 1000 bytes fit, but 600 + 500 = 1100 do not, so the second entry is the one refused.
    row("more than the free space", tree({file({"a"}, 600), file({"b"}, 500)}),
        R::TOO_LARGE_FOR_FREE_SPACE, 1, 1000);
    // 2^63 + 2^63 wraps to 0 in 64 bits, which would seem to fit. The sum has to be compared
    // without overflowing, and the second entry refused.
    row("sizes that wrap", tree({file({"a"}, quint64(1) << 63), file({"b"}, quint64(1) << 63)}),
        R::TOO_LARGE_FOR_FREE_SPACE, 1, std::numeric_limits<quint64>::max());
}

void tst_BeneathFolder::hostile_manifest()
{
    QFETCH(FolderManifest, manifest);
    QFETCH(quint64, free_bytes);
    QFETCH(ManifestRefusal, reason);
    QFETCH(qsizetype, entry);
    Place place;
    // Whatever the encoder can carry comes through the decoder as it was sent: the wire cleans
    // nothing up, and the check alone stands between it and the disk.
    try {
        const auto decoded = decode_manifest(encode_manifest(manifest));
        QVERIFY(std::holds_alternative<FolderManifest>(decoded));
        QVERIFY(std::get<FolderManifest>(decoded) == manifest);
    } catch (const FramingError &) {
        // Not to be sent at all: past a bound that the decoder also holds.
    }

    // Takes the manifest as built and not the decoded copy, so rows that the encoder will not send
    // are put to the check as well.
    const FolderArrival arrival = make_folders(manifest, place.downloads(), free_bytes);
    QVERIFY(arrival.refused);
    QCOMPARE(arrival.refused->reason, reason);
    QCOMPARE(arrival.refused->entry, entry);
    QVERIFY(arrival.refused->text.endsWith(describe(reason)));
    QVERIFY(!arrival.top);
    // A refusal of the manifest and a failed system call are reported in separate fields; here the
    // second must stay empty.
    QVERIFY(arrival.error.isEmpty());
    // A refusal must come before anything is made. In "dot dot inside", for one, the valid folder
    // at index 0 must not be left behind.
    QCOMPARE(listing(place.downloads()), QStringList());
    QCOMPARE(listing(place.root()),
             QStringList({QStringLiteral("downloads"), QStringLiteral("outside")}));
    QVERIFY(place.outside_untouched());
}

void tst_BeneathFolder::fixture_round_trip_data()
{
    add_resolvers();
    // Needs a running kernel that answers openat2, because the test expects it to be still in use
    // at the end.
    QTest::newRow("openat2") << &BeneathFolder::system_openat2 << false;
    QTest::newRow("no openat2 (ENOSYS)") << &refuse_enosys << true;
    QTest::newRow("openat2 filtered (EPERM)") << &refuse_eperm << true;
}

void tst_BeneathFolder::fixture_round_trip()
{
    QFETCH(BeneathFolder::Openat2, openat2);
    QFETCH(bool, refused);
    Place place;
    QTemporaryDir sources;
    const QString source = sources.filePath(QStringLiteral("Fixture tree"));
    QDir dir(sources.path());
    QVERIFY(dir.mkpath(QStringLiteral("Fixture tree/empty folder")));
    QVERIFY(dir.mkpath(QStringLiteral("Fixture tree/sub/deeper")));
    // Writes, then sets the mode, then the time. A later write would move the time and could clear
    // the setuid bit.
    const auto put = [&](const QString &name, const QByteArray &content, mode_t mode,
                         qint64 seconds) {
        const QString path = source + u'/' + name;
        QVERIFY(!write_file(path, content).isEmpty());
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
        set_mtime(path, seconds, 123'456'789);
    };
    put(QStringLiteral("run.sh"), "#!/bin/sh\necho hi\n", 0755, 1'500'000'001);
    put(QStringLiteral("name with spaces.txt"), "spaces", 0644, 1'500'000'002);
    put(QStringLiteral("Ярлык 日本.txt"), "non-Latin", 0600, 1'500'000'003);
    put(QStringLiteral("zero"), QByteArray(), 0640, 1'500'000'004);
    put(QStringLiteral("setuid"), "elevated", 04755, 1'500'000'005);
    // A read-only file shows that the mode is put on after the content, through the descriptor
    // already open.
    put(QStringLiteral("sub/deeper/data.bin"), random_bytes(70'000), 0444, 1'500'000'006);
    // What the walk leaves out: a link to the sentinel, a named pipe, a socket, and names the
    // receiver would refuse.
    QVERIFY(QFile::link(place.sentinel(), source + QStringLiteral("/link")));
    QCOMPARE(::mkfifo(QFile::encodeName(source + QStringLiteral("/fifo")).constData(), 0644), 0);
    {
        // Binding makes the entry on disk. Closing the socket at the end of this block does not
        // remove it, so the walk still finds it.
        const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(source + QStringLiteral("/sock"));
        // The strict comparison leaves room for the closing NUL, which the zeroed address
        // supplies.
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    // Put together from bytes, because ff occurs nowhere in UTF-8 and a QString could not carry it
    // to the file system.
    const QByteArray not_utf8 = QFile::encodeName(source) + "/bad\xff";
    // QDir cannot name it to remove it with the rest.
    const auto remove_not_utf8 = qScopeGuard([&] { ::unlink(not_utf8.constData()); });
    for (const QByteArray &path : {not_utf8, QFile::encodeName(source) + "/back\\slash"})
        QVERIFY(UniqueFd(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644)));
    QCOMPARE(::chmod(QFile::encodeName(source + QStringLiteral("/sub")).constData(), 0750), 0);
    // Folder times are set after everything has been put in, since adding an entry changes the
    // time of its folder.
    set_mtime(source + QStringLiteral("/sub/deeper"), 1'400'000'001, 1);
    set_mtime(source + QStringLiteral("/sub"), 1'400'000'002, 2);
    set_mtime(source + QStringLiteral("/empty folder"), 1'400'000'003, 3);
    set_mtime(source, 1'400'000'004, 4);

    // The sender's walk: a stable order, each folder before its contents, links not followed.
    const TreeWalk walk = walk_tree(source);
    QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
    QStringList order;
    for (const ManifestEntry &entry : walk.manifest.entries)
        order << display_path(entry.components);
    // Level by level: the whole top level in byte order, then what lies in sub, then in
    // sub/deeper. The Cyrillic name comes after the ASCII ones because its UTF-8 bytes are higher.
    QCOMPARE(order,
             QStringList({QStringLiteral("empty folder"), QStringLiteral("name with spaces.txt"),
                          QStringLiteral("run.sh"), QStringLiteral("setuid"), QStringLiteral("sub"),
                          QStringLiteral("zero"), QStringLiteral("Ярлык 日本.txt"),
                          QStringLiteral("sub/deeper"), QStringLiteral("sub/deeper/data.bin")}));
    QList<std::pair<QByteArray, SkipReason>> skipped;
    for (const SkippedEntry &entry : walk.skipped)
        skipped.append({entry.components.join('/'), entry.reason});
    // Compared as bytes, since one of the names is not UTF-8. A skipped entry is reported with its
    // reason and does not make the walk fail.
    QCOMPARE(skipped,
             (QList<std::pair<QByteArray, SkipReason>>{{"back\\slash", SkipReason::BACKSLASH},
                                                       {"bad\xff", SkipReason::NOT_UTF8},
                                                       {"fifo", SkipReason::FIFO},
                                                       {"link", SkipReason::LINK},
                                                       {"sock", SkipReason::SOCKET}}));
    QCOMPARE(walk.manifest.entries[3].mode, 04755u); // sent as it is, dropped on arrival

    // Over the wire, checked, and made beneath a new top folder.
    const auto decoded = decode_manifest(encode_manifest(walk.manifest));
    QVERIFY(std::holds_alternative<FolderManifest>(decoded));
    const FolderManifest &manifest = std::get<FolderManifest>(decoded);
    QVERIFY(manifest == walk.manifest);
    refused_calls = 0;
    FolderArrival arrival =
        make_folders(manifest, place.downloads(), *free_space(place.downloads()), openat2);
    QVERIFY2(arrival.top, qPrintable(arrival.refused ? arrival.refused->text : arrival.error));
    BeneathFolder &top = *arrival.top;
    for (const ManifestEntry &entry : manifest.entries) {
        if (entry.kind != EntryKind::FILE)
            continue;
        // The folders exist by now, as make_folders has made them. An entry's path is taken as
        // separate names beneath the top folder, never as one joined string.
        NewFile made = top.create_file(entry.components);
        QVERIFY2(made.fd, qPrintable(system_error_text(made.error)));
        const QByteArray content = read_file(source + u'/' + display_path(entry.components));
        QCOMPARE(::write(made.fd.get(), content.constData(), size_t(content.size())),
                 ssize_t(content.size()));
        // Comes after the write, which would otherwise move the modification time again.
        QCOMPARE(BeneathFolder::finish_file(made.fd.get(), entry.mode, entry.mtime_ns), 0);
    }
    // Folders are finished after the last file is created, because each new entry would change the
    // time just set on its folder.
    QCOMPARE(finish_folders(top, manifest), 0);
    QCOMPARE(top.sync_all(), 0);
    QCOMPARE(top.resolves_with_openat2(), !refused);
    // Asked once, then no more: each later path goes by steps at once.
    QCOMPARE(refused_calls, refused ? 1 : 0);

    // Compared by path, kind, size, mode and time (another walk), and by content.
    QCOMPARE(top.path(), place.downloads() + QStringLiteral("/Fixture tree"));
    const TreeWalk received = walk_tree(top.path());
    QVERIFY(received.error.isEmpty());
    QVERIFY(received.skipped.empty());
    // What should arrive is what was sent, less the mode bits that are not carried over: 04755 for
    // setuid becomes 0755, as entry 3 shows below.
    FolderManifest expected = manifest;
    for (ManifestEntry &entry : expected.entries)
        entry.mode &= ARRIVING_MODE_BITS;
    QCOMPARE(received.manifest.entries.size(), expected.entries.size());
    // Entry by entry first, so that a failure names the path. The sizes were compared above, so
    // the index stays in range; the whole comparison below adds the top name.
    for (size_t i = 0; i < expected.entries.size(); ++i)
        QVERIFY2(received.manifest.entries[i] == expected.entries[i],
                 qPrintable(display_path(expected.entries[i].components)));
    QVERIFY(received.manifest == expected);
    QCOMPARE(received.manifest.entries[3].mode, 0755u);
    for (const ManifestEntry &entry : manifest.entries) {
        const QString path = u'/' + display_path(entry.components);
        if (entry.kind == EntryKind::FILE)
            QCOMPARE(read_file(top.path() + path), read_file(source + path));
    }
    QVERIFY(place.outside_untouched());
}

void tst_BeneathFolder::folder_swapped_for_link_data()
{
    add_resolvers();
    QTest::addColumn<bool>("relative");
    QTest::newRow("openat2, absolute link") << &BeneathFolder::system_openat2 << false << false;
    QTest::newRow("openat2, relative link") << &BeneathFolder::system_openat2 << false << true;
    QTest::newRow("by steps, absolute link") << &refuse_enosys << true << false;
    QTest::newRow("by steps, relative link") << &refuse_enosys << true << true;
}

// Both ways of resolving must give the same error numbers, so the expectations below do not depend
// on the row.
void tst_BeneathFolder::folder_swapped_for_link()
{
    QFETCH(BeneathFolder::Openat2, openat2);
    QFETCH(bool, refused);
    QFETCH(bool, relative);
    Place place;
    MadeFolder made = BeneathFolder::create(place.downloads(), QStringLiteral("top"), openat2);
    QVERIFY2(made.folder, qPrintable(made.error));
    BeneathFolder &top = *made.folder;
    QCOMPARE(top.make_folder({"sub"}), 0);
    QCOMPARE(top.make_folder({"sub", "inner"}), 0);
    QVERIFY(top.create_file({"sub", "inner", "before"}).fd);

    // Between the folder's making and the files written beneath it, something swaps it for a
    // link out of the download folder.
    const QString sub = top.path() + QStringLiteral("/sub");
    QVERIFY(QDir(sub).removeRecursively());
    // A relative target starts from the folder that holds the link, downloads/top: one step up is
    // downloads, two are the root, and outside lies there.
    const QByteArray target =
        relative ? QByteArray("../../outside") : QFile::encodeName(place.outside());
    QCOMPARE(::symlink(target.constData(), QFile::encodeName(sub).constData()), 0);
    QCOMPARE(listing(sub), QStringList{QStringLiteral("sentinel.txt")}); // the link works

    QCOMPARE(top.create_file({"sub", "x"}).error, ELOOP);
    // Outside has no inner, so following the link would end in ENOENT. ELOOP shows that the walk
    // stopped at the link itself.
    QCOMPARE(top.create_file({"sub", "inner", "x"}).error, ELOOP);
    QCOMPARE(top.make_folder({"sub", "y"}), ELOOP);
    QCOMPARE(top.open_file({"sub", "sentinel.txt"}, O_WRONLY).error, ELOOP);
    QCOMPARE(top.open_file({"sub", "sentinel.txt"}, O_RDONLY).error, ELOOP);
    // Had this got through, outside would have mode 0777 and time 0, which outside_untouched()
    // would notice.
    QCOMPARE(top.finish_folder({"sub"}, 0777, 0), ELOOP);
    // The link itself is an entry that is there: never opened, never replaced.
    QCOMPARE(top.create_file({"sub"}).error, EEXIST);
    QCOMPARE(top.make_folder({"sub"}), EEXIST);
    QCOMPARE(top.open_file({"sub"}, O_WRONLY).error, ELOOP);
    // Nor is a named pipe put in the tree written as a file, nor does it hold the open.
    const QByteArray pipe = QFile::encodeName(top.path() + QStringLiteral("/pipe"));
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    // Opening a pipe for writing without a reader gives ENXIO if the open is non-blocking, and
    // waits otherwise. For reading, a non-blocking open succeeds, so the EINVAL below has to come
    // from open_file itself.
    QCOMPARE(top.open_file({"pipe"}, O_WRONLY).error, ENXIO);
    QCOMPARE(top.open_file({"pipe"}, O_RDONLY).error, EINVAL);
    // ELOOP is an answer about the path and not a refusal of the call, so it must not cause a
    // switch to steps.
    QCOMPARE(top.resolves_with_openat2(), !refused);
    QVERIFY(place.outside_untouched());
    QCOMPARE(listing(place.downloads()), QStringList{QStringLiteral("top")});
    QCOMPARE(listing(top.path()), QStringList({QStringLiteral("pipe"), QStringLiteral("sub")}));
}

void tst_BeneathFolder::unchecked_names_refused_data()
{
    add_resolvers();
    QTest::addColumn<QByteArrayList>("path");
    const QList<std::pair<const char *, QByteArrayList>> paths = {
        {"dot dot", {"..", "outside", "x"}},
        {"dot dot later", {"a", "..", "..", "outside", "x"}},
        {"dot", {".", "x"}},
        {"empty", {"a", "", "x"}},
        {"slash", {"../outside/x"}},
        {"absolute", {"/tmp/x"}},
        {"NUL", {QByteArray("x\0y", 3)}},
        {"none", {}}};
    // Eight paths, each with both ways of resolving, give 16 rows.
    for (const auto &[tag, path] : paths) {
        QTest::addRow("openat2, %s", tag) << &BeneathFolder::system_openat2 << false << path;
        QTest::addRow("by steps, %s", tag) << &refuse_enosys << true << path;
    }
}

// The calls hold their own line, whether or not the manifest was checked before.
void tst_BeneathFolder::unchecked_names_refused()
{
    QFETCH(BeneathFolder::Openat2, openat2);
    QFETCH(QByteArrayList, path);
    Place place;
    MadeFolder made = BeneathFolder::create(place.downloads(), QStringLiteral("top"), openat2);
    QVERIFY(made.folder);
    BeneathFolder &top = *made.folder;
    // Makes the first step of the paths through a valid, so they are refused for their names and
    // not because a folder is missing.
    QCOMPARE(top.make_folder({"a"}), 0);
    QCOMPARE(top.create_file(path).error, EINVAL);
    QCOMPARE(top.make_folder(path), EINVAL);
    QCOMPARE(top.open_file(path, O_WRONLY).error, EINVAL);
    // The row without names is left out here, so the test sets no answer of finish_folder for an
    // empty path.
    if (!path.isEmpty())
        QCOMPARE(top.finish_folder(path, 0777, 0), EINVAL);
    QVERIFY(place.outside_untouched());
    QCOMPARE(listing(top.path()), QStringList{QStringLiteral("a")});
    QCOMPARE(listing(top.path() + QStringLiteral("/a")), QStringList());
}

void tst_BeneathFolder::top_folder_takes_a_free_name_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // An empty kind means that nothing is put in the way, and the name is used as it is.
    QTest::newRow("free") << QString() << QStringLiteral("photos") << QStringLiteral("photos");
    QTest::newRow("a folder there")
        << QStringLiteral("folder") << QStringLiteral("photos") << QStringLiteral("photos_1");
    QTest::newRow("a file there") << QStringLiteral("file") << QStringLiteral("photos")
                                  << QStringLiteral("photos_1");
    // A test for existence that follows links would call this name free, though the link occupies
    // it.
    QTest::newRow("a dangling link there")
        << QStringLiteral("link") << QStringLiteral("photos") << QStringLiteral("photos_1");
    // The rule that files follow, suffix and all.
    QTest::newRow("a dot in the name") << QStringLiteral("folder") << QStringLiteral("album.2024")
                                       << QStringLiteral("album_1.2024");
}

void tst_BeneathFolder::top_folder_takes_a_free_name()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    Place place;
    const QString taken = place.downloads() + u'/' + name;
    if (kind == u"folder")
        QVERIFY(QDir().mkdir(taken));
    else if (kind == u"file")
        QVERIFY(!write_file(taken, "old").isEmpty());
    else if (kind == u"link")
        QVERIFY(QFile::link(place.outside() + QStringLiteral("/nothing"), taken));

    MadeFolder made = BeneathFolder::create(place.downloads(), name);
    QVERIFY2(made.folder, qPrintable(made.error));
    QCOMPARE(made.folder->name(), expected);
    QCOMPARE(made.folder->path(), place.downloads() + u'/' + expected);
    // The new folder is open to its owner alone. The umask of 022 takes nothing from 0700, so the
    // mode comes out exact.
    QCOMPARE(stat_of(made.folder->path()).st_mode, mode_t(S_IFDIR | 0700));
    QVERIFY(made.folder->create_file({"x"}).fd);
    QCOMPARE(listing(made.folder->path()), QStringList{QStringLiteral("x")});
    if (kind == u"file")
        QCOMPARE(read_file(taken), QByteArray("old"));
    if (kind == u"folder")
        QCOMPARE(listing(taken), QStringList());
    QVERIFY(place.outside_untouched());
}

void tst_BeneathFolder::top_folder_refuses_a_link_or_a_path()
{
    Place place;
    const QString link = place.downloads() + QStringLiteral("/top");
    QVERIFY(QFile::link(place.outside(), link));
    // Unlike create, which moves on to a free name, open has to use the name given, so a link
    // there is an error.
    const MadeFolder opened = BeneathFolder::open(place.downloads(), QStringLiteral("top"));
    QVERIFY(!opened.folder);
    QCOMPARE(opened.error, system_error_text(ELOOP));
    for (const QString &name :
         {QStringLiteral(".."), QStringLiteral("../outside/x"), QStringLiteral("."), QString()}) {
        QCOMPARE(BeneathFolder::open(place.downloads(), name).error, system_error_text(EINVAL));
        QCOMPARE(BeneathFolder::create(place.downloads(), name).error, system_error_text(EINVAL));
    }

    // Removes the link and not the folder it points to; a real folder then takes its place under
    // the same name.
    QVERIFY(QFile::remove(link));
    QVERIFY(QDir().mkdir(link));
    MadeFolder again = BeneathFolder::open(place.downloads(), QStringLiteral("top"));
    QVERIFY(again.folder);
    // The temporary NewFile lives until the end of this statement, so the descriptor is still open
    // during the write and closed after it.
    QCOMPARE(::write(again.folder->create_file({"x"}).fd.get(), "ab", 2), ssize_t(2));
    // Going on where a transfer was cut: the file as it is, appended to, and blocking again.
    const NewFile more = again.folder->open_file({"x"}, O_WRONLY | O_APPEND);
    QVERIFY(more.fd);
    // The mask keeps the access mode and the two flags in question, so the comparison also
    // requires O_NONBLOCK to be off.
    QCOMPARE(::fcntl(more.fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND | O_ACCMODE),
             O_APPEND | O_WRONLY);
    // The file is opened afresh with its offset at 0. Without O_APPEND this would overwrite the a
    // and leave "cb".
    QCOMPARE(::write(more.fd.get(), "c", 1), ssize_t(1));
    QCOMPARE(read_file(link + QStringLiteral("/x")), QByteArray("abc"));
    // Truncating would lose what had already arrived. Flags such as this and O_RDWR are turned
    // down with EINVAL, and the file stays.
    QCOMPARE(again.folder->open_file({"x"}, O_WRONLY | O_TRUNC).error, EINVAL);
    QCOMPARE(again.folder->open_file({"x"}, O_RDWR).error, EINVAL);
    QCOMPARE(listing(link), QStringList{QStringLiteral("x")});
    QVERIFY(place.outside_untouched());
}

void tst_BeneathFolder::walk_stops_at_the_bounds()
{
    QTemporaryDir sources;
    // The folders beneath top just reach the depth limit, so the file put in the last one lies a
    // level beyond it.
    const QString deepest =
        sources.filePath(QStringLiteral("top/") + display_path(nested(MAX_MANIFEST_DEPTH)));
    QVERIFY(QDir().mkpath(deepest));
    QVERIFY(!write_file(deepest + QStringLiteral("/f"), "too deep").isEmpty());
    const TreeWalk walk = walk_tree(sources.filePath(QStringLiteral("top")));
    QVERIFY(walk.error.isEmpty());
    // Every folder up to the limit is kept and the file is reported as skipped, so reaching the
    // bound does not fail the walk.
    QCOMPARE(walk.manifest.entries.size(), size_t(MAX_MANIFEST_DEPTH));
    QCOMPARE(walk.manifest.entries.back().components, nested(MAX_MANIFEST_DEPTH));
    QCOMPARE(walk.skipped.size(), size_t(1));
    QCOMPARE(walk.skipped[0].reason, SkipReason::TOO_DEEP);
    QCOMPARE(walk.skipped[0].components, nested(MAX_MANIFEST_DEPTH) << "f");
    // Passes even with 0 bytes free, since the manifest holds folders alone and their sizes add up
    // to 0. It also shows that the walk and the check agree on the depth limit.
    QVERIFY(!check_manifest(walk.manifest, 0));

    const TreeWalk not_a_folder = walk_tree(deepest + QStringLiteral("/f"));
    QCOMPARE(not_a_folder.error, system_error_text(ENOTDIR));
    QVERIFY(not_a_folder.manifest.entries.empty());
}

void tst_BeneathFolder::raced_openat2_is_tried_again_data()
{
    QTest::addColumn<int>("races");
    QTest::addColumn<int>("error");
    QTest::newRow("once") << 1 << 0;
    QTest::newRow("eight times") << 8 << 0;
    // The ninth race meets the last attempt: one first call and eight retries. A tenth call would
    // have reached the kernel and succeeded.
    QTest::newRow("nine times") << 9 << EAGAIN;
}

void tst_BeneathFolder::raced_openat2_is_tried_again()
{
    QFETCH(int, races);
    QFETCH(int, error);
    Place place;
    MadeFolder made = BeneathFolder::create(place.downloads(), QStringLiteral("top"), &raced);
    QVERIFY(made.folder);
    QCOMPARE(made.folder->make_folder({"a"}), 0);
    // Set after the folder is made, so that create_file alone meets the races.
    races_left = races;
    QCOMPARE(made.folder->create_file({"a", "x"}).error, error);
    // All races were met, so the call neither gave up early nor got by without openat2.
    QCOMPARE(races_left, 0);
    // A race is no refusal: openat2 stays in use.
    QVERIFY(made.folder->resolves_with_openat2());
    // Running out of attempts must leave no file behind.
    QCOMPARE(listing(made.folder->path() + QStringLiteral("/a")),
             error ? QStringList() : QStringList{QStringLiteral("x")});
}

// These tests need no event loop, so no application object is made. The moc output is included
// because the class with Q_OBJECT is defined in a source file.
QTEST_APPLESS_MAIN(tst_BeneathFolder)
#include "tst_beneath_folder.moc"
