/*
 * Presses keys in the real main window and checks what answers: menus, the file dialog, the
 * transfer table and the names that assistive tools read. A slot ending in _data fills a table,
 * and QtTest runs the slot it is named after once per row. Tests that press keys show and activate
 * the window first, because shortcuts and focus depend on an active window. Where a key may open a
 * modal dialog, a repeating timer started beforehand reads and closes it.
 */
#include <QAccessible>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

class tst_Keyboard : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test and each data row, so a theme or ask setting changed by
    // one row does not carry into the next.
    void init() { TestEnvironment::clear_settings(); }

    void menus_open_with_alt_data();
    void menus_open_with_alt();
    void ctrl_o_chooses_a_file();
    void fields_have_names_of_their_own_data();
    void fields_have_names_of_their_own();
    void every_control_has_a_name();
    void tab_leaves_the_table();
    void menu_letters_data();
    void menu_letters();
    void unchecked_entry_shows_its_box();
};

void tst_Keyboard::menus_open_with_alt_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("menu");
    QTest::newRow("Alt+F opens File") << int(Qt::Key_F) << 0;
    QTest::newRow("Alt+V opens View") << int(Qt::Key_V) << 1;
}

void tst_Keyboard::menus_open_with_alt()
{
    QFETCH(int, key);
    QFETCH(int, menu);
    Quillmoor window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    const QList<QAction *> menus = window.menuBar()->actions();
    QMenu *expected = menus[menu]->menu();
    // The menu column may only hold 0 or 1: 1 - 0 gives 1 and 1 - 1 gives 0, so this picks the
    // menu that must stay shut. A third menu would need another way to choose.
    QMenu *other = menus[1 - menu]->menu();

    QTest::keyClick(&window, Qt::Key(key), Qt::AltModifier);
    QTRY_VERIFY(expected->isVisible());
    QVERIFY(!other->isVisible());
    QTest::keyClick(expected, Qt::Key_Escape);
    QTRY_VERIFY(!expected->isVisible());
}

void tst_Keyboard::ctrl_o_chooses_a_file()
{
    Quillmoor window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // The dialog runs its own loop inside the key press; a timer finds it and closes it.
    QString title;
    QTimer timer;
    timer.setInterval(20);
    // Ticks that come before the dialog find no QFileDialog and do nothing. The title is copied
    // before reject(), which ends the dialog's loop and lets the key press return.
    connect(&timer, &QTimer::timeout, &timer, [&] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            title = dialog->windowTitle();
            dialog->reject();
        }
    });
    timer.start();
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    timer.stop();
    QCOMPARE(title, u"Select File"_s);
    QVERIFY(window.chosen_file().isEmpty());
}

void tst_Keyboard::fields_have_names_of_their_own_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("name");
    QTest::newRow("address") << u"ip"_s << u"Peer IP"_s;
    QTest::newRow("port") << u"port"_s << u"Peer port"_s;
}

void tst_Keyboard::fields_have_names_of_their_own()
{
    QFETCH(QString, field);
    Quillmoor window;
    QLineEdit *edit = field == u"ip" ? widget<QLineEdit>(window, "peer_ip_input")
                                     : widget<QLineEdit>(window, "peer_port_input");
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(edit);
    QVERIFY(accessible);
    // QTEST compares with the "name" column of the current row itself, which is why only "field"
    // is fetched above.
    QTEST(accessible->text(QAccessible::Name), "name");
}

void tst_Keyboard::every_control_has_a_name()
{
    Quillmoor window;
    const QList<QWidget *> controls = window.findChildren<QWidget *>();
    int named = 0;
    // The window is never shown here, so isVisible() would be false throughout; isHidden() is true
    // only for widgets hidden themselves, which keeps controls on the other tab pages in the
    // check. The focus test is on a bit: StrongFocus (11) contains TabFocus (1), while ClickFocus
    // (2) does not and is skipped.
    for (QWidget *control : controls) {
        // What Tab can reach; the stamps of the table's cells are never shown.
        if (!(control->focusPolicy() & Qt::TabFocus) || control->isHidden()
            || control->objectName().isEmpty())
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
        QVERIFY(accessible);
        QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(), qPrintable(control->objectName()));
        ++named;
    }
    // Without a lower bound the test would pass even if the filter skipped every control.
    QVERIFY(named >= 12);
}

void tst_Keyboard::tab_leaves_the_table()
{
    Quillmoor window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The table's page has to be the current one, since a widget on a hidden page cannot take the
    // focus.
    widget<QTabWidget>(window, "tabs")->setCurrentIndex(1);
    for (TransferId id : {1, 2, 3})
        window.add_transfer_to_table(id, u"📥 Receive"_s, u"f%1"_s.arg(id), 10);
    TransferTableView *table = window.table();
    table->setFocus();
    table->setCurrentCell(0, TransferTableView::NAME_COLUMN);
    QTRY_VERIFY(table->hasFocus());

    QTest::keyClick(table, Qt::Key_Down);
    QCOMPARE(table->currentRow(), 1);
    QTest::keyClick(table, Qt::Key_Right);
    QCOMPARE(table->currentColumn(), int(TransferTableView::NAME_COLUMN) + 1);
    // Tab must leave the table instead of stepping to the next cell, and the current row must
    // survive that. Backtab then goes to whichever widget received the focus and has to lead back.
    QTest::keyClick(table, Qt::Key_Tab);
    QTRY_VERIFY(!table->hasFocus());
    QCOMPARE(table->currentRow(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTRY_VERIFY(table->hasFocus());
}

// The effect word picks the branch that menu_letters() checks. "exit" has no branch of its own and
// lands in the final else, as would a misspelt word.
void tst_Keyboard::menu_letters_data()
{
    QTest::addColumn<int>("menu_key");
    QTest::addColumn<int>("item_key");
    QTest::addColumn<QString>("effect");
    QTest::newRow("File, Send File") << int(Qt::Key_F) << int(Qt::Key_S) << u"dialog"_s;
    QTest::newRow("View, Toggle theme") << int(Qt::Key_V) << int(Qt::Key_T) << u"theme"_s;
    QTest::newRow("View, Ask") << int(Qt::Key_V) << int(Qt::Key_A) << u"ask"_s;
    QTest::newRow("View, Trusted Peers") << int(Qt::Key_V) << int(Qt::Key_R) << u"trusted"_s;
    QTest::newRow("File, Exit") << int(Qt::Key_F) << int(Qt::Key_X) << u"exit"_s;
}

void tst_Keyboard::menu_letters()
{
    QFETCH(int, menu_key);
    QFETCH(int, item_key);
    QFETCH(QString, effect);
    Quillmoor window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    QString dialog_title;
    QTimer timer;
    timer.setInterval(20);
    // Closes any modal widget, not just a file dialog, and keeps the last title seen, so a dialog
    // opened by the item key cannot hold up the test.
    connect(&timer, &QTimer::timeout, &timer, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            dialog_title = modal->windowTitle();
            modal->close();
        }
    });
    timer.start();
    QTest::keyClick(&window, Qt::Key(menu_key), Qt::AltModifier);
    QMenu *menu = nullptr;
    // Retries until a popup is up. On a timeout the macro returns from the test, so menu is not
    // null below.
    QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
    QTest::keyClick(menu, Qt::Key(item_key));
    QTRY_VERIFY(!menu->isVisible());

    if (effect == u"dialog") {
        QTRY_COMPARE(dialog_title, u"Select File"_s);
    } else if (effect == u"theme") {
        // Cleared settings start the window dark, so one toggle must leave it light.
        QVERIFY(!window.dark_mode());
    } else if (effect == u"ask") {
        QVERIFY(window.session().asks_before_receiving());
    } else if (effect == u"trusted") {
        // The timer is still running and would close a modal dialog at its next tick, so this one
        // is expected to stay open beside the window.
        QTRY_VERIFY(window.findChild<QDialog *>() && window.findChild<QDialog *>()->isVisible());
    } else {
        QTRY_VERIFY(!window.isVisible());
    }
    timer.stop();
}

void tst_Keyboard::unchecked_entry_shows_its_box()
{
    Quillmoor window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *ask = widget<QAction>(window, "ask_action");
    auto *theme = widget<QAction>(window, "theme_action");
    // The entry has to be unchecked, or a tick mark could supply the extra colours that the empty
    // box is meant to show.
    QVERIFY(!ask->isChecked());
    QMenu *menu = window.menuBar()->actions()[1]->menu();
    // popup() returns at once, where exec() would block until the menu closed.
    menu->popup(window.mapToGlobal(QPoint(10, 10)));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    const QImage shot = menu->grab().toImage();
    menu->hide();

    // The box sits in the margin before the text, which a plain entry leaves empty.
    auto colours_in_margin = [&](QAction *action) {
        const QRect item = menu->actionGeometry(action);
        QSet<QRgb> colours;
        // Scans 13 columns, left + 1 to left + 13, and leaves out the entry's outermost rows.
        for (int x = item.left() + 1; x < item.left() + 14; ++x)
            for (int y = item.top() + 1; y < item.bottom(); ++y)
                colours.insert(shot.pixel(x, y));
        return colours.size();
    };
    // Asks for at least three more colours than the plain entry: if that margin has 1, the box's
    // margin needs 4.
    QVERIFY2(
        colours_in_margin(ask) > colours_in_margin(theme) + 2,
        qPrintable(u"%1 against %2"_s.arg(colours_in_margin(ask)).arg(colours_in_margin(theme))));
}

QUILLMOOR_TEST_MAIN(tst_Keyboard)
#include "tst_keyboard.moc"
