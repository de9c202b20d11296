#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QtEndian>
#include <QtTest>

#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_session.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/folder_manifest.h"
#include "transfer/folder_packets.h"
#include "transfer/sha256.h"

using namespace Qt::StringLiterals;

namespace {

constexpr quint8 MANIFEST = quint8(ExtensionPacketType::FOLDER_MANIFEST);
constexpr quint8 OFFER = quint8(ExtensionPacketType::FOLDER_OFFER);
constexpr quint8 ANSWER = quint8(ExtensionPacketType::FOLDER_ANSWER);
constexpr quint8 DATA = quint8(ExtensionPacketType::FOLDER_DATA);
constexpr quint8 FILE_END = quint8(ExtensionPacketType::FOLDER_FILE_END);
constexpr quint8 END = quint8(ExtensionPacketType::FOLDER_END);
constexpr quint8 SUMMARY = quint8(ExtensionPacketType::FOLDER_SUMMARY);
constexpr quint8 CANCEL = quint8(ExtensionPacketType::FOLDER_CANCEL);

// What a tree holds, entry by entry: kind, size, permission bits and the SHA-256 of a file.
struct Seen {
    char kind = '?';
    qint64 size = 0;
    quint32 mode = 0;
    QByteArray sha256;
    bool operator==(const Seen &) const = default;
};

void list_tree(const QString &root, const QString &below, std::map<QString, Seen> &into)
{
    const QDir dir(below.isEmpty() ? root : root + u'/' + below);
    for (const QString &name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString relative = below.isEmpty() ? name : below + u'/' + name;
        struct stat info {
        };
        QVERIFY(::lstat(QFile::encodeName(root + u'/' + relative).constData(), &info) == 0);
        Seen seen;
        seen.mode = info.st_mode & 07777;
        if (S_ISLNK(info.st_mode)) {
            seen.kind = 'l';
        } else if (S_ISDIR(info.st_mode)) {
            seen.kind = 'd';
            list_tree(root, relative, into);
        } else {
            seen.kind = 'f';
            seen.size = info.st_size;
            seen.sha256 = Sha256::of(read_file(root + u'/' + relative));
        }
        into[relative] = seen;
    }
}

std::map<QString, Seen> tree_of(const QString &root)
{
    std::map<QString, Seen> tree;
    list_tree(root, {}, tree);
    return tree;
}

qint64 mtime_of(const QString &path)
{
    struct stat info {
    };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

QString make_file(const QString &path, const QByteArray &content, mode_t mode)
{
    if (write_file(path, content).isEmpty()
        || ::chmod(QFile::encodeName(path).constData(), mode) != 0)
        return {};
    return path;
}

// Two sessions in this process: `a` serves on a port the system picks, `b` links to it.
struct TwoSessions {
    bool link()
    {
        a.link_to_a_copy();
        b.link_to_a_copy();
        if (!a.session->start_server(0)
            || !wait_until([&] { return a.session->listening_port() != 0; }))
            return false;
        b.session->connect_to_peer(u"127.0.0.1"_s, a.session->listening_port());
        return b.session->linked() && wait_until([&] { return a.session->linked(); })
               && wait_until(
                   [&] { return a.session->peer_announcement() && b.session->peer_announcement(); })
               && wait_until([&] {
                      return a.session->link_security().state == LinkSecurity::State::ENCRYPTED
                             && b.session->link_security().state == LinkSecurity::State::ENCRYPTED;
                  });
    }
    LinkedSession a;
    LinkedSession b;
};

ManifestEntry file_entry(QByteArrayList components, quint64 size)
{
    return {std::move(components), EntryKind::FILE, size, 0644, 1'600'000'000'000'000'000};
}
ManifestEntry folder_entry(QByteArrayList components)
{
    return {std::move(components), EntryKind::FOLDER, 0, 0755, 1'600'000'000'000'000'000};
}

// The manifest's bytes as docs/folders.md lays them out, written here without the encoder's
// checks, so that a hostile sender's manifest can be made.
QByteArray raw_manifest(const FolderManifest &manifest)
{
    QByteArray out;
    const auto put = [&](auto value) {
        char bytes[sizeof(value)];
        qToBigEndian(value, bytes);
        out.append(bytes, qsizetype(sizeof(value)));
    };
    const auto name = [&](const QByteArray &bytes) {
        put(quint16(bytes.size()));
        out.append(bytes);
    };
    put(MANIFEST_VERSION);
    put(quint32(manifest.entries.size()));
    name(manifest.name);
    put(manifest.mode);
    put(manifest.mtime_ns);
    for (const ManifestEntry &entry : manifest.entries) {
        put(quint8(entry.kind));
        put(quint16(entry.components.size()));
        for (const QByteArray &component : entry.components)
            name(component);
        put(entry.size);
        put(entry.mode);
        put(entry.mtime_ns);
    }
    return out;
}

// "Top" with a.txt (10 bytes), the folder d and d/b.txt (5 bytes).
FolderManifest small_manifest()
{
    FolderManifest manifest;
    manifest.name = "Top";
    manifest.entries = {file_entry({"a.txt"}, 10), folder_entry({"d"}),
                        file_entry({"d", "b.txt"}, 5)};
    return manifest;
}

// The scripted peer offers `manifest` as folder 1; the session's FOLDER_ANSWER.
std::optional<FolderAnswer> offer(LinkedSession &s, const QByteArray &manifest)
{
    if (!s.peer.send_packet(MANIFEST, encode_folder_manifest_part({1, manifest}))
        || !s.peer.send_packet(
            OFFER, encode_folder_offer({1, quint64(manifest.size()), Sha256::of(manifest)})))
        return std::nullopt;
    const std::optional<RawPacket> answer = s.peer.read_until(DataPacketType(ANSWER));
    if (!answer)
        return std::nullopt;
    auto decoded = decode_folder_answer(answer->payload);
    if (!std::holds_alternative<FolderAnswer>(decoded))
        return std::nullopt;
    return std::get<FolderAnswer>(decoded);
}

} // namespace

class tst_Folders : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void round_trip();
    void hostile_manifest_refused_data();
    void hostile_manifest_refused();
    void broken_promise_data();
    void broken_promise();
    void failed_file_in_the_summary();
    void asked_once_data();
    void asked_once();
    void base_peer_is_refused();
    void not_announced_takes_no_folder();
    void cancel_ends_both_sides();
    void cut_folder_resumes();
};

// A small tree with what trips a copy up: an empty folder, an executable script, a link, names
// with spaces and non-Latin letters, a 0-byte file, a set-user-ID bit and a file of several
// chunks. It arrives the same, less the link and the set-user-ID bit.
void tst_Folders::round_trip()
{
    QTemporaryDir source;
    const QString root = source.filePath(u"Fixture"_s);
    QVERIFY(QDir().mkpath(root + u"/empty folder"_s));
    QVERIFY(QDir().mkpath(root + u"/sub/deeper"_s));
    QVERIFY(!make_file(root + u"/run.sh"_s, "#!/bin/sh\necho hi\n", 0755).isEmpty());
    QVERIFY(!make_file(root + u"/Ünïcødé 名前 файл.txt"_s, "words", 0640).isEmpty());
    QVERIFY(!make_file(root + u"/zero"_s, {}, 0600).isEmpty());
    QVERIFY(!make_file(root + u"/setuid"_s, "x", 04755).isEmpty());
    QVERIFY(!make_file(root + u"/sub/deeper/big.bin"_s, random_bytes(3 * CHUNK_SIZE + 77), 0644)
                 .isEmpty());
    QVERIFY(::symlink("run.sh", QFile::encodeName(root + u"/link"_s).constData()) == 0);
    QVERIFY(::chmod(QFile::encodeName(root + u"/sub"_s).constData(), 0750) == 0);
    const qint64 script_time = mtime_of(root + u"/run.sh"_s) - 86'400'000'000'000;
    {
        const struct timespec times[2] = {
            {0, UTIME_OMIT}, {script_time / 1'000'000'000, script_time % 1'000'000'000}};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(root + u"/run.sh"_s).constData(), times, 0)
                == 0);
    }

    TwoSessions two;
    QVERIFY(two.link());
    const SendStart started = two.a.session->send_folder(root);
    QVERIFY(started.transfer_id);
    QVERIFY(started.error.isEmpty());
    QVERIFY(two.a.wait_end(*started.transfer_id, 10000));
    QVERIFY(two.b.wait_end(0, 10000));
    QCOMPARE(two.b.recorder->at(0).name, u"Fixture/ (5 files)"_s);
    QCOMPARE(two.b.recorder->end(0), u"Complete"_s);
    QCOMPARE(two.a.recorder->end(*started.transfer_id), u"Complete"_s);
    QVERIFY(two.a.recorder->at(*started.transfer_id)
                .tooltip.contains(u"Not sent: Fixture/link: a link, not followed"_s));
    QVERIFY(two.a.recorder->at(*started.transfer_id)
                .tooltip.contains(u"5 received, 1 skipped, 0 failed"_s));

    std::map<QString, Seen> expected = tree_of(root);
    expected.erase(u"link"_s);
    expected[u"setuid"_s].mode = 0755;
    const QString arrived = two.b.downloads.filePath(u"Fixture"_s);
    QCOMPARE(tree_of(arrived), expected);
    QCOMPARE(mtime_of(arrived + u"/run.sh"_s), script_time);
    QCOMPARE(mtime_of(arrived + u"/sub"_s), mtime_of(root + u"/sub"_s));

    // Sent again, it lands beside the first under a free name.
    const SendStart again = two.a.session->send_folder(root);
    QVERIFY(again.transfer_id);
    QVERIFY(two.b.wait_end(1, 10000));
    QCOMPARE(two.b.recorder->end(1), u"Complete"_s);
    QCOMPARE(tree_of(two.b.downloads.filePath(u"Fixture_1"_s)), expected);
}

void tst_Folders::hostile_manifest_refused_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("why"); // a part of the row's reason
    const auto with = [](std::vector<ManifestEntry> entries, QByteArray name = "Top") {
        FolderManifest manifest;
        manifest.name = std::move(name);
        manifest.entries = std::move(entries);
        return raw_manifest(manifest);
    };
    QTest::newRow("dot dot") << with({file_entry({"..", "outside", "sentinel"}, 1)}) << u"“..”"_s;
    QTest::newRow("dot dot deeper")
        << with({folder_entry({"d"}), file_entry({"d", "..", "..", "x"}, 1)}) << u"“..”"_s;
    QTest::newRow("dot") << with({file_entry({".", "x"}, 1)}) << u"“.”"_s;
    QTest::newRow("empty component")
        << with({folder_entry({"d"}), file_entry({"d", ""}, 1)}) << u"empty"_s;
    QTest::newRow("absolute") << with({file_entry({"", "etc", "passwd"}, 1)}) << u"absolute"_s;
    QTest::newRow("absolute in one name") << with({file_entry({"/etc"}, 1)}) << u"absolute"_s;
    QTest::newRow("nul") << with({file_entry({QByteArray("a\0b", 3)}, 1)}) << u"NUL"_s;
    QTest::newRow("separator") << with({file_entry({"a/b"}, 1)}) << u"holds a “/”"_s;
    QTest::newRow("backslash") << with({file_entry({"a\\b"}, 1)}) << u"holds a “/”"_s;
    QTest::newRow("duplicate") << with({file_entry({"a"}, 1), file_entry({"a"}, 1)}) << u"twice"_s;
    QTest::newRow("file and folder")
        << with({folder_entry({"a"}), file_entry({"a"}, 1)}) << u"file and as a folder"_s;
    QTest::newRow("normalised duplicate")
        << with({file_entry({"\xC3\xA9"}, 1), file_entry({"e\xCC\x81"}, 1)}) << u"composed"_s;
    QTest::newRow("name too long") << with({file_entry({QByteArray(256, 'n')}, 1)}) << u"long"_s;
    QTest::newRow("top name dot dot") << with({}, "..") << u"“..”"_s;
    QTest::newRow("missing parent") << with({file_entry({"d", "x"}, 1)}) << u"folder"_s;
    QTest::newRow("too large for the disk")
        << with({file_entry({"a"}, quint64(1) << 62), file_entry({"b"}, quint64(1) << 62)})
        << u"space"_s;
    QByteArrayList deep;
    std::vector<ManifestEntry> chain;
    for (int i = 0; i < MAX_MANIFEST_DEPTH + 1; ++i) {
        deep << "d";
        chain.push_back(folder_entry(deep));
    }
    // Past the depth bound the decoder stops before reading the names.
    QTest::newRow("too deep") << with(chain) << u"malformed"_s;
    QTest::newRow("malformed") << QByteArray("\x00\x01\xff\xff", 4) << u"malformed"_s;
}

// Each is refused before anything is made: the download folder stays empty, and a file beside
// it, where a ".." would lead, stays as it was.
void tst_Folders::hostile_manifest_refused()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, why);
    LinkedSession s;
    QVERIFY(s.link());
    const QString sentinel = QDir(s.downloads.path()).filePath(u"../sentinel-folders"_s);
    QVERIFY(!write_file(sentinel, "untouched").isEmpty());
    const std::optional<FolderAnswer> answer = offer(s, manifest);
    QVERIFY(answer);
    QCOMPARE(answer->code, quint8(FolderAnswerCode::REFUSED));
    QVERIFY2(answer->text.contains(why), qPrintable(answer->text));
    QVERIFY(s.wait_end(0));
    QVERIFY(s.recorder->end(0).startsWith(u"Failed: Refused: "_s));
    QVERIFY(s.recorder->last_notice().startsWith(u"Folder refused: "_s));
    QCOMPARE(QDir(s.downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(read_file(sentinel), QByteArray("untouched"));
    QFile::remove(sentinel);
}

void tst_Folders::broken_promise_data()
{
    QTest::addColumn<QList<QByteArray>>("packets"); // type byte, then the payload
    QTest::addColumn<QString>("why");
    const auto packet = [](quint8 type, const QByteArray &payload) {
        return QByteArray(1, char(type)) + payload;
    };
    const QByteArray ten = "0123456789";
    const auto a_end = encode_folder_file_end({1, 0, 0, Sha256::of(ten)});
    QTest::newRow("more bytes than announced")
        << QList<QByteArray>{packet(DATA, encode_folder_data(1, 0, ten + "X"))} << u"more bytes"_s;
    QTest::newRow("more bytes in a later chunk")
        << QList<QByteArray>{packet(DATA, encode_folder_data(1, 0, ten)),
                             packet(DATA, encode_folder_data(1, 0, "X"))}
        << u"more bytes"_s;
    QTest::newRow("a file not in the manifest")
        << QList<QByteArray>{packet(DATA, encode_folder_data(1, 7, "x"))} << u"not in the folder"_s;
    QTest::newRow("bytes for a folder")
        << QList<QByteArray>{packet(DATA, encode_folder_data(1, 1, "x"))} << u"for the folder"_s;
    QTest::newRow("a file twice") << QList<QByteArray>{packet(DATA, encode_folder_data(1, 0, ten)),
                                                       packet(FILE_END, a_end),
                                                       packet(DATA, encode_folder_data(1, 0, "x"))}
                                  << u"twice"_s;
    QTest::newRow("a file before the end of the one before")
        << QList<QByteArray>{packet(DATA, encode_folder_data(1, 0, "01234")),
                             packet(DATA, encode_folder_data(1, 2, "x"))}
        << u"before the end"_s;
}

// A sender that breaks the manifest's promise mid-way: the folder ends refused and reported, the
// sender hears FOLDER_CANCEL, and nothing is written outside the new top folder.
void tst_Folders::broken_promise()
{
    QFETCH(QList<QByteArray>, packets);
    QFETCH(QString, why);
    LinkedSession s;
    QVERIFY(s.link());
    const QString sentinel = QDir(s.downloads.path()).filePath(u"../sentinel-promise"_s);
    QVERIFY(!write_file(sentinel, "untouched").isEmpty());
    const std::optional<FolderAnswer> answer = offer(s, encode_manifest(small_manifest()));
    QVERIFY(answer && answer->accepted());
    for (const QByteArray &p : packets)
        QVERIFY(s.peer.send_packet(quint8(p[0]), p.sliced(1)));
    const std::optional<RawPacket> cancel = s.peer.read_until(DataPacketType(CANCEL));
    QVERIFY(cancel);
    QCOMPARE(cancel->payload, encode_folder_cancel({1, quint8(FolderCancelReason::BROKEN)}));
    QVERIFY(s.wait_end(0));
    QVERIFY2(s.recorder->end(0).startsWith(u"Failed: Refused: "_s), qPrintable(s.recorder->end(0)));
    QVERIFY2(s.recorder->end(0).contains(why), qPrintable(s.recorder->end(0)));
    QVERIFY(s.recorder->last_notice().startsWith(u"Folder refused: "_s));
    QCOMPARE(QDir(s.downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{u"Top"_s});
    QCOMPARE(read_file(sentinel), QByteArray("untouched"));
    QFile::remove(sentinel);

    // Whatever follows for the folder is dropped: its row keeps its end.
    QVERIFY(s.peer.send_packet(END, encode_folder_end({1, 0})));
    QVERIFY(s.barrier());
    QCOMPARE(s.recorder->at(0).ends, 1);
}

// A file whose digest differs, one the sender could not read and one never sent: the folder
// ends without "Complete", its summary counts them, and each failure has its reason in the
// tooltip, in the chat and in the sender's FOLDER_SUMMARY.
void tst_Folders::failed_file_in_the_summary()
{
    LinkedSession s;
    QVERIFY(s.link());
    FolderManifest manifest = small_manifest();
    manifest.entries.push_back(file_entry({"c.txt"}, 3));
    manifest.entries.push_back(file_entry({"e.txt"}, 2));
    QVERIFY(offer(s, encode_manifest(manifest)));
    QVERIFY(s.peer.send_packet(DATA, encode_folder_data(1, 0, "0123456789")));
    QVERIFY(s.peer.send_packet(FILE_END, encode_folder_file_end({1, 0, 0, QByteArray(32, 'x')})));
    QVERIFY(s.peer.send_packet(FILE_END, encode_folder_file_end({1, 2, 1, QByteArray(32, 0)})));
    QVERIFY(s.peer.send_packet(DATA, encode_folder_data(1, 4, "ab")));
    QVERIFY(s.peer.send_packet(FILE_END, encode_folder_file_end({1, 4, 0, Sha256::of("ab")})));
    QVERIFY(s.peer.send_packet(END, encode_folder_end({1, 2})));
    const std::optional<RawPacket> summary = s.peer.read_until(DataPacketType(SUMMARY));
    QVERIFY(summary);
    auto decoded = decode_folder_summary(summary->payload);
    QVERIFY(std::holds_alternative<FolderSummary>(decoded));
    const FolderSummary &got = std::get<FolderSummary>(decoded);
    QCOMPARE(got.received, 1u);
    QCOMPARE(got.failed, 3u);
    QCOMPARE(got.complete, quint8(0));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), u"Failed: 1 received, 2 skipped, 3 failed"_s);
    const QString tooltip = s.recorder->at(0).tooltip;
    for (const QString &line :
         {u"Top/a.txt: Checksum mismatch"_s, u"Top/d/b.txt: the sender could not read it"_s,
          u"Top/c.txt: not sent"_s}) {
        QVERIFY2(tooltip.contains(line), qPrintable(tooltip));
        QVERIFY(got.text.contains(line));
        QVERIFY(s.recorder->notice_texts().contains(u"Not received: "_s + line));
    }
    QCOMPARE(read_file(s.downloads.filePath(u"Top/e.txt"_s)), QByteArray("ab"));
}

void tst_Folders::asked_once_data()
{
    QTest::addColumn<OfferAnswer>("answer");
    QTest::addColumn<QString>("sender_end");
    QTest::addColumn<QString>("receiver_end");
    QTest::newRow("accepted") << OfferAnswer::ACCEPTED << u"Complete"_s << u"Complete"_s;
    QTest::newRow("declined") << OfferAnswer::DECLINED << u"Failed: Declined by receiver"_s
                              << u"Failed: Declined"_s;
}

// With "Ask Before Receiving Files" on, the whole folder is one offer, whatever it holds.
void tst_Folders::asked_once()
{
    QFETCH(OfferAnswer, answer);
    QFETCH(QString, sender_end);
    QFETCH(QString, receiver_end);
    QTemporaryDir source;
    const QString root = source.filePath(u"Album"_s);
    QVERIFY(QDir().mkpath(root + u"/2024"_s));
    for (const QString &name : {u"a.jpg"_s, u"b.jpg"_s, u"2024/c.jpg"_s})
        QVERIFY(!write_file(root + u'/' + name, random_bytes(1000)).isEmpty());
    TwoSessions two;
    QVERIFY(two.link());
    two.b.session->set_ask_before_receiving(true);
    const SendStart started = two.a.session->send_folder(root);
    QVERIFY(started.transfer_id);
    QVERIFY(wait_until([&] { return two.b.session->has_waiting_offer(); }));
    QCOMPARE(two.b.recorder->offers_waiting.size(), std::size_t(1));
    QCOMPARE(two.b.recorder->offers_waiting.at(0).file_name, u"Album/ (3 files)"_s);
    QCOMPARE(two.b.recorder->offers_waiting.at(0).size, quint64(3000));
    two.b.session->answer_offer(0, answer, false);
    QVERIFY(two.a.wait_end(*started.transfer_id));
    QVERIFY(two.b.wait_end(0));
    QCOMPARE(two.a.recorder->end(*started.transfer_id), sender_end);
    QCOMPARE(two.b.recorder->end(0), receiver_end);
    QCOMPARE(two.b.recorder->offers_waiting.size(), std::size_t(1));
    QCOMPARE(QFileInfo::exists(two.b.downloads.filePath(u"Album/2024/c.jpg"_s)),
             answer == OfferAnswer::ACCEPTED);
}

// Toward a peer that speaks only the base protocol the folder is refused with the reason, and
// the peer sees nothing of it.
void tst_Folders::base_peer_is_refused()
{
    QTemporaryDir source;
    QVERIFY(!write_file(source.filePath(u"one.txt"_s), "1").isEmpty());
    LinkedSession s;
    QVERIFY(s.link());
    const SendStart started = s.session->send_folder(source.path());
    QVERIFY(started.transfer_id);
    QVERIFY(started.error.contains(u"only the base protocol"_s));
    QVERIFY(s.recorder->end(*started.transfer_id).contains(u"does not take folders"_s));
    QVERIFY(s.recorder->last_notice().startsWith(u"Folder not sent: "_s));
    s.session->send_message(u"after"_s);
    for (;;) {
        const std::optional<RawPacket> packet = s.peer.read_packet();
        QVERIFY(packet);
        QVERIFY(packet->type < MANIFEST || packet->type > CANCEL);
        if (packet->is(DataPacketType::CHAT))
            break;
    }
}

// A side whose HELLO did not name folders (extensions off) takes none: it makes nothing and
// answers nothing, as a base peer.
void tst_Folders::not_announced_takes_no_folder()
{
    LinkedSession s;
    s.session->set_extensions({});
    QVERIFY(s.link());
    const QByteArray manifest = encode_manifest(small_manifest());
    QVERIFY(s.peer.send_packet(MANIFEST, encode_folder_manifest_part({1, manifest})));
    QVERIFY(s.peer.send_packet(
        OFFER, encode_folder_offer({1, quint64(manifest.size()), Sha256::of(manifest)})));
    QVERIFY(s.barrier());
    s.session->send_message(u"after"_s);
    for (;;) {
        const std::optional<RawPacket> packet = s.peer.read_packet();
        QVERIFY(packet);
        QVERIFY(packet->type != ANSWER);
        if (packet->is(DataPacketType::CHAT))
            break;
    }
    QCOMPARE(s.count(), TransferId(0));
    QCOMPARE(QDir(s.downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

// The receiver's Cancel ends the sender's row too; the sender's ends the receiver's.
void tst_Folders::cancel_ends_both_sides()
{
    QTemporaryDir source;
    const QString root = source.filePath(u"Big"_s);
    QVERIFY(QDir().mkpath(root));
    QVERIFY(!write_file(root + u"/big.bin"_s, random_bytes(64 * CHUNK_SIZE)).isEmpty());
    for (const bool receiver_cancels : {true, false}) {
        TwoSessions two;
        QVERIFY(two.link());
        SendTiming slow;
        slow.chunk_pause = std::chrono::milliseconds(20);
        slow.batch_pause = std::chrono::milliseconds(0);
        slow.end_pause = std::chrono::milliseconds(0);
        two.a.session->set_send_waits(slow);
        const SendStart started = two.a.session->send_folder(root);
        QVERIFY(started.transfer_id);
        QVERIFY(wait_until([&] { return two.b.recorder->at(0).done > 0; }));
        if (receiver_cancels)
            two.b.session->cancel_transfer(0);
        else
            two.a.session->cancel_transfer(*started.transfer_id);
        QVERIFY(two.a.wait_end(*started.transfer_id));
        QVERIFY(two.b.wait_end(0));
        QCOMPARE(two.a.recorder->end(*started.transfer_id),
                 receiver_cancels ? u"Failed: Cancelled by receiver"_s : u"Failed: Cancelled"_s);
        QCOMPARE(two.b.recorder->end(0),
                 receiver_cancels ? u"Failed: Cancelled"_s : u"Failed: Cancelled by sender"_s);
        QVERIFY(wait_until([&] { return two.a.recorder->sends_finished.size() == 1; }));
    }
}

// A folder cut at half by ending the receiver, sent again to a new run of it: the receiver
// finds its checkpoint, only the rest moves on the link, and the tree matches.
void tst_Folders::cut_folder_resumes()
{
    QTemporaryDir source;
    QTemporaryDir into;
    const QString root = source.filePath(u"Backup"_s);
    QVERIFY(QDir().mkpath(root + u"/inner"_s));
    quint64 total = 0;
    for (int i = 0; i < 8; ++i) {
        const qint64 size = 4 * CHUNK_SIZE + i;
        QVERIFY(!write_file(root + (i % 2 ? u"/inner/f%1"_s : u"/f%1"_s).arg(i), random_bytes(size))
                     .isEmpty());
        total += quint64(size);
    }
    const auto link_to = [&](LinkedSession &sender, LinkedSession &receiver) {
        sender.link_to_a_copy();
        receiver.link_to_a_copy();
        receiver.session->set_download_directory(into.path());
        receiver.session->set_folder_checkpoint_bytes(CHUNK_SIZE);
        receiver.session->connect_to_peer(u"127.0.0.1"_s, sender.session->listening_port());
        return receiver.session->linked() && wait_until([&] {
                   return !receiver.session->peer_proven_key().isEmpty()
                          && !sender.session->peer_proven_key().isEmpty();
               });
    };
    LinkedSession a;
    QVERIFY(a.session->start_server(0));
    QVERIFY(wait_until([&] { return a.session->listening_port() != 0; }));
    SendTiming paced;
    // Slow enough that even a sanitized build sees the receiver half way, well before the end.
    paced.chunk_pause = std::chrono::milliseconds(60);
    paced.batch_pause = paced.end_pause = std::chrono::milliseconds(0);
    a.session->set_send_waits(paced);

    quint64 before_cut = 0;
    {
        LinkedSession b;
        QVERIFY(link_to(a, b));
        QVERIFY(a.session->send_folder(root).transfer_id);
        QVERIFY(wait_until([&] { return b.recorder->at(0).done >= total / 2; }));
        before_cut = b.recorder->at(0).done;
        QVERIFY(before_cut < total);
    } // the receiver ends without a word: only its checkpoints stand
    QVERIFY(a.wait_end(0));
    QVERIFY(wait_until([&] { return !a.session->linked(); }));

    LinkedSession b;
    QVERIFY(link_to(a, b));
    const DirectSocketPtr link = a.session->link_of(-1);
    const std::optional<LinkCounters> start = link->counters();
    QVERIFY(start);
    const SendStart again = a.session->send_folder(root);
    QVERIFY(again.transfer_id);
    QVERIFY(a.wait_end(*again.transfer_id, 10000));
    QVERIFY(b.wait_end(0));
    QCOMPARE(b.recorder->end(0), u"Complete"_s);
    QCOMPARE(a.recorder->end(*again.transfer_id), u"Complete"_s);
    const quint64 moved = link->counters()->bytes_acked - start->bytes_acked;
    // What was cut off, less the one chunk past the last checkpoint, did not move again.
    QVERIFY2(moved < total - before_cut + 2 * quint64(CHUNK_SIZE) + 64 * 1024,
             qPrintable(u"moved %1 of %2, cut at %3"_s.arg(moved).arg(total).arg(before_cut)));
    QVERIFY(moved < total);
    QCOMPARE(tree_of(into.filePath(u"Backup"_s)), tree_of(root));
    QCOMPARE(QDir(into.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{u"Backup"_s});
}

QUILLMOOR_CORE_TEST_MAIN(tst_Folders)
#include "tst_folders.moc"
