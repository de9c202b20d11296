/*
 * Drives a real Quillmoor window to check that rows of ended transfers can be hidden, counted in a
 * label and shown again. One test goes through the menus by key press, the other starts from a
 * stored setting and never touches a menu. Both fill the table the same way and read the result
 * back from the table, the label and QSettings. The settings are cleared before each test, because
 * the window takes its starting state from them.
 */
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QTabWidget>
#include <QtTest>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

class tst_HiddenRows : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void by_keyboard_hidden_and_shown_again();
    void kept_in_the_settings();
};

namespace {

// Six rows: 1, 3 and 5 end (done, failed, done), the others are in flight.
void fill(Quillmoor &window)
{
    // Ids run from 1 and rows from 0, so id 1 sits in row 0 and the ended ids 1, 3 and 5 are rows
    // 0, 2 and 4.
    for (TransferId id = 1; id <= 6; ++id)
        window.add_transfer_to_table(id, u"📥 Receive"_s, u"f%1.bin"_s.arg(id), 10);
    window.complete_transfer(1, true);
    window.complete_transfer(3, false, u"Cancelled by sender"_s);
    window.complete_transfer(5, true);
}

QList<int> hidden(const Quillmoor &window)
{
    QList<int> rows;
    for (int row = 0; row < window.table()->rowCount(); ++row)
        if (window.table()->isRowHidden(row))
            rows << row;
    return rows;
}

// Picks `letter` in the menu that the keys open.
void choose(const std::function<void()> &open_menu, Qt::Key letter)
{
    // The key press may not return while a menu runs its own event loop, so the letter has to come
    // from a timer started beforehand. It fires every 10 ms and does nothing until a menu is the
    // active popup.
    QTimer picker;
    picker.setInterval(10);
    QObject::connect(&picker, &QTimer::timeout, [letter] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
            QTest::keyClick(menu, letter);
    });
    picker.start();
    open_menu();
    QTRY_VERIFY(!QApplication::activePopupWidget());
}

} // namespace

void tst_HiddenRows::by_keyboard_hidden_and_shown_again()
{
    Quillmoor window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    widget<QTabWidget>(window, "tabs")->setCurrentIndex(1);
    fill(window);
    auto *count = widget<QLabel>(window, "hidden_rows_label");
    QVERIFY(hidden(window).isEmpty());
    QVERIFY(count->isHidden());

    // Alt+V, then H, in the View menu.
    choose([&] { QTest::keyClick(&window, Qt::Key_V, Qt::AltModifier); }, Qt::Key_H);
    QCOMPARE(hidden(window), (QList<int>{0, 2, 4}));
    QCOMPARE(window.table()->rowCount(), 6);
    QCOMPARE(count->text(), u"3 finished rows hidden"_s);
    QVERIFY(count->isVisibleTo(&window));
    QCOMPARE(QSettings(ORG_NAME, APP_NAME).value(HIDE_FINISHED_ROWS_KEY).toBool(), true);

    // A row that ends now goes at once; the arrows skip what is hidden.
    window.complete_transfer(2, true);
    QCOMPARE(hidden(window), (QList<int>{0, 1, 2, 4}));
    QCOMPARE(count->text(), u"4 finished rows hidden"_s);
    TransferTableView *table = window.table();
    table->setFocus();
    // Row 3 is id 4, still in flight. Row 4 is hidden, so Down must land on row 5.
    table->setCurrentCell(3, TransferTableView::NAME_COLUMN);
    QTest::keyClick(table, Qt::Key_Down);
    QCOMPARE(table->currentRow(), 5);

    // Shift+F10 opens the table's menu at the current row; H shows every row again.
    choose([&] { QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier); }, Qt::Key_H);
    QVERIFY(hidden(window).isEmpty());
    QVERIFY(count->isHidden());
    QCOMPARE(QSettings(ORG_NAME, APP_NAME).value(HIDE_FINISHED_ROWS_KEY).toBool(), false);
}

void tst_HiddenRows::kept_in_the_settings()
{
    // Has to be stored before the window is built, since the action is expected to be checked
    // straight after construction.
    QSettings(ORG_NAME, APP_NAME).setValue(HIDE_FINISHED_ROWS_KEY, true);
    Quillmoor window;
    QVERIFY(widget<QAction>(window, "hide_finished_action")->isChecked());
    fill(window);
    QCOMPARE(hidden(window), (QList<int>{0, 2, 4}));
    QCOMPARE(widget<QLabel>(window, "hidden_rows_label")->text(), u"3 finished rows hidden"_s);
    // Ids 4 and 6 add rows 3 and 5 to the three already hidden, which leaves id 2 as the one
    // visible row.
    window.complete_transfer(4, true);
    window.complete_transfer(6, true);
    QCOMPARE(widget<QLabel>(window, "hidden_rows_label")->text(), u"5 finished rows hidden"_s);
}

QUILLMOOR_TEST_MAIN(tst_HiddenRows)
#include "tst_hidden_rows.moc"
