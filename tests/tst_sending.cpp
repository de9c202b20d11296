#include <mutex>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include "app/format.h"
#include "app/quillmoor.h"
#include "net/extensions.h"
#include "net/server_listener.h"
#include "support/extension_codes.h"
#include "support/linked_window.h"
#include "support/modal.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "support/window_access.h"
#include "transfer/sha256.h"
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

class tst_Sending : public QObject
{
    Q_OBJECT

private slots:
    void sends_chosen_file_data();
    void sends_chosen_file();
    void choosing_without_link_leaves_button_disabled();
    void one_send_at_a_time();
    void cancel_in_mid_file();
    void window_answers_while_the_peer_reads_nothing();
    void cancel_during_acknowledgement_wait_data();
    void cancel_during_acknowledgement_wait();
    void vanished_file_is_reported();
    void link_lost_in_mid_send();
    void acknowledgement_without_worker();
    void closing_while_waiting_for_acknowledgement();
    void file_between_two_windows();
    void program_waits_for_the_receiver_data();
    void program_waits_for_the_receiver();
};

void tst_Sending::sends_chosen_file_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("1000 bytes") << qsizetype(1000);
    QTest::newRow("two chunks") << qsizetype(2 * CHUNK_SIZE);
}

// The program's own pacing, through the window: dialog, button, FILE_ACK from the link.
void tst_Sending::sends_chosen_file()
{
    QFETCH(qsizetype, size);
    LinkedWindow w;
    QVERIFY(w.link());
    const QByteArray content = random_bytes(size);
    const QString path = write_file(w.downloads.filePath(QStringLiteral("out.bin")), content);

    choose_in_file_dialog(path);
    w.window->select_file();
    QCOMPARE(inside(w.window).selected_file_path, path);
    QCOMPARE(inside(w.window).file_path_input->text(),
             QStringLiteral("out.bin (%1)").arg(format_file_size(quint64(size))));
    QVERIFY(inside(w.window).send_file_button->isEnabled());

    inside(w.window).send_file_button->click();
    QCOMPARE(w.status(0), QStringLiteral("Waiting for ACK..."));
    QCOMPARE(inside(w.window).transfer_table->item(0, 0)->text(), QStringLiteral("📤 Send"));
    QCOMPARE(inside(w.window).transfer_table->item(0, 2)->text(), format_file_size(quint64(size)));
    QVERIFY(!inside(w.window).send_file_button->isEnabled());
    QVERIFY(inside(w.window).transfer_managers.count(0));

    const auto start = w.peer.read_packet();
    QVERIFY(start);
    QCOMPARE(wire_packet(start->type, start->payload), file_start_bytes(quint64(size), "out.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const Received received = read_chunks(w.peer);
    QVERIFY(received.content == content);
    QVERIFY(received.last && received.last->is(DataPacketType::FILE_END));

    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(w.bar(0), 100);
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(inside(w.window).send_file_button->isEnabled());
    QVERIFY(inside(w.window).transfer_managers.empty());
    QVERIFY(inside(w.window).transfer_sizes.empty());
    QVERIFY(inside(w.window).transfer_manager);
    QVERIFY(w.chat().endsWith(QStringLiteral("--- File sent ---\n")));
}

void tst_Sending::choosing_without_link_leaves_button_disabled()
{
    LinkedWindow w;
    const QString path = write_file(w.downloads.filePath(QStringLiteral("x.txt")), "1234");
    choose_in_file_dialog(path);
    w.window->select_file();
    QCOMPARE(inside(w.window).file_path_input->text(), QStringLiteral("x.txt (4.00 B)"));
    QVERIFY(!inside(w.window).send_file_button->isEnabled());
    // Without a link a send does nothing.
    w.window->send_file();
    QCOMPARE(inside(w.window).next_transfer_id, TransferId(0));
    QCOMPARE(inside(w.window).transfer_table->rowCount(), 0);
}

void tst_Sending::one_send_at_a_time()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const QString path =
        write_file(w.downloads.filePath(QStringLiteral("one.bin")), random_bytes(3000));
    inside(w.window).selected_file_path = path;
    w.window->send_file();
    QVERIFY(w.peer.read_packet());

    // While the first send waits for its FILE_ACK, neither a second send nor a new choice
    // puts a second file on the link.
    w.window->send_file();
    choose_in_file_dialog(path);
    w.window->select_file();
    QCOMPARE(inside(w.window).selected_file_path, path);
    QVERIFY(!inside(w.window).send_file_button->isEnabled());
    inside(w.window).send_file_button->click();
    QCOMPARE(inside(w.window).next_transfer_id, TransferId(1));
    QCOMPARE(inside(w.window).transfer_table->rowCount(), 1);
    QCOMPARE(w.peer.read_available(150), QByteArray());

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QCOMPARE(read_chunks(w.peer).content.size(), 3000);
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(inside(w.window).send_file_button->isEnabled());

    // Once it has ended, the next send goes.
    w.window->send_file();
    QCOMPARE(inside(w.window).next_transfer_id, TransferId(2));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
}

void tst_Sending::cancel_in_mid_file()
{
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).send_timing.chunk_pause = std::chrono::milliseconds(40);
    const QByteArray content = random_bytes(20 * CHUNK_SIZE);
    inside(w.window).selected_file_path =
        write_file(w.downloads.filePath(QStringLiteral("big.bin")), content);
    w.window->send_file();
    QVERIFY(w.peer.read_packet());
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const auto first = w.peer.read_packet();
    QVERIFY(first && first->is(DataPacketType::FILE_CHUNK));

    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(0));
    const Received rest = read_chunks(w.peer);
    QVERIFY(rest.last && rest.last->is(DataPacketType::FILE_CANCEL));
    QVERIFY(rest.chunks <= 2);
    QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Transfer cancelled"; }));
    QVERIFY(inside(w.window).send_file_button->isEnabled());
    QVERIFY(inside(w.window).transfer_managers.empty());
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!w.chat().contains(QStringLiteral("File sent")));
}

// The peer stops reading in mid-file, so the worker's chunk waits for room in the socket. The
// window's own packets wait behind it in the link's queue, never the window itself: the chat
// line and Cancel are handled at once, and go out in order between chunks once the peer reads.
void tst_Sending::window_answers_while_the_peer_reads_nothing()
{
    using namespace std::chrono_literals;
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).send_timing.chunk_pause = 0ms;
    inside(w.window).send_timing.batch_pause = 0ms;
    inside(w.window).transfer_rates->stall_after = 300ms;
    // A window that waited for the blocked chunk would be held this long, not for hours; the
    // listener's receive waits as long, so a loaded machine must not end the link before.
    inside(w.window).current_peer_socket->set_timeout(60s);
    // Far more than the buffers of both ends hold.
    const qsizetype size = 300 * CHUNK_SIZE;
    inside(w.window).selected_file_path =
        write_file(w.downloads.filePath(QStringLiteral("held.bin")), random_bytes(size));
    w.window->send_file();
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    // The barrier: the window itself sees that the link moves nothing.
    QVERIFY(wait_until(
        [&] {
            return inside(w.window).transfer_rates->status_text().startsWith(
                u"held.bin: stalled, nothing moved for "_s);
        },
        30000));

    QElapsedTimer timer;
    timer.start();
    inside(w.window).chat_input->setText(u"still there?"_s);
    inside(w.window).send_button->click();
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(w.chat().endsWith(inside(w.window).local_nickname + u": still there?"_s));
    QVERIFY(inside(w.window).chat_input->text().isEmpty());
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
    QVERIFY(inside(w.window).current_peer_socket);
}

void tst_Sending::cancel_during_acknowledgement_wait_data()
{
    QTest::addColumn<bool>("acknowledged");
    QTest::newRow("then acknowledged") << true;
    QTest::newRow("never acknowledged") << false;
}

void tst_Sending::cancel_during_acknowledgement_wait()
{
    QFETCH(bool, acknowledged);
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).send_timing.ack_timeout =
        std::chrono::milliseconds(acknowledged ? 10000 : 500);
    inside(w.window).selected_file_path =
        write_file(w.downloads.filePath(QStringLiteral("wait.bin")), random_bytes(CHUNK_SIZE));
    w.window->send_file();
    QVERIFY(w.peer.read_packet());

    w.click_cancel(0);
    QTest::qWait(200);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    if (acknowledged) {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
        const auto next = w.peer.read_packet();
        QVERIFY(next && next->is(DataPacketType::FILE_CANCEL));
        QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Transfer cancelled"; }));
    } else {
        QVERIFY(wait_until([&] {
            return w.status(0) == u"❌ Failed: Receiver did not acknowledge - transfer cancelled";
        }));
        QCOMPARE(w.peer.read_available(100), QByteArray());
    }
    QVERIFY(inside(w.window).send_file_button->isEnabled());
}

void tst_Sending::vanished_file_is_reported()
{
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).selected_file_path = w.downloads.filePath(QStringLiteral("gone.bin"));
    inside(w.window).send_file_button->setEnabled(true);
    auto shown = std::make_shared<QStringList>();
    on_next_modal<QMessageBox>([shown](QMessageBox *box) {
        *shown << box->windowTitle() << box->text();
        box->accept();
    });
    w.window->send_file();
    QCOMPARE(*shown,
             (QStringList{QStringLiteral("Error"),
                          QStringLiteral("Failed to start transfer: No such file or directory")}));
    QCOMPARE(inside(w.window).transfer_table->rowCount(), 0);
    QCOMPARE(inside(w.window).next_transfer_id, TransferId(1));
    QVERIFY(inside(w.window).transfer_managers.empty());
    QVERIFY(inside(w.window).send_file_button->isEnabled());
    QCOMPARE(w.peer.read_available(100), QByteArray());
}

void tst_Sending::link_lost_in_mid_send()
{
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).send_timing.chunk_pause = std::chrono::milliseconds(20);
    const qsizetype size = 60 * CHUNK_SIZE;
    inside(w.window).selected_file_path =
        write_file(w.downloads.filePath(QStringLiteral("far.bin")), random_bytes(size));
    w.window->send_file();
    QVERIFY(w.peer.read_packet());
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.read_packet());
    w.peer.reset();

    QVERIFY(wait_until([&] { return w.status(0).startsWith(QStringLiteral("❌")); }));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^❌ Failed: Connection lost at (\\d+) bytes$"))
            .match(w.status(0));
    QVERIFY2(match.hasMatch(), qPrintable(w.status(0)));
    QVERIFY(match.captured(1).toLongLong() < size);
    QVERIFY(!inside(w.window).current_peer_socket);
    QVERIFY(inside(w.window).transfer_managers.empty());
    // Enabled again, but without a link a press does nothing.
    QVERIFY(inside(w.window).send_file_button->isEnabled());
    inside(w.window).send_file_button->click();
    QCOMPARE(inside(w.window).next_transfer_id, TransferId(1));
}

void tst_Sending::acknowledgement_without_worker()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.barrier());
    QVERIFY(!inside(w.window).transfer_manager);
    QCOMPARE(inside(w.window).transfer_table->rowCount(), 0);
}

// The worker sits in its acknowledgement wait through the close handler's bounded wait; the
// window is destroyed with the thread still running, and the thread still ends cleanly.
void tst_Sending::closing_while_waiting_for_acknowledgement()
{
    auto w = std::make_unique<LinkedWindow>();
    QVERIFY(w->link());
    inside(w->window).selected_file_path =
        write_file(w->downloads.filePath(QStringLiteral("late.bin")), random_bytes(100));
    w->window->send_file();
    QVERIFY(w->peer.read_packet());
    w->window->show();
    QVERIFY(w->window->close());
    QVERIFY(inside(w->window).transfer_managers.count(0));
    QVERIFY(inside(w->window).transfer_manager->isRunning());

    QElapsedTimer elapsed;
    elapsed.start();
    w->window.reset();
    QVERIFY(elapsed.elapsed() < 5000);
}

// Two windows in one process: B connects out to A's listener, and a file goes each way.
void tst_Sending::file_between_two_windows()
{
    QTemporaryDir a_folder;
    QTemporaryDir b_folder;
    Quillmoor a;
    inside(a).download_directory = a_folder.path();
    quint16 port = Quillmoor::SERVER_PORT;
    if (!wait_until(
            [&] {
                return inside(a).server_listener
                       && inside(a).server_listener->listening_port() == port;
            },
            3000)) {
        // Some other program holds port 8000: A listens on a port of its own instead.
        inside(a).server_listener = inside(a).threads.unique(new ServerListener(0));
        connect(inside(a).server_listener.get(), &ServerListener::new_connection, &a,
                &Quillmoor::handle_incoming_connection, Qt::QueuedConnection);
        inside(a).server_listener->start();
        QVERIFY(wait_until([&] { return inside(a).server_listener->listening_port() != 0; }));
        port = inside(a).server_listener->listening_port();
    }
    Quillmoor b;
    inside(b).download_directory = b_folder.path();
    inside(b).peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    inside(b).peer_port_input->setText(QString::number(port));
    b.connect_to_peer();
    QVERIFY2(inside(b).listener_thread, qPrintable(inside(b).status_label->text()));
    QVERIFY(wait_until([&] { return bool(inside(a).listener_thread); }));

    const QByteArray there = random_bytes(3 * CHUNK_SIZE + 123);
    inside(a).selected_file_path =
        write_file(a_folder.filePath(QStringLiteral("there.bin")), there);
    a.send_file();
    const auto status = [](const Quillmoor &window, TransferId id) {
        const QTableWidgetItem *item =
            inside(window).transfer_table->item(inside(window).transfer_rows.at(id), 4);
        return item ? item->text() : QString();
    };
    QVERIFY(wait_until([&] {
        return inside(b).transfer_rows.count(0) && status(b, 0) == u"✅ Complete"
               && status(a, 0) == u"✅ Complete";
    }));
    QVERIFY(read_file(b_folder.filePath(QStringLiteral("there.bin"))) == there);
    QVERIFY(inside(a).chat_display->toPlainText().contains(QStringLiteral("--- File sent ---")));
    QVERIFY(inside(b).chat_display->toPlainText().contains(
        QStringLiteral("--- Received: there.bin ---")));

    const QByteArray back = random_bytes(1000);
    inside(b).selected_file_path = write_file(b_folder.filePath(QStringLiteral("back.txt")), back);
    b.send_file();
    QVERIFY(wait_until([&] {
        return inside(a).transfer_rows.count(1) && status(a, 1) == u"✅ Complete"
               && status(b, 1) == u"✅ Complete";
    }));
    QVERIFY(read_file(a_folder.filePath(QStringLiteral("back.txt"))) == back);
}

void tst_Sending::program_waits_for_the_receiver_data()
{
    QTest::addColumn<QByteArrayList>("speaks"); // empty: no HELLO, a base peer
    QTest::addColumn<quint32>("features");
    QTest::addColumn<QStringList>("waits");
    const QString ack = u"acknowledgement 90000 ms"_s;
    const QString verdict = u"verdict 90000 ms"_s;
    QTest::newRow("base peer") << QByteArrayList{} << 0u << QStringList{ack};
    QTest::newRow("verifying peer") << QByteArrayList{EXT_VERIFY.toByteArray()}
                                    << quint32(FEATURE_VERIFY) << QStringList{ack, verdict};
    QTest::newRow("resuming peer")
        << QByteArrayList{EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray()}
        << quint32(FEATURE_VERIFY | FEATURE_RESUME) << QStringList{ack, verdict};
}

// The window's own waits for FILE_ACK and for the verdict, on every path a send takes, are the
// program's 90 s: seen through the seam as they begin, answered at once.
void tst_Sending::program_waits_for_the_receiver()
{
    QFETCH(QByteArrayList, speaks);
    QFETCH(quint32, features);
    QFETCH(QStringList, waits);
    using namespace extension_codes;
    LinkedWindow w;
    QVERIFY(w.link());
    if (!speaks.isEmpty()) {
        Hello hello;
        hello.extensions = speaks;
        QVERIFY(w.peer.send_packet(HELLO, encode_hello(hello)));
        QVERIFY(wait_until([&] { return bool(inside(w.window).peer_hello); }));
    }
    struct Log {
        std::mutex lock;
        QStringList waits;
    };
    auto log = std::make_shared<Log>();
    inside(w.window).send_timing.on_wait = [log](SendWait wait, std::chrono::milliseconds length) {
        std::lock_guard guard(log->lock);
        log->waits << u"%1 %2 ms"_s.arg(wait == SendWait::ACK ? u"acknowledgement"_s : u"verdict"_s)
                          .arg(length.count());
    };
    const QByteArray content = random_bytes(1000);
    inside(w.window).selected_file_path = write_file(w.downloads.filePath(u"waits.bin"_s), content);
    w.window->send_file();
    const auto start = w.peer.read_packet();
    QVERIFY(start && start->is(DataPacketType::FILE_START));
    const auto trailer =
        std::get<std::optional<FileStartTrailer>>(decode_file_start_trailer(start->payload));
    QCOMPARE(trailer ? trailer->features : 0u, features);
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_END));
    if (trailer)
        QVERIFY(w.peer.send_packet(
            VERDICT, encode_file_verdict({trailer->transfer_id, 0, Sha256::of(content)})));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    std::lock_guard guard(log->lock);
    QCOMPARE(log->waits, waits);
}

QUILLMOOR_TEST_MAIN(tst_Sending)
#include "tst_sending.moc"
