/*
 * Lets a scripted peer send files to a window and checks what the table row of a received file
 * offers: a tooltip naming the file on disk, a menu and a double-click that open it, and scrolling
 * to a new row. Tests that need a finished file go through receive(), which returns true only when
 * the row reads complete. The opener is shared by the whole class, so a test that reads its
 * arguments clears it first.
 */
#include <QMenu>
#include <QProcess>
#include <QScrollBar>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/fake_opener.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/received_row_menu.h"
#include "ui/status_rate.h"
#include "support/widgets.h"

namespace {

// The peer sends a whole file; true once the window shows its row complete.
bool receive(LinkedWindow &w, const QByteArray &name, const QByteArray &content, TransferId id)
{
    // The content goes out only after the window's FILE_ACK, and the first step that fails ends
    // the exchange. It travels as one chunk.
    if (!w.peer.send_raw(file_start_bytes(quint64(content.size()), name))
        || !w.peer.read_until(DataPacketType::FILE_ACK)
        || !w.peer.send_packet(DataPacketType::FILE_CHUNK, content)
        || !w.peer.send_packet(DataPacketType::FILE_END))
        return false;
    // The caller has to know the id beforehand: 0 for the first transfer of a fresh window. The
    // row is looked up first, so the status is asked only once there is one.
    return wait_until([&] { return w.window->row_of(id) && w.status(id) == u"✅ Complete"; });
}

// Whether an opener still runs for the window's rows; one starts at once when asked for.
bool opener_running(const Quillmoor &window)
{
    return !window.received_files().findChildren<QProcess *>().isEmpty();
}

} // namespace

class tst_ReceivedRows : public QObject
{
    Q_OBJECT

private slots:
    void name_on_disk_in_tooltip_data();
    void name_on_disk_in_tooltip();
    void open_from_the_row();
    void only_received_files_open();
    void new_row_scrolls_into_view();

private:
    FakeOpener _opener;
};

void tst_ReceivedRows::name_on_disk_in_tooltip_data()
{
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("saved_as");
    QTest::newRow("free name") << false << QString();
    QTest::newRow("name taken") << true << QStringLiteral("Saved as report_1.pdf");
}

void tst_ReceivedRows::name_on_disk_in_tooltip()
{
    QFETCH(bool, taken);
    QFETCH(QString, saved_as);
    LinkedWindow w;
    QVERIFY(w.link());
    // With report.pdf taken, the new file lands as report_1.pdf, while the row keeps the announced
    // name.
    if (taken)
        QVERIFY(!write_file(w.downloads.filePath(QStringLiteral("report.pdf")), "old").isEmpty());
    QVERIFY(receive(w, "report.pdf", random_bytes(1000), 0));
    QCOMPARE(w.table()->item(0, 1)->text(), QStringLiteral("report.pdf"));
    QCOMPARE(w.window->received_files().saved_as_text(0), saved_as);
    // The first check binds only when the name was taken: then a second line must follow the rate
    // text.
    const QString tooltip = w.window->rates().tooltip(0);
    // The speed first ("Took under 0.1 s" for so small a file), then where it went.
    QVERIFY2(tooltip.startsWith(w.window->rates().rate_text(0) + u'\n') || !taken,
             qPrintable(tooltip));
    QVERIFY2(tooltip.startsWith(QStringLiteral("Took "))
                 || tooltip.startsWith(QStringLiteral("Average ")),
             qPrintable(tooltip));
    QCOMPARE(tooltip.contains(QStringLiteral("Saved as report_1.pdf")), taken);
}

void tst_ReceivedRows::open_from_the_row()
{
    LinkedWindow w;
    QVERIFY(w.link());
    // The counts 1, 2 and 3 below hold only if nothing is left from an earlier test.
    _opener.clear();
    QVERIFY(receive(w, "song.ogg", random_bytes(2000), 0));
    const QString path = w.downloads.filePath(QStringLiteral("song.ogg"));

    std::unique_ptr<QMenu> menu = w.window->received_files().menu_for_row(0);
    QVERIFY(menu);
    const QList<QAction *> actions = menu->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->text(), QStringLiteral("Open"));
    QCOMPARE(actions[1]->text(), QStringLiteral("Open Containing Folder"));
    QVERIFY(actions[0]->isEnabled());
    // Without a session bus the folder opens through xdg-open as well.
    actions[0]->trigger();
    // The arguments arrive some time after the trigger. Waiting before the next trigger also fixes
    // the order compared below.
    QVERIFY(wait_until([&] { return _opener.arguments().size() == 1; }));
    actions[1]->trigger();
    QVERIFY(wait_until([&] { return _opener.arguments().size() == 2; }));
    QCOMPARE(_opener.arguments(), (QStringList{path, w.downloads.path()}));

    // A double-click anywhere on the row opens the file.
    w.window->show();
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    // Column 2 instead of the name in column 1 shows that the rest of the row reacts too. The
    // rectangle is in viewport coordinates, so the clicks go to the viewport.
    const QRect cell = w.table()->visualItemRect(w.table()->item(0, 2));
    QWidget *viewport = w.table()->viewport();
    // A double-click is a press, a release and a second press that the system marks as double.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, cell.center());
    QVERIFY(wait_until([&] { return _opener.arguments().size() == 3; }));
    QCOMPARE(_opener.arguments().last(), path);
}

void tst_ReceivedRows::only_received_files_open()
{
    LinkedWindow w;
    QVERIFY(w.link());
    _opener.clear();
    // A file still arriving: its folder opens, the file itself does not.
    QVERIFY(w.peer.send_raw(file_start_bytes(5000, "half.bin")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    // With 100 of 5000 bytes and no FILE_END, the row stays unfinished.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(100)));
    QVERIFY(w.barrier());
    std::unique_ptr<QMenu> menu = w.window->received_files().menu_for_row(0);
    QVERIFY(menu);
    QVERIFY(!menu->actions()[0]->isEnabled());
    QVERIFY(menu->actions()[1]->isEnabled());
    emit w.table()->cellDoubleClicked(0, 1);

    // A sent row has no such menu, nor a file at hand.
    w.window->add_transfer_to_table(1, QStringLiteral("📤 Send"), QStringLiteral("out.bin"), 10);
    QVERIFY(!w.window->received_files().menu_for_row(1));
    emit w.table()->cellDoubleClicked(1, 1);
    QVERIFY(!w.window->received_files().menu_for_row(7));
    // A process just started would show here before it had recorded its arguments, so both checks
    // are needed.
    QVERIFY(!opener_running(*w.window));
    QVERIFY(_opener.arguments().isEmpty());
}

void tst_ReceivedRows::new_row_scrolls_into_view()
{
    LinkedWindow w;
    w.window->show();
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    TransferTableView *table = w.table();
    for (TransferId id = 0; id < 30; ++id) {
        w.window->add_transfer_to_table(id, QStringLiteral("📥 Receive"),
                                        QStringLiteral("f%1").arg(id), 1);
        // Lets pending layout and scrolling happen before the position is read.
        QCoreApplication::processEvents();
        const QRect shown = table->visualItemRect(table->item(int(id), 1));
        QVERIFY2(table->viewport()->rect().contains(shown),
                 qPrintable(QStringLiteral("row %1 at %2").arg(id).arg(shown.y())));
    }
    // Guards the loop: had all 30 rows fitted, each would have been visible without scrolling.
    QVERIFY(table->verticalScrollBar()->value() > 0);
}

QUILLMOOR_TEST_MAIN(tst_ReceivedRows)
#include "tst_received_rows.moc"
