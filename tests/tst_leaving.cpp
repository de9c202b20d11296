/*
 * Closes a window linked to a scripted peer, with a transfer in flight or without, and checks
 * whether it asks first. Each row brings the session into one state, then calls close() with a
 * handler ready for the question. Rows that expect a question answer No, check that window and
 * transfer live on, then close again with Yes. The cleanup line on stdout tells whether the close
 * sequence really ran.
 */
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/linked_window.h"
#include "support/modal.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

namespace {

bool cleaned_up(const StdoutCapture &capture)
{
    return capture.lines().contains(u"✓ Cleanup complete"_s);
}

} // namespace

class tst_Leaving : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }
    void close_asks_while_a_file_moves_data();
    void close_asks_while_a_file_moves();
};

// asked_about serves three purposes: the name sought in the question, the name of the file written
// for the sending row, and, when empty, the sign that transfer 0 must not be in flight.
void tst_Leaving::close_asks_while_a_file_moves_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("asked_about"); // the file the question names; empty: no question
    QTest::newRow("receiving") << u"receiving"_s << u"half.bin"_s;
    QTest::newRow("sending, waiting for the OK") << u"sending"_s << u"out going.txt"_s;
    QTest::newRow("nothing at all") << u"nothing"_s << QString();
    QTest::newRow("a file received whole") << u"received"_s << QString();
}

// Closing stops what is in flight, so it asks first, naming the files; No keeps the window and
// the transfer, Quit runs the usual close. With nothing in flight it closes at once.
void tst_Leaving::close_asks_while_a_file_moves()
{
    QFETCH(QString, what);
    QFETCH(QString, asked_about);
    LinkedWindow w;
    QVERIFY(w.link());
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));

    if (what == u"receiving" || what == u"received") {
        // Of the 5000 bytes announced, 100 go out now. Only the "received" row sends the other
        // 4900 and FILE_END, so "receiving" stays half done.
        const QByteArray content = random_bytes(5000);
        QVERIFY(w.peer.send_raw(file_start_bytes(5000, "half.bin")));
        QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.left(100)));
        if (what == u"received") {
            QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.mid(100)));
            QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
            QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"_s; }));
        }
        QVERIFY(w.barrier());
    } else if (what == u"sending") {
        QTemporaryDir folder;
        const QString path = write_file(folder.filePath(asked_about), random_bytes(1000));
        QVERIFY(!path.isEmpty());
        w.window->choose_file(path);
        w.window->send_file();
        // The peer never answers with FILE_ACK, so this transfer is still waiting at both closes.
        QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    }
    QCOMPARE(w.window->session().in_flight(0), !asked_about.isEmpty());

    // Started after the setup and kept for both closes, so the cleanup line must be absent after
    // No and present after Yes.
    StdoutCapture capture;
    int asked = 0;
    QString question;
    // Has to be set up before close(), which blocks while the question is open.
    on_next_modal<QMessageBox>([&](QMessageBox *box) {
        if (box->objectName() != u"quit_question")
            return;
        ++asked;
        question = box->text();
        box->button(QMessageBox::No)->click();
    });
    const bool closed = w.window->close();
    // The question is modal: had one come, close would have returned only after its answer.
    if (asked_about.isEmpty()) {
        QVERIFY(closed);
        QCOMPARE(asked, 0);
        QVERIFY(cleaned_up(capture));
        return;
    }
    QVERIFY(!closed);
    QCOMPARE(asked, 1);
    QVERIFY2(question.contains(asked_about), qPrintable(question));
    QVERIFY(w.window->isVisible());
    QVERIFY(!cleaned_up(capture));
    QVERIFY(w.window->session().in_flight(0));
    if (what == u"receiving") {
        // Kept running, the file goes on arriving.
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(4900)));
        // The chat follows the chunk on the same link, so once it shows, the chunk has been
        // handled and the count can be read: 100 + 4900 = 5000. Only the count is compared, so
        // fresh random bytes will do.
        QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "still here"));
        QVERIFY(wait_until([&] { return w.chat().contains(u"still here"_s); }));
        QCOMPARE(w.window->session().bytes_received(), 5000u);
    }

    // Quit: the usual close sequence runs.
    on_next_modal<QMessageBox>([&](QMessageBox *box) {
        if (box->objectName() == u"quit_question")
            box->button(QMessageBox::Yes)->click();
    });
    // No FILE_END was sent, so the transfer is still in flight and the question comes again; this
    // time Yes lets close() return true.
    QVERIFY(w.window->close());
    QVERIFY(!w.window->isVisible());
    QVERIFY(cleaned_up(capture));
}

QUILLMOOR_TEST_MAIN(tst_Leaving)
#include "tst_leaving.moc"
