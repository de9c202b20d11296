/*
 * Drives a real window against a scripted peer to check when a sent row's menu offers "Send Again"
 * and what choosing it does. A test links the two, paces the sender, then brings a send to some
 * ending, either packet by packet or through fail_by_silence. It then builds the row's menu with
 * send_again_entry, triggers the entry, and plays the receiver with read_start followed by
 * take_file. That order matters, as take_file answers a FILE_START that must already have been
 * read. The last test opens menus through real events and reads them from a timer while they
 * block.
 */
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QtEndian>
#include <QtTest>

#include "net/extensions.h"
#include "support/linked_window.h"
#include "support/modal.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/received_row_menu.h"
#include "ui/send_queue.h"
#include "ui/sent_row_menu.h"
#include "transfer/sha256.h"
#include "support/extension_codes.h"
#include "support/widgets.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

using namespace extension_codes;

// Changes only the three pauses, starting from the session's current waits, so a timeout set
// elsewhere stays as it is. With all three at zero a send runs as fast as the peer takes it; a
// long chunk pause keeps it running long enough to be interrupted.
void pace(Quillmoor &window, std::chrono::milliseconds chunk_pause)
{
    SendTiming waits = window.session().send_waits();
    waits.chunk_pause = chunk_pause;
    waits.batch_pause = 0ms;
    waits.end_pause = 0ms;
    window.session().set_send_waits(waits);
}

// An empty list sends no HELLO at all and still counts as success, which stands for a peer without
// extensions. Otherwise it returns only once the session holds the announcement, so a send started
// afterwards already takes it into account.
bool announce(ScriptedPeer &peer, Quillmoor &window, const QByteArrayList &extensions)
{
    if (extensions.isEmpty())
        return true;
    Hello hello;
    hello.extensions = extensions;
    return peer.send_packet(HELLO, encode_hello(hello))
           && wait_until([&] { return bool(window.session().peer_announcement()); });
}

// A second link, from another peer, after the first was lost.
bool relink(Quillmoor &window, ScriptedPeer &peer, const QByteArrayList &extensions)
{
    DirectSocketPtr sock = direct_socket_to(peer);
    if (!sock)
        return false;
    // The window gets this socket as if its listener had accepted it. Waiting for the NICKNAME
    // packet first shows that the window has begun talking on the new link before anything is
    // announced there.
    window.handle_incoming_connection(sock);
    return peer.read_until(DataPacketType::NICKNAME) && announce(peer, window, extensions);
}

// What a FILE_START said. An empty trailer means that the packet ended after the name, which is
// valid and differs from a trailer that could not be decoded.
struct Start {
    QString name;
    quint64 size = 0;
    std::optional<FileStartTrailer> trailer;
};

// Reads on to the next FILE_START and takes it apart: bytes 0 to 7 hold the size and 8 to 9 the
// name's length, both big-endian, and the name starts at byte 10. For "again.bin" the length is 9,
// so the name fills bytes 10 to 18 and a trailer, if there is one, follows.
std::optional<Start> read_start(ScriptedPeer &peer)
{
    const auto packet = peer.read_until(DataPacketType::FILE_START);
    // Ten bytes are the fixed part; with fewer, the two reads below would run past the payload.
    if (!packet || packet->payload.size() < 10)
        return std::nullopt;
    const QByteArray &payload = packet->payload;
    const quint16 length = qFromBigEndian<quint16>(payload.constData() + 8);
    auto trailer = decode_file_start_trailer(payload);
    // The decoder returns a variant. Holding the optional, even an empty one, means the packet was
    // well formed; the other outcome fails the read.
    if (!std::holds_alternative<std::optional<FileStartTrailer>>(trailer))
        return std::nullopt;
    return Start{QString::fromUtf8(payload.mid(10, length)),
                 qFromBigEndian<quint64>(payload.constData()),
                 std::get<std::optional<FileStartTrailer>>(trailer)};
}

// The peer takes the file whose FILE_START it read: FILE_ACK, the chunks, FILE_END, and the
// verdict that a verified send waits for. The bytes that came.
std::optional<QByteArray> take_file(ScriptedPeer &peer)
{
    if (!peer.send_packet(DataPacketType::FILE_ACK))
        return std::nullopt;
    QByteArray content;
    // Set only when a digest packet arrives, so a plain send gets no verdict. The digest has to
    // come before FILE_END, because the verdict goes out at that point and must name the transfer
    // id the digest carried.
    std::optional<quint32> verified;
    while (auto packet = peer.read_packet()) {
        if (packet->is(DataPacketType::FILE_CHUNK)) {
            content += packet->payload;
        } else if (packet->type == DIGEST) {
            const auto digest = decode_file_digest(packet->payload);
            if (const auto *found = std::get_if<FileDigest>(&digest))
                verified = found->transfer_id;
        } else if (packet->is(DataPacketType::FILE_END)) {
            // The verdict carries the hash of the bytes that really came, not the digest that the
            // sender claimed.
            if (verified
                && !peer.send_packet(VERDICT,
                                     encode_file_verdict({*verified, 0, Sha256::of(content)})))
                return std::nullopt;
            return content;
        }
    }
    // Reached when no further packet can be read before FILE_END; a partial file is never
    // returned.
    return std::nullopt;
}

// The "Send Again" entry of a row's menu, or none; the menu stays with `menu`.
QAction *send_again_entry(Quillmoor &window, int row, std::unique_ptr<QMenu> &menu)
{
    // Replaces, and so destroys, the menu from an earlier call. An action returned before belongs
    // to that old menu and must not be used after this line.
    menu = window.sent_files().menu_for_row(row);
    // A menu with some other single entry, such as "Cancel", also gives nullptr but leaves `menu`
    // set, so callers can tell "another menu" from "no menu".
    if (!menu || menu->actions().size() != 1 || menu->actions().front()->text() != u"Send Again")
        return nullptr;
    return menu->actions().front();
}

// A send that fails at once: the peer reads its FILE_START and never answers.
bool fail_by_silence(LinkedWindow &w, const QString &path, TransferId id)
{
    Session &session = w.window->session();
    SendTiming waits = session.send_waits();
    // Has to be in force before the file is sent. The short wait makes the send give up after
    // about 50 ms of silence, while the link itself stays up for the rest of the test.
    waits.ack_timeout = 50ms;
    session.set_send_waits(waits);
    w.window->choose_file(path);
    w.window->send_file();
    const bool failed =
        read_start(w.peer) && wait_until([&] {
            // Both conditions are needed: the session must have let go of the transfer, and the
            // row must show the failure. `id` is the transfer's own number, 0 for the first file
            // in a window and 1 when a received file came before it.
            return !session.is_sending(id) && w.status(id).startsWith(QStringLiteral("❌ Failed"));
        });
    // Put back whether or not the send failed as expected. Later sends in the same test may wait
    // unanswered while menus are examined, and with 50 ms they would fail during that time.
    waits.ack_timeout = 90s;
    session.set_send_waits(waits);
    return failed;
}

// The entries of each menu that `open` shows, "(off)" after a disabled one; every menu is
// closed once read.
QStringList menus_opened_by(const std::function<void()> &open)
{
    QStringList shown;
    // A menu's exec() blocks the caller in a nested event loop. The timer keeps firing inside that
    // loop, which makes it the one place where the open menu can be read and closed. Without the
    // close() call, open() would not return.
    QTimer reader;
    reader.setInterval(10);
    QObject::connect(&reader, &QTimer::timeout, [&shown] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            // A separator is an action too. It has no text and is enabled, so it adds an empty
            // string to the list, and the expected lists contain one for it.
            for (const QAction *action : menu->actions())
                shown << action->text() + (action->isEnabled() ? u""_s : u" (off)"_s);
            menu->close();
        }
    });
    reader.start();
    // The menu's exec() runs until the reader closes it; no menu, and this returns at once.
    open();
    return shown;
}

} // namespace

// Each slot named with _data fills the table for the slot of the same name, which then runs once
// per row and reads its values with QFETCH. The tests build their own LinkedWindow, so nothing
// carries over from one run to the next, and transfer ids and rows start at 0 again.
class tst_SentRows : public QObject
{
    Q_OBJECT

private slots:
    void only_failed_sends_go_again_data();
    void only_failed_sends_go_again();
    void entry_follows_the_file_data();
    void entry_follows_the_file();
    void gone_while_the_menu_is_open();
    void waits_behind_a_running_send();
    void opens_from_mouse_and_keyboard_data();
    void opens_from_mouse_and_keyboard();
};

void tst_SentRows::only_failed_sends_go_again_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QByteArrayList>("extensions"); // what the peer announces
    QTest::addColumn<bool>("offered");
    const QByteArrayList base;
    // Announcing both extensions is what lets the repeated send carry a source tag. The plain
    // "link lost" row takes the same path without a trailer, so the two rows together cover both
    // forms of FILE_START.
    const QByteArrayList resume{EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray()};
    QTest::newRow("complete") << u"complete"_s << base << false;
    QTest::newRow("waiting for FILE_ACK") << u"waiting"_s << base << false;
    QTest::newRow("received") << u"received"_s << base << false;
    QTest::newRow("cancelled") << u"cancelled"_s << base << true;
    QTest::newRow("link lost") << u"link lost"_s << base << true;
    QTest::newRow("link lost, resuming peer") << u"link lost"_s << resume << true;
    // This ending needs its extension announced: the reject packet names a transfer id, and that
    // id comes from the FILE_START trailer, which a peer without extensions does not get.
    QTest::newRow("cancelled by the receiver")
        << u"rejected"_s << QByteArrayList{EXT_RECEIVER_CANCEL.toByteArray()} << true;
}

// The entry is on a sent row whose send ended failed, and only there. Chosen, it sends the same
// file to the current peer, with the same source tag that a receiver resumes by, on a new row;
// the failed row stays as it was.
void tst_SentRows::only_failed_sends_go_again()
{
    QFETCH(QString, ending);
    QFETCH(QByteArrayList, extensions);
    QFETCH(bool, offered);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(announce(w.peer, *w.window, extensions));
    // Slow enough that the send is still going when it is cut or cancelled.
    pace(*w.window, 20ms);
    // That makes 41 chunks, the last of 3 bytes. With 20 ms between chunks the whole send takes
    // about 0.8 s, which leaves time to cut it after the first chunk.
    const QByteArray content = random_bytes(40 * CHUNK_SIZE + 3);
    const QString path = write_file(w.downloads.filePath(u"again.bin"_s), content);
    // Accepts any status that starts with the cross, since a cancelled, a rejected and a cut send
    // need not be worded alike.
    const auto ended = [&] {
        return !w.window->session().is_sending(0) && w.status(0).startsWith(QStringLiteral("❌"));
    };

    std::optional<Start> first;
    // Here row 0 is a file that came in: five bytes are announced and five sent, so it completes.
    // Its menu comes from received_files(), and the check further down shows that sent_files() has
    // none for the same row.
    if (ending == u"received") {
        QVERIFY(w.peer.send_raw(file_start_bytes(5, "in.txt")));
        QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "hello"));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
        QVERIFY(w.window->received_files().menu_for_row(0));
    } else {
        w.window->choose_file(path);
        w.window->send_file();
        // Reading the FILE_START without answering leaves the send waiting for FILE_ACK, the state
        // from which the endings below go on.
        first = read_start(w.peer);
        QVERIFY(first);
    }
    if (ending == u"complete") {
        // The pause is dropped first; otherwise taking all 41 chunks would last as long as the
        // slow send.
        pace(*w.window, 0ms);
        QVERIFY(take_file(w.peer));
        QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    } else if (ending == u"waiting") {
        QVERIFY(w.barrier());
        QCOMPARE(w.status(0), QStringLiteral("Waiting for ACK..."));
    } else if (ending != u"received") {
        // Once one chunk has been read the send is surely under way, so what follows interrupts a
        // running transfer: the window cancels it, the peer's end goes away, or the peer rejects
        // it by its id.
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
        QVERIFY(w.peer.read_until(DataPacketType::FILE_CHUNK));
        if (ending == u"cancelled")
            w.window->cancel_transfer(0);
        else if (ending == u"link lost")
            w.peer.reset();
        else
            QVERIFY(
                w.peer.send_packet(REJECT, encode_file_reject({first->trailer->transfer_id, 1})));
        QVERIFY(wait_until(ended));
    }
    std::unique_ptr<QMenu> menu;
    // Read together with the next check this separates three cases. A failed send has a menu with
    // "Send Again", a waiting one has a menu without it, and a complete or received row has no
    // menu from sent_files().
    QCOMPARE(send_again_entry(*w.window, 0, menu) != nullptr, offered);
    // A send still going has "Cancel" instead.
    QCOMPARE(bool(menu), offered || ending == u"waiting");
    if (!offered)
        return;

    // Kept to show at the end that sending again does not rewrite the failed row's status.
    const QString failed = w.status(0);
    ScriptedPeer next;
    ScriptedPeer *peer = &w.peer;
    if (ending == u"link lost") {
        // The entry is first examined without a link: it is still there but disabled, and its
        // tooltip says why. Only then does a second peer connect, and from here on `peer` points
        // to whichever peer will receive the file.
        QVERIFY(wait_until([&] { return !w.window->session().linked(); }));
        QAction *entry = send_again_entry(*w.window, 0, menu);
        QVERIFY(entry && !entry->isEnabled());
        QCOMPARE(entry->toolTip(),
                 u"Not connected: connect to the peer to send again.bin again."_s);
        QVERIFY(relink(*w.window, next, extensions));
        peer = &next;
    }
    pace(*w.window, 0ms);
    // The menu is built anew, because the one made while the link was down holds a disabled entry.
    QAction *entry = send_again_entry(*w.window, 0, menu);
    QVERIFY(entry && entry->isEnabled());
    entry->trigger();

    const std::optional<Start> again = read_start(*peer);
    QVERIFY(again);
    QCOMPARE(again->name, u"again.bin"_s);
    QCOMPARE(again->size, quint64(content.size()));
    // A trailer comes with the second FILE_START exactly when the peer announced some extension.
    QCOMPARE(bool(again->trailer), !extensions.isEmpty());
    // The tag must be the one from the first attempt, byte for byte, or the receiver could not
    // match this send to the part it kept.
    if (again->trailer && again->trailer->has(FEATURE_RESUME)) {
        QCOMPARE(again->trailer->source_tag.size(), 8);
        QCOMPARE(again->trailer->source_tag, first->trailer->source_tag);
    }
    // Row 0 is the failed send and row 1 the new one.
    QCOMPARE(w.table()->rowCount(), 2);
    const auto received = take_file(*peer);
    QVERIFY(received && *received == content);
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(w.status(0), failed);
    QVERIFY(send_again_entry(*w.window, 0, menu));
    QVERIFY(!w.window->sent_files().menu_for_row(1));
    // The file went straight out, as nothing else was being sent, and must not be left in the
    // queue to go a second time.
    QVERIFY(w.window->files_to_send().files().empty());
}

void tst_SentRows::entry_follows_the_file_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("resuming_peer");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("tooltip"); // for a gone file, how it starts
    const QString from_start = u"Sends again.bin to Peer again, from the start."_s;
    const QString changed = u"again.bin has changed since it was sent: it goes again whole, from "
                            u"the start."_s;
    QTest::newRow("unchanged") << u"none"_s << false << true << from_start;
    QTest::newRow("unchanged, resuming peer")
        << u"none"_s << true << true
        << u"Sends again.bin to Peer again. If Peer kept the part received, it goes on where it "
           u"stopped."_s;
    // The changed files are tried with a resuming peer on purpose. An unchanged file would get the
    // "goes on where it stopped" text there, so the other tooltip can only be due to the change.
    QTest::newRow("grown") << u"grown"_s << true << true << changed;
    QTest::newRow("same size, written since") << u"touched"_s << true << true << changed;
    QTest::newRow("gone") << u"gone"_s << false << false << u"Cannot send it again: "_s;
    QTest::newRow("a folder in its place")
        << u"folder"_s << false << false << u"Cannot send it again: "_s;
}

// What became of the file since it was sent decides the entry: a file that is gone cannot go,
// and says why; a changed file goes whole, and says so.
void tst_SentRows::entry_follows_the_file()
{
    QFETCH(QString, change);
    QFETCH(bool, resuming_peer);
    QFETCH(bool, enabled);
    QFETCH(QString, tooltip);
    LinkedWindow w;
    QVERIFY(w.link());
    if (resuming_peer)
        QVERIFY(announce(w.peer, *w.window, {EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray()}));
    pace(*w.window, 0ms);
    QByteArray content = random_bytes(2 * CHUNK_SIZE);
    const QString path = write_file(w.downloads.filePath(u"again.bin"_s), content);
    QVERIFY(fail_by_silence(w, path, 0));

    if (change == u"grown") {
        // `content` grows along with the file, so the size and bytes compared below are those of
        // the new version, four bytes longer than what was first sent.
        content += "more";
        QVERIFY(!write_file(path, content).isEmpty());
    } else if (change == u"touched") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Size and bytes stay the same and only the modification time moves, by a whole minute, so
        // that even a file system with coarse timestamps shows a difference. It moves backwards,
        // so a check for "newer than before" alone would miss it.
        QVERIFY(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(-60),
                                 QFileDevice::FileModificationTime));
    } else if (change == u"gone" || change == u"folder") {
        QVERIFY(QFile::remove(path));
        if (change == u"folder")
            QVERIFY(QDir().mkdir(path));
    }
    std::unique_ptr<QMenu> menu;
    QAction *entry = send_again_entry(*w.window, 0, menu);
    QVERIFY(entry);
    // QMenu does not show its actions' tooltips unless told to, and the reason for a disabled
    // entry is found only there.
    QVERIFY(menu->toolTipsVisible());
    QCOMPARE(entry->isEnabled(), enabled);
    if (!enabled) {
        QVERIFY2(entry->toolTip().startsWith(tooltip + path + u": "_s),
                 qPrintable(entry->toolTip()));
        // The text is the prefix, the path, ": " and then a reason. The 2 stands for ": ", so a
        // longer text proves that the reason is not empty. With the 22-character prefix and a path
        // of 30, anything above 54 passes.
        QVERIFY(entry->toolTip().size() > tooltip.size() + path.size() + 2);
        return;
    }
    QCOMPARE(entry->toolTip(), tooltip);
    entry->trigger();
    const std::optional<Start> again = read_start(w.peer);
    QVERIFY(again);
    QCOMPARE(again->name, u"again.bin"_s);
    QCOMPARE(again->size, quint64(content.size()));
    // Even for the resuming peer the whole content is expected, because take_file answers with a
    // bare FILE_ACK and the first attempt delivered no chunk.
    const auto received = take_file(w.peer);
    QVERIFY(received && *received == content);
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
}

// Chosen after the file went, the entry says why nothing is sent.
void tst_SentRows::gone_while_the_menu_is_open()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const QString path = write_file(w.downloads.filePath(u"again.bin"_s), "again");
    QVERIFY(fail_by_silence(w, path, 0));
    std::unique_ptr<QMenu> menu;
    QAction *entry = send_again_entry(*w.window, 0, menu);
    // The menu was built while the file still existed, so its entry stays enabled after the
    // removal. The trigger therefore has to look at the file again.
    QVERIFY(entry && entry->isEnabled());
    QVERIFY(QFile::remove(path));
    // Shared with the handler, which may outlive this function if no box ever appears.
    auto shown = std::make_shared<QStringList>();
    // Must be set up before the trigger, since the message box blocks inside trigger() until
    // something accepts it.
    on_next_modal<QMessageBox>([shown](QMessageBox *box) {
        *shown << box->windowTitle() << box->text();
        box->accept();
    });
    entry->trigger();
    QCOMPARE(shown->size(), 2);
    QCOMPARE(shown->at(0), u"File not sent"_s);
    QVERIFY2(shown->at(1).startsWith(u"Cannot send it again: "_s + path), qPrintable(shown->at(1)));
    // No row was added for the send that did not start.
    QCOMPARE(w.table()->rowCount(), 1);
    QVERIFY(w.window->files_to_send().files().empty());
}

// Chosen while another file is being sent, the file goes next, before files queued earlier;
// meanwhile its entry says it is queued, then that it is being sent.
void tst_SentRows::waits_behind_a_running_send()
{
    LinkedWindow w;
    QVERIFY(w.link());
    pace(*w.window, 0ms);
    const QByteArray content = random_bytes(CHUNK_SIZE + 1);
    const QString path = write_file(w.downloads.filePath(u"again.bin"_s), content);
    QVERIFY(fail_by_silence(w, path, 0));
    const QString running = write_file(w.downloads.filePath(u"running.bin"_s), "running");
    const QString later = write_file(w.downloads.filePath(u"later.bin"_s), "later");
    // The first file starts at once and the second stays queued. Reading the FILE_START without
    // answering holds "running.bin" in place while the menu is tested.
    w.window->files_to_send().add({running, later});
    QVERIFY(read_start(w.peer));
    QCOMPARE(w.window->files_to_send().files(), std::deque<QString>{later});

    std::unique_ptr<QMenu> menu;
    QAction *entry = send_again_entry(*w.window, 0, menu);
    QVERIFY(entry && entry->isEnabled());
    QCOMPARE(entry->toolTip(), u"Sends again.bin to Peer again, from the start.\nIt goes next, "
                               u"once the file being sent is done."_s);
    entry->trigger();
    // The file is put in front of "later.bin", and the table still has two rows, because a queued
    // file gets its row only when its send starts.
    QCOMPARE(w.window->files_to_send().files(), (std::deque<QString>{path, later}));
    QCOMPARE(w.table()->rowCount(), 2);
    entry = send_again_entry(*w.window, 0, menu);
    QVERIFY(entry && !entry->isEnabled());
    QCOMPARE(entry->toolTip(), u"again.bin is already in the send queue."_s);

    QCOMPARE(take_file(w.peer), std::optional<QByteArray>("running"));
    const std::optional<Start> again = read_start(w.peer);
    QVERIFY(again);
    QCOMPARE(again->name, u"again.bin"_s);
    // The third row belongs to the repeated send, which now waits for its FILE_ACK; the entry on
    // row 0 therefore changes from "queued" to "being sent".
    QVERIFY(wait_until([&] { return w.table()->rowCount() == 3; }));
    entry = send_again_entry(*w.window, 0, menu);
    QVERIFY(entry && !entry->isEnabled());
    QCOMPARE(entry->toolTip(), u"again.bin is being sent."_s);
    QCOMPARE(take_file(w.peer), std::optional<QByteArray>(content));
    const std::optional<Start> last = read_start(w.peer);
    QVERIFY(last);
    QCOMPARE(last->name, u"later.bin"_s);
    QCOMPARE(take_file(w.peer), std::optional<QByteArray>("later"));
    QVERIFY(wait_until([&] { return w.status(3) == u"✅ Complete"; }));
    // Once the repeat is complete the old failed row offers the entry again; sending it once does
    // not use it up.
    QVERIFY(send_again_entry(*w.window, 0, menu)->isEnabled());
}

void tst_SentRows::opens_from_mouse_and_keyboard_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("row");
    QTest::addColumn<QStringList>("entries");
    // The row's own entries, then, past a separator, the table's.
    const QStringList table{QString(), u"&Hide Finished Rows"_s};
    const QStringList received = QStringList{u"Open"_s, u"Open Containing Folder"_s} + table;
    const QStringList sent = QStringList{u"Send Again"_s} + table;
    // Three ways of opening times two rows gives six runs.
    for (const QString &how : {u"mouse"_s, u"Menu key"_s, u"Shift+F10"_s}) {
        QTest::addRow("%s, received row", qPrintable(how)) << how << 0 << received;
        QTest::addRow("%s, failed sent row", qPrintable(how)) << how << 1 << sent;
    }
}

// Each row shows its own menu and no other row's, opened by the mouse over the row or by the
// keyboard for the current row.
void tst_SentRows::opens_from_mouse_and_keyboard()
{
    QFETCH(QString, how);
    QFETCH(int, row);
    QFETCH(QStringList, entries);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_raw(file_start_bytes(5, "in.txt")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "hello"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    // The received file took id 0, so this send has id 1 and becomes row 1.
    QVERIFY(fail_by_silence(w, write_file(w.downloads.filePath(u"out.bin"_s), "out"), 1));

    w.window->show();
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    // The widget positions and the key press below depend on a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    TransferTableView *table = w.table();
    table->setCurrentCell(row, 1);
    const QStringList shown = menus_opened_by([&] {
        if (how == u"mouse") {
            // Where the pointer is, not the current row, picks the menu.
            table->setCurrentCell(1 - row, 1);
            const QPoint at = table->visualRect(table->model()->index(row, 2)).center();
            // Mouse events for an item view go to its viewport, and visualRect is in viewport
            // coordinates, so the position needs no conversion. The keyboard event below goes to
            // the table itself.
            QContextMenuEvent event(QContextMenuEvent::Mouse, at,
                                    table->viewport()->mapToGlobal(at));
            QApplication::sendEvent(table->viewport(), &event);
        } else if (how == u"Menu key") {
            // What the window makes of the Menu key: an event at the focus widget's cursor.
            const QPoint at = table->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
            QContextMenuEvent event(QContextMenuEvent::Keyboard, at, table->mapToGlobal(at));
            QApplication::sendEvent(table, &event);
        } else {
            // Sent as a plain key press, without a context menu event made by hand, so this also
            // checks that the key alone leads to the menu.
            QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier);
        }
    });
    QCOMPARE(shown, entries);
}

QUILLMOOR_TEST_MAIN(tst_SentRows)
#include "tst_sent_rows.moc"
