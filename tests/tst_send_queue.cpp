/*
 * Puts files into a real window's send queue through its file dialog, by drag and drop and by
 * direct calls, and checks at the other end of the link what arrives. A scripted peer answers by
 * hand, so a file's chunks wait until the test sends FILE_ACK, and the queue, its status bar label
 * and the transfer table can be inspected in between. Transfer ids count from 0 in the order the
 * sends begin, and the tests look up a transfer's status by that id. Files queued without a link
 * stay there until the send button is clicked.
 */
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QStatusBar>
#include <QToolButton>
#include <QUrl>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/extension_codes.h"
#include "support/linked_window.h"
#include "support/modal.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/send_queue.h"
#include "support/widgets.h"

using namespace std::chrono_literals;

namespace {

// Quick pacing: the queue's order, not the pacing, is under test here.
void quick(Quillmoor &window)
{
    // Starts from the session's present waits and changes the three pauses alone, so the
    // acknowledgement timeout and whatever else the struct holds keep their values.
    SendTiming waits = window.session().send_waits();
    waits.chunk_pause = 0ms;
    waits.batch_pause = 0ms;
    waits.end_pause = 0ms;
    window.session().set_send_waits(waits);
}

// A file on disk together with the bytes written to it, kept in memory so that what the peer
// receives can be compared without reading the disk again.
struct File {
    QString name;
    QString path;
    QByteArray content;
};

// Writes one file of random bytes for each name and returns them in the order of the names, which
// the tests rely on as the expected sending order. The default size is three full chunks and 17
// bytes, so the last chunk is a short one.
std::vector<File> make_files(const QTemporaryDir &folder, const QStringList &names,
                             qsizetype size = 3 * CHUNK_SIZE + 17)
{
    std::vector<File> files;
    for (const QString &name : names) {
        const QByteArray content = random_bytes(size);
        files.push_back({name, write_file(folder.filePath(name), content), content});
    }
    return files;
}

// The peer takes one whole file: FILE_START, its FILE_ACK, the chunks, FILE_END.
std::optional<std::pair<QByteArray, QByteArray>> receive_one(ScriptedPeer &peer)
{
    // Packets ahead of FILE_START are passed over. The sender holds its chunks back until the
    // FILE_ACK, so without that answer the loop below would get nothing to read.
    const auto start = peer.read_until(DataPacketType::FILE_START);
    if (!start || !peer.send_packet(DataPacketType::FILE_ACK))
        return std::nullopt;
    // The file name begins after the first 10 bytes of the payload. Here it is taken to run to the
    // end, which holds for a peer that announced no extensions.
    const QByteArray name = start->payload.mid(10);
    QByteArray content;
    // FILE_END is the only way to a result. A packet of another type among the chunks, or a read
    // that yields no packet, gives nullopt, so a cancelled or broken send cannot pass for a short
    // file.
    while (auto packet = peer.read_packet()) {
        if (packet->is(DataPacketType::FILE_END))
            return std::pair(name, content);
        if (!packet->is(DataPacketType::FILE_CHUNK))
            return std::nullopt;
        content += packet->payload;
    }
    return std::nullopt;
}

// Drags local files onto `target` and drops them there, as a file manager would.
bool drop_onto(QWidget *target, const QStringList &paths)
{
    // Both events only point to the mime data, so it has to live until the drop has been handled.
    // sendEvent delivers synchronously, which makes a local owner enough.
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A drop follows only where the drag was accepted, as in a real drag. A false result therefore
    // means that either of the two steps was refused.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

QStringList paths_of(const std::vector<File> &files)
{
    QStringList paths;
    for (const File &file : files)
        paths << file.path;
    return paths;
}

// Finds the queue's label by the sign its text starts with. The result is null while no label
// carries such a text, so callers check it before they use it.
QLabel *queue_label(Quillmoor &window)
{
    for (auto *label : window.statusBar()->findChildren<QLabel *>())
        if (label->text().startsWith(QStringLiteral("📋")))
            return label;
    return nullptr;
}

} // namespace

// Each test builds its own window and peer, so no queue or transfer id carries over from one to
// the next. Qt Test runs a slot ending in _data before the slot it is named after and repeats that
// one for each row.
class tst_SendQueue : public QObject
{
    Q_OBJECT

private slots:
    void three_chosen_files_arrive_in_order();
    void dropped_files_wait_for_a_link_data();
    void dropped_files_wait_for_a_link();
    void lost_link_keeps_the_rest();
    void folder_is_refused_data();
    void folder_is_refused();
    void other_drops_are_left_alone();
    void clear_queue();
    void full_speed_goes_on_before_the_verdict();
};

// Chooses three files in one dialog and follows them to the peer, comparing name, content and
// order. One name contains a space, which would split it in two if the dialog's name field were
// not quoted.
void tst_SendQueue::three_chosen_files_arrive_in_order()
{
    LinkedWindow w;
    QVERIFY(w.link());
    quick(*w.window);
    const auto files = make_files(
        w.downloads, {QStringLiteral("a.bin"), QStringLiteral("b.txt"), QStringLiteral("c d.dat")});
    // The dialog takes several names in its name field, each in quotes.
    on_next_modal<QFileDialog>([&files](QFileDialog *dialog) {
        QStringList quoted;
        for (const File &file : files)
            quoted << u'"' + file.path + u'"';
        // The field and the slot are reached by name: fileNameEdit is a child inside Qt's own
        // dialog, and accept() is protected in QFileDialog, so it cannot be called directly from
        // here.
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(quoted.join(u' '));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    w.window->select_file();
    // The first is under way with its row; the others are shown as queued, without rows yet.
    QCOMPARE(w.table()->rowCount(), 1);
    // The file under way has already left the queue, so three chosen files leave two here, and the
    // label and its tooltip speak of those two alone.
    QCOMPARE(w.window->files_to_send().files().size(), std::size_t(2));
    QVERIFY(queue_label(*w.window));
    QCOMPARE(queue_label(*w.window)->text(), QStringLiteral("📋 2 files queued"));
    QCOMPARE(queue_label(*w.window)->toolTip(), QStringLiteral("b.txt\nc d.dat"));
    // The size is 3 * 131072 + 17 = 393233 bytes, and 393233 / 1024 gives 384.02.
    QCOMPARE(widget<QLineEdit>(w.window, "file_path_input")->text(),
             QStringLiteral("a.bin (384.02 KB)"));

    // Each file is awaited as complete before the next is read. Ids follow the sending order, so
    // the loop index serves both as the id and as the index of the file.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto received = receive_one(w.peer);
        QVERIFY(received);
        QCOMPARE(QString::fromUtf8(received->first), files[i].name);
        QVERIFY(received->second == files[i].content);
        QVERIFY(wait_until([&] { return w.status(TransferId(i)) == u"✅ Complete"; }));
    }
    QVERIFY(w.barrier());
    QCOMPARE(w.table()->rowCount(), 3);
    QVERIFY(w.window->files_to_send().files().empty());
    // An empty queue may either hide the label or take its text away, in which case the search
    // finds nothing. Both count as gone.
    QVERIFY(queue_label(*w.window) == nullptr || !queue_label(*w.window)->isVisible());
    QCOMPARE(w.chat().count(QStringLiteral("--- File sent ---")), 3);
    QVERIFY(widget<QPushButton>(w.window, "send_file_button")->isEnabled());
}

void tst_SendQueue::dropped_files_wait_for_a_link_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("window") << QStringLiteral("window");
    QTest::newRow("transfer table") << QStringLiteral("table");
    // A line edit would otherwise take the dropped file's address as text.
    QTest::newRow("chat input") << QStringLiteral("chat");
}

void tst_SendQueue::dropped_files_wait_for_a_link()
{
    QFETCH(QString, target);
    LinkedWindow w;
    quick(*w.window);
    // The table is a scroll area, whose mouse and drag events go to its viewport, so the viewport
    // is the target a real drop would hit.
    QWidget *onto = target == u"window"  ? static_cast<QWidget *>(w.window.get())
                    : target == u"table" ? w.table()->viewport()
                                         : widget<QLineEdit>(w.window, "chat_input");
    const auto files = make_files(w.downloads, {QStringLiteral("one.bin"), QStringLiteral("two")});
    QVERIFY(drop_onto(onto, paths_of(files)));
    QCOMPARE(widget<QLineEdit>(w.window, "chat_input")->text(), QString());
    // Without a link they wait, the first offered as the chosen file.
    QCOMPARE(w.window->files_to_send().files().size(), std::size_t(2));
    // No row appears for a waiting file; rows belong to transfers that have begun. The queue still
    // counts the file offered as chosen, hence two queued files and no rows.
    QCOMPARE(w.table()->rowCount(), 0);
    QCOMPARE(w.window->chosen_file(), files[0].path);
    QCOMPARE(widget<QLineEdit>(w.window, "file_path_input")->text(),
             QStringLiteral("one.bin (384.02 KB)"));

    // A link made later does not send by itself: the next peer may be someone else.
    QVERIFY(w.link());
    // The barrier gives the session time to deal with the new link first. Checked at once, the row
    // count could be 0 merely because a send had not yet shown up.
    QVERIFY(w.barrier());
    QCOMPARE(w.table()->rowCount(), 0);
    QVERIFY(widget<QPushButton>(w.window, "send_file_button")->isEnabled());
    // One click is enough for both files: the second follows from the queue when the first is
    // done.
    widget<QPushButton>(w.window, "send_file_button")->click();
    for (const File &file : files) {
        const auto received = receive_one(w.peer);
        QVERIFY(received);
        QCOMPARE(QString::fromUtf8(received->first), file.name);
        QVERIFY(received->second == file.content);
    }
    QVERIFY(wait_until([&] { return w.table()->rowCount() == 2 && w.status(1) == u"✅ Complete"; }));
    QVERIFY(w.window->files_to_send().files().empty());
}

void tst_SendQueue::lost_link_keeps_the_rest()
{
    LinkedWindow w;
    QVERIFY(w.link());
    SendTiming waits = w.window->session().send_waits();
    // At 20 ms a chunk, the 60 chunks of the first file take over a second, so the link is certain
    // to break while that file is still being sent.
    waits.chunk_pause = 20ms;
    w.window->session().set_send_waits(waits);
    auto files = make_files(w.downloads, {QStringLiteral("first.bin")}, 60 * CHUNK_SIZE);
    // The two small files go behind the long one, so that indexes 1 and 2 of the list are what
    // must survive the loss of the link.
    for (File &file : make_files(w.downloads, {QStringLiteral("second"), QStringLiteral("third")}))
        files.push_back(std::move(file));
    w.window->files_to_send().add(paths_of(files));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_CHUNK));
    w.peer.reset();

    QVERIFY(wait_until([&] { return w.status(0).startsWith(QStringLiteral("❌ Failed")); }));
    QVERIFY(wait_until([&] { return !w.window->session().linked(); }));
    // The file that was cut off keeps its failed row and does not return to the queue. The queue
    // stops instead of failing the other two against a dead link, and offers the next one as the
    // chosen file.
    QCOMPARE(w.table()->rowCount(), 1);
    QCOMPARE(w.window->files_to_send().files().size(), std::size_t(2));
    QVERIFY(w.window->files_to_send().paused());
    QCOMPARE(queue_label(*w.window)->text(), QStringLiteral("📋 2 files queued (paused)"));
    QCOMPARE(w.window->chosen_file(), files[1].path);

    // A new link: 🚀 Send File sends what was left, in order.
    quick(*w.window);
    ScriptedPeer next;
    DirectSocketPtr sock = direct_socket_to(next);
    QVERIFY(sock);
    w.window->handle_incoming_connection(sock);
    QVERIFY(next.read_until(DataPacketType::NICKNAME));
    QVERIFY(widget<QPushButton>(w.window, "send_file_button")->isEnabled());
    widget<QPushButton>(w.window, "send_file_button")->click();
    // Starts at 1, because the failed file is not sent again. The three rows at the end are the
    // failed one and the two sent over the new link, whose last id is 2.
    for (std::size_t i = 1; i < files.size(); ++i) {
        const auto received = receive_one(next);
        QVERIFY(received);
        QCOMPARE(QString::fromUtf8(received->first), files[i].name);
        QVERIFY(received->second == files[i].content);
    }
    QVERIFY(wait_until([&] { return w.table()->rowCount() == 3 && w.status(2) == u"✅ Complete"; }));
    QVERIFY(w.window->files_to_send().files().empty());
    QVERIFY(!w.window->files_to_send().paused());
}

void tst_SendQueue::folder_is_refused_data()
{
    QTest::addColumn<bool>("with_file");
    QTest::newRow("folder alone") << false;
    QTest::newRow("folder and a file") << true;
}

// Drops a folder alone or together with a file. The folder is refused with a message, while the
// file beside it is queued and chosen all the same.
void tst_SendQueue::folder_is_refused()
{
    QFETCH(bool, with_file);
    LinkedWindow w;
    QVERIFY(QDir(w.downloads.path()).mkdir(QStringLiteral("photos")));
    QStringList dropped{w.downloads.filePath(QStringLiteral("photos"))};
    if (with_file)
        dropped << write_file(w.downloads.filePath(QStringLiteral("note.txt")), "note");
    // Shared with the handler, which fills it when the message box opens. That may be after the
    // drop has returned, so the test waits for the text before comparing it.
    auto shown = std::make_shared<QStringList>();
    on_next_modal<QMessageBox>([shown](QMessageBox *box) {
        *shown << box->windowTitle() << box->text();
        box->accept();
    });
    QVERIFY(drop_onto(w.window.get(), dropped));
    QVERIFY(wait_until([&] { return !shown->isEmpty(); }));
    QCOMPARE(*shown, (QStringList{QStringLiteral("Folder not sent"),
                                  QStringLiteral("“photos” is a folder. Only files can be sent, "
                                                 "one by one: open it and choose or drop the "
                                                 "files inside.")}));
    QCOMPARE(w.window->files_to_send().files().size(), std::size_t(with_file ? 1 : 0));
    QCOMPARE(w.window->chosen_file(), with_file ? dropped[1] : QString());
}

// Plain text and a web address are both turned down at the drag's entry. Only local files belong
// in the queue, so a URL is not enough by itself to be accepted.
void tst_SendQueue::other_drops_are_left_alone()
{
    LinkedWindow w;
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.table()->viewport(), &enter);
    QVERIFY(!enter.isAccepted());
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.org/a.iso"))});
    QDragEnterEvent remote(QPoint(5, 5), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.window.get(), &remote);
    QVERIFY(!remote.isAccepted());
    QVERIFY(w.window->files_to_send().files().empty());
}

void tst_SendQueue::clear_queue()
{
    LinkedWindow w;
    const auto files = make_files(w.downloads, {QStringLiteral("x"), QStringLiteral("y")});
    w.window->files_to_send().add(paths_of(files));
    // isVisible() is false for any child of a window that is not shown, so without this the checks
    // before and after the click would prove nothing.
    w.window->show();
    // Looked up once and kept, since a search by text could fail after the queue has been emptied.
    QLabel *label = queue_label(*w.window);
    QVERIFY(label && label->isVisible());
    auto *clear = w.window->statusBar()->findChild<QToolButton *>();
    QVERIFY(clear && clear->isVisible());
    QCOMPARE(clear->text(), QStringLiteral("Clear queue"));
    clear->click();
    QVERIFY(w.window->files_to_send().files().empty());
    QVERIFY(!label->isVisible() && !clear->isVisible());
    // What was offered stays chosen, as a file chosen alone would.
    QCOMPARE(w.window->chosen_file(), files[0].path);
}

// With Send at Full Speed on and a peer that takes it, the queue's next file starts as soon as
// the one before has sent its FILE_END, while that one still waits for its verdict.
void tst_SendQueue::full_speed_goes_on_before_the_verdict()
{
    using namespace extension_codes;
    LinkedWindow w;
    QVERIFY(w.link());
    // The peer has to announce both extensions before the files are added, and the barrier lets
    // the window take the announcement in. The verdicts expected below depend on it.
    Hello announcement;
    announcement.extensions = {EXT_VERIFY.toByteArray(), EXT_FULL_SPEED.toByteArray()};
    QVERIFY(w.peer.send_packet(HELLO, encode_hello(announcement)));
    QVERIFY(w.barrier());
    widget<QAction>(w.window, "full_speed_action")->trigger();
    const auto files = make_files(w.downloads, {QStringLiteral("a.bin"), QStringLiteral("b.bin")});
    w.window->files_to_send().add({files[0].path, files[1].path});
    for (const File &file : files) {
        const auto start = w.peer.read_until(DataPacketType::FILE_START);
        QVERIFY(start);
        // Only the start of the rest is compared, because for a peer with extensions more data may
        // follow the name in FILE_START.
        QVERIFY(start->payload.mid(10).startsWith(file.name.toUtf8()));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
        QByteArray content;
        // Reads to FILE_END and deliberately sends no verdict. The next turn of the outer loop
        // then finds the second FILE_START, which shows that the queue did not wait.
        while (auto packet = w.peer.read_packet()) {
            if (packet->is(DataPacketType::FILE_END))
                break;
            if (packet->is(DataPacketType::FILE_CHUNK))
                content += packet->payload;
        }
        QVERIFY(content == file.content);
    }
    // Both went without a verdict; each verdict then ends its own row.
    QVERIFY(w.window->session().running(0));
    QVERIFY(w.window->session().running(1));
    // The ids on the wire count from 1 while rows and local ids count from 0, so verdict 1 belongs
    // to files[0] and verdict 2 to files[1].
    for (quint32 id = 1; id <= 2; ++id)
        QVERIFY(w.peer.send_packet(
            VERDICT,
            encode_file_verdict({id, quint8(Verdict::MATCH), Sha256::of(files[id - 1].content)})));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(w.chat().count(QStringLiteral("--- File sent ---")), 2);
}

QUILLMOOR_TEST_MAIN(tst_SendQueue)
#include "tst_send_queue.moc"
