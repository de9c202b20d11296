/*
 * Plays folder transfers between a real window and a peer whose packets the tests write by hand,
 * once with the window sending and once with it receiving. The sending test makes the peer
 * announce its extensions, drops a folder and answers the offer that comes out. The receiving test
 * sends manifest, offer, contents and end in that order, and waits for the window's answer before
 * the contents. Both wait for the row's status at the end, because a packet is handled some time
 * after it is sent.
 */
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QTabWidget>
#include <QUrl>
#include <QtTest>

#include "net/extensions.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "transfer/folder_manifest.h"
#include "transfer/folder_packets.h"
#include "transfer/sha256.h"
#include "ui/transfer_table_view.h"

using namespace Qt::StringLiterals;

namespace {

// Kept as raw bytes because send_packet takes them so, while read_until wants a DataPacketType and
// gets one by a cast.
constexpr quint8 OFFER = quint8(ExtensionPacketType::FOLDER_OFFER);
constexpr quint8 END = quint8(ExtensionPacketType::FOLDER_END);

// The peer announces that it takes folders, as a copy of this program does, on a link that
// stays plain so that the script can read it.
bool announce_folders(LinkedWindow &w)
{
    Hello hello;
    hello.extensions = SPOKEN_EXTENSIONS;
    hello.extensions.removeAll(EXT_TLS13.toByteArray());
    // A packet sent is not yet a packet handled, so success also needs the session to report the
    // peer's ability. A failed send returns false without waiting.
    return w.peer.send_packet(quint8(ExtensionPacketType::HELLO), encode_hello(hello))
           && wait_until([&] { return w.window->session().peer_takes_folders(); });
}

// Plays a drag by hand: the enter event first, and the drop only if the enter was accepted, as in
// a real drag. The events hold a bare pointer to the mime data, which stays owned here; sendEvent
// returns after the handlers have run, so the data outlives both.
bool drop_onto(QWidget *target, const QStringList &paths)
{
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

} // namespace

class tst_WindowFolders : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void dropped_folder_goes_whole();
    void received_folder_is_one_row();
};

// A folder dropped on the window goes as one folder, one row, to a peer that takes folders.
void tst_WindowFolders::dropped_folder_goes_whole()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(announce_folders(w));
    QTemporaryDir source;
    const QString root = source.filePath(u"photos"_s);
    // mkpath makes the root and its subfolder together, so both writes below find their folder.
    QVERIFY(QDir().mkpath(root + u"/2024"_s));
    QVERIFY(!write_file(root + u"/a.jpg"_s, random_bytes(5000)).isEmpty());
    QVERIFY(!write_file(root + u"/2024/b.jpg"_s, random_bytes(7000)).isEmpty());
    QVERIFY(drop_onto(w.window.get(), {root}));

    // The window picks the folder's id, and the answer and summary below must quote it.
    const std::optional<RawPacket> offered = w.peer.read_until(DataPacketType(OFFER));
    QVERIFY(offered);
    const quint32 id = std::get<FolderOffer>(decode_folder_offer(offered->payload)).folder_id;
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::FOLDER_ANSWER),
                               encode_folder_answer({id, 0, 0, 0, {}})));
    QVERIFY(w.peer.read_until(DataPacketType(END)));
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::FOLDER_SUMMARY),
                               encode_folder_summary({id, 2, 0, 1, {}})));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(w.table()->rowCount(), 1);
    QCOMPARE(w.table()->item(0, 1)->text(), u"photos/ (2 files)"_s);
}

// A folder the peer sends: one row with its name and number of files, "✅ Complete" once all of
// it is on disk, and the summary in its tooltip.
void tst_WindowFolders::received_folder_is_one_row()
{
    LinkedWindow w;
    QVERIFY(w.link());
    // Later packets name an entry by its place in this list: 0 is a.txt, 1 the folder d, 2 is
    // d/b.txt. The sizes must match what is sent: 3 bytes for "abc", none for b.txt.
    FolderManifest manifest;
    manifest.name = "Top";
    manifest.entries = {{{"a.txt"}, EntryKind::FILE, 3, 0644, 0},
                        {{"d"}, EntryKind::FOLDER, 0, 0755, 0},
                        {{"d", "b.txt"}, EntryKind::FILE, 0, 0644, 0}};
    const QByteArray bytes = encode_manifest(manifest);
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::FOLDER_MANIFEST),
                               encode_folder_manifest_part({9, bytes})));
    // The offer gives the length and SHA-256 of the same manifest bytes that went before it, under
    // the same id 9.
    QVERIFY(w.peer.send_packet(OFFER,
                               encode_folder_offer({9, quint64(bytes.size()), Sha256::of(bytes)})));
    QVERIFY(w.peer.read_until(DataPacketType(quint8(ExtensionPacketType::FOLDER_ANSWER))));
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::FOLDER_DATA),
                               encode_folder_data(9, 0, "abc")));
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::FOLDER_FILE_END),
                               encode_folder_file_end({9, 0, 0, Sha256::of("abc")})));
    // An empty file has no data packet, just its end with the hash of no bytes. Entry 1 is a
    // folder and gets neither.
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::FOLDER_FILE_END),
                               encode_folder_file_end({9, 2, 0, Sha256::of({})})));
    QVERIFY(w.peer.send_packet(END, encode_folder_end({9, 1})));
    QVERIFY(w.peer.read_until(DataPacketType(quint8(ExtensionPacketType::FOLDER_SUMMARY))));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(w.table()->rowCount(), 1);
    QCOMPARE(w.table()->item(0, 1)->text(), u"Top/ (2 files)"_s);
    QVERIFY(w.table()->item(0, 1)->toolTip().contains(u"2 received, 1 skipped, 0 failed"_s));
    QVERIFY(w.chat().contains(u"Received: Top/ (2 received, 1 skipped, 0 failed)"_s));
    QCOMPARE(read_file(w.downloads.filePath(u"Top/a.txt"_s)), QByteArray("abc"));
    // QUILLMOOR_SCREENSHOT=folder.png keeps a picture of the window as it is now.
    if (const QString shot = qEnvironmentVariable("QUILLMOOR_SCREENSHOT"); !shot.isEmpty()) {
        w.window->resize(1000, 700);
        w.window->show();
        // The last tab is brought to the front so that the picture shows the transfer table.
        for (auto *tabs : w.window->findChildren<QTabWidget *>())
            tabs->setCurrentIndex(tabs->count() - 1);
        QVERIFY(w.window->grab().save(shot));
    }
}

QUILLMOOR_TEST_MAIN(tst_WindowFolders)
#include "tst_window_folders.moc"
