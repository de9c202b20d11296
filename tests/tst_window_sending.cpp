// What the window shows of a send: the file dialog, the Send button, the row, the message box,
// and that the window stays answerable. What the session sends is tested in tst_sending,
// without a window.
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "app/format.h"
#include "app/quillmoor.h"
#include "support/linked_window.h"
#include "support/modal.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/status_rate.h"

using namespace Qt::StringLiterals;

namespace {

void choose_in_file_dialog(const QString &path)
{
    on_next_modal<QFileDialog>([path](QFileDialog *dialog) {
        // selectFile() leaves the name field alone once it has the focus: type into it instead.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        else
            dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

// The chunks the peer reads until some other packet comes, which is returned too.
struct Received {
    QByteArray content;
    int chunks = 0;
    std::optional<RawPacket> last;
};

Received read_chunks(ScriptedPeer &peer)
{
    Received received;
    while (auto packet = peer.read_packet()) {
        if (!packet->is(DataPacketType::FILE_CHUNK)) {
            received.last = packet;
            break;
        }
        received.content += packet->payload;
        ++received.chunks;
    }
    return received;
}

} // namespace

class tst_WindowSending : public QObject
{
    Q_OBJECT

private slots:
    void sends_chosen_file_data();
    void sends_chosen_file();
    void choosing_without_link_leaves_button_disabled();
    void one_send_at_a_time();
    void window_answers_while_the_peer_reads_nothing();
    void vanished_file_is_reported();
    void closing_while_waiting_for_acknowledgement();
};

void tst_WindowSending::sends_chosen_file_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("1000 bytes") << qsizetype(1000);
    QTest::newRow("two chunks") << qsizetype(2 * CHUNK_SIZE);
}

// Through the window: the dialog, the field, the button, the row and the chat log. What goes
// on the link is tested in tst_sending.
void tst_WindowSending::sends_chosen_file()
{
    QFETCH(qsizetype, size);
    LinkedWindow w;
    QVERIFY(w.link());
    const QByteArray content = random_bytes(size);
    const QString path = write_file(w.downloads.filePath(QStringLiteral("out.bin")), content);

    choose_in_file_dialog(path);
    w.window->select_file();
    QCOMPARE(w.window->chosen_file(), path);
    QCOMPARE(widget<QLineEdit>(w.window, "file_path_input")->text(),
             QStringLiteral("out.bin (%1)").arg(format_file_size(quint64(size))));
    auto *send_button = widget<QPushButton>(w.window, "send_file_button");
    QVERIFY(send_button->isEnabled());

    send_button->click();
    QCOMPARE(w.status(0), QStringLiteral("Waiting for ACK..."));
    QCOMPARE(w.table()->item(0, 0)->text(), QStringLiteral("📤 Send"));
    QCOMPARE(w.table()->item(0, 2)->text(), format_file_size(quint64(size)));
    QVERIFY(!send_button->isEnabled());
    QVERIFY(w.window->session().is_sending(0));

    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_END));

    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(w.bar(0), 100);
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(send_button->isEnabled());
    QVERIFY(w.chat().endsWith(QStringLiteral("--- File sent ---\n")));
}

void tst_WindowSending::choosing_without_link_leaves_button_disabled()
{
    LinkedWindow w;
    const QString path = write_file(w.downloads.filePath(QStringLiteral("x.txt")), "1234");
    choose_in_file_dialog(path);
    w.window->select_file();
    QCOMPARE(widget<QLineEdit>(w.window, "file_path_input")->text(),
             QStringLiteral("x.txt (4.00 B)"));
    QVERIFY(!widget<QPushButton>(w.window, "send_file_button")->isEnabled());
    // Without a link a send shows nothing.
    w.window->send_file();
    QVERIFY(!w.window->session().known(0));
    QCOMPARE(w.table()->rowCount(), 0);
}

// While a send waits for its FILE_ACK, the button stays off, also for a new choice, and a
// click on it puts no second file on the link.
void tst_WindowSending::one_send_at_a_time()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const QString path =
        write_file(w.downloads.filePath(QStringLiteral("one.bin")), random_bytes(3000));
    auto *send_button = widget<QPushButton>(w.window, "send_file_button");
    w.window->choose_file(path);
    send_button->click();
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));

    choose_in_file_dialog(path);
    w.window->select_file();
    QCOMPARE(w.window->chosen_file(), path);
    QVERIFY(!send_button->isEnabled());
    send_button->click();
    QVERIFY(!w.window->session().known(1));
    QCOMPARE(w.table()->rowCount(), 1);
    // The click was handled: the next packet on the link is the probe, not a FILE_START.
    widget<QLineEdit>(w.window, "nickname_input")->setText(u"Probe"_s);
    widget<QPushButton>(w.window, "nickname_button")->click();
    const auto next = w.peer.read_packet();
    QVERIFY(next && next->is(DataPacketType::NICKNAME));

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(send_button->isEnabled());

    // Once it has ended, the next click sends.
    send_button->click();
    QCOMPARE(w.table()->rowCount(), 2);
    QCOMPARE(w.status(1), QStringLiteral("Waiting for ACK..."));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
}

// The peer stops reading in mid-file, so the worker's chunk waits for room in the socket. The
// window's own packets wait behind it in the link's queue, never the window itself: the chat
// line and Cancel are handled at once, and go out in order between chunks once the peer reads.
void tst_WindowSending::window_answers_while_the_peer_reads_nothing()
{
    using namespace std::chrono_literals;
    LinkedWindow w;
    QVERIFY(w.link());
    SendTiming timing;
    timing.chunk_pause = 0ms;
    timing.batch_pause = 0ms;
    w.window->session().set_send_waits(timing);
    w.window->rates().stall_after = 300ms;
    // A window that waited for the blocked chunk would be held this long, not for hours; the
    // listener's receive waits as long, so a loaded machine must not end the link before.
    w.sock->set_timeout(60s);
    // Far more than the buffers of both ends hold.
    const qsizetype size = 300 * CHUNK_SIZE;
    w.window->choose_file(
        write_file(w.downloads.filePath(QStringLiteral("held.bin")), random_bytes(size)));
    w.window->send_file();
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    // The barrier: the window itself sees that the link moves nothing.
    QVERIFY(wait_until(
        [&] {
            return w.window->rates().status_text().startsWith(
                u"held.bin: stalled, nothing moved for "_s);
        },
        30000));

    auto *chat_input = widget<QLineEdit>(w.window, "chat_input");
    QElapsedTimer timer;
    timer.start();
    chat_input->setText(u"still there?"_s);
    widget<QPushButton>(w.window, "send_button")->click();
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(w.chat().endsWith(w.window->session().local_nickname() + u": still there?"_s));
    QVERIFY(chat_input->text().isEmpty());
    timer.restart();
    w.click_cancel(0);
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));

    // Read again: whole chunks, the chat line, and the sender's FILE_CANCEL after it.
    Received before_chat = read_chunks(w.peer);
    QVERIFY(before_chat.last && before_chat.last->is(DataPacketType::CHAT));
    QCOMPARE(before_chat.last->payload, QByteArray("still there?"));
    const Received rest = read_chunks(w.peer);
    QVERIFY(rest.last && rest.last->is(DataPacketType::FILE_CANCEL));
    QVERIFY(before_chat.chunks + rest.chunks < 300);
    QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Transfer cancelled"; }));
    QVERIFY(w.window->session().linked());
}

// A chosen file gone by the time of the click: a message box, no row, the button still on.
void tst_WindowSending::vanished_file_is_reported()
{
    LinkedWindow w;
    QVERIFY(w.link());
    w.window->choose_file(w.downloads.filePath(QStringLiteral("gone.bin")));
    auto *send_button = widget<QPushButton>(w.window, "send_file_button");
    QVERIFY(send_button->isEnabled());
    auto shown = std::make_shared<QStringList>();
    on_next_modal<QMessageBox>([shown](QMessageBox *box) {
        *shown << box->windowTitle() << box->text();
        box->accept();
    });
    send_button->click();
    QCOMPARE(*shown,
             (QStringList{QStringLiteral("Error"),
                          QStringLiteral("Failed to start transfer: No such file or directory")}));
    QCOMPARE(w.table()->rowCount(), 0);
    QVERIFY(send_button->isEnabled());
}

// The worker sits in its acknowledgement wait through the close handler's bounded wait; the
// window is destroyed with the thread still running, and the thread still ends cleanly.
void tst_WindowSending::closing_while_waiting_for_acknowledgement()
{
    auto w = std::make_unique<LinkedWindow>();
    QVERIFY(w->link());
    w->window->choose_file(
        write_file(w->downloads.filePath(QStringLiteral("late.bin")), random_bytes(100)));
    w->window->send_file();
    QVERIFY(w->peer.read_packet());
    w->window->show();
    // A send in flight: the window asks first, and Quit runs the usual close.
    on_next_modal<QMessageBox>([](QMessageBox *box) {
        if (box->objectName() == QStringLiteral("quit_question"))
            box->button(QMessageBox::Yes)->click();
    });
    QVERIFY(w->window->close());
    QVERIFY(w->window->session().is_sending(0));

    QElapsedTimer elapsed;
    elapsed.start();
    w->window.reset();
    QVERIFY(elapsed.elapsed() < 5000);
}

QUILLMOOR_TEST_MAIN(tst_WindowSending)
#include "tst_window_sending.moc"
