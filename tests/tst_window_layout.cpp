/*
 * Checks the window as it stands after construction, with its texts, fonts, menus, enabled states
 * and table columns, and then a few actions on it: the address menu, the full speed choice, the
 * Return key and Exit. Widgets are looked up by name, so renaming one in the window breaks its
 * test here. Settings are cleared before each test, and a test that needs a stored value writes it
 * before it builds the window. Most checks run on a window that is not shown, so they rely on
 * explicit state and not on what is visible.
 */
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QContextMenuEvent>
#include <QClipboard>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QtTest>

#include "app/quillmoor.h"
#include "ui/own_addresses.h"
#include "support/scripted_peer.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

namespace {

// Collects button texts from the whole widget tree below root. It asks isHidden and not isVisible:
// in a window that has not been shown isVisible is false for each button, while isHidden is true
// just for those hidden explicitly, so buttons on the tab at the back still count.
QStringList texts_of_buttons(const QWidget &root)
{
    QStringList texts;
    // A widget hidden on purpose (the table's stamp for painting its buttons) is not shown.
    for (const QPushButton *button : root.findChildren<QPushButton *>())
        if (!button->isHidden())
            texts << button->text();
    return texts;
}

} // namespace

class tst_WindowLayout : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function, so a nickname or speed choice stored by one
    // test cannot reach the next.
    void init() { TestEnvironment::clear_settings(); }

    void texts_placeholders_and_fonts();
    void initial_states();
    void transfer_table_setup();
    void return_in_nickname_and_peer_inputs_triggers_nothing();
    void exit_action_closes_the_window();
    void full_speed_choice_is_kept();
    void own_addresses_beside_your_ip();
};

// The "Your IP" line stays; the tooltip and context menu list each address with its
// interface, loopback last, and the menu copies "ADDRESS:PORT".
void tst_WindowLayout::own_addresses_beside_your_ip()
{
    Quillmoor window;
    auto *label = widget<QLabel>(window, "local_ip_label");
    // The address helper is found as a child of the label, so it has to be parented there.
    const auto *own = label->findChild<OwnAddresses *>();
    QVERIFY(own);
    // "lo" is the loopback interface's name on Linux, and 8000 the port the window listens on.
    QVERIFY2(own->tooltip().contains(u"127.0.0.1:8000 on lo"_s), qPrintable(own->tooltip()));
    const QStringList entries = own->copy_entries();
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.back(), u"Copy 127.0.0.1:8000"_s);

    // The real menu, from a right click: its last entry puts the address on the clipboard.
    QTimer::singleShot(0, &window, [&] {
        // Null when no popup is open or the popup is not a menu; then nothing is copied and the
        // clipboard comparison at the end fails.
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        const QList<QAction *> actions = menu->actions();
        QStringList texts;
        for (QAction *action : actions)
            texts << action->text();
        // The entry is triggered only if the menu shows exactly the expected texts. A mismatch
        // leaves the clipboard empty, which fails the test from outside; a QVERIFY in here would
        // merely leave the lambda.
        if (texts == entries)
            actions.back()->trigger();
        // Closed whether or not the texts matched, so that a wrong menu does not stay open over
        // the test.
        menu->close();
    });
    // Emptied first, so that text left by an earlier copy cannot satisfy the comparison below.
    QGuiApplication::clipboard()->clear();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2),
                            label->mapToGlobal(QPoint(2, 2)));
    // The timer has to be armed before this call: the clipboard is compared as soon as sendEvent
    // returns, with no wait, so the menu must be answered while the call is still running.
    QApplication::sendEvent(label, &event);
    QCOMPARE(QGuiApplication::clipboard()->text(), u"127.0.0.1:8000"_s);
}

void tst_WindowLayout::texts_placeholders_and_fonts()
{
    // A stored nickname is shown as stored, spaces and all.
    QSettings(u"Varnock Software"_s, u"Quillmoor"_s).setValue(u"local_nickname"_s, u" Kit "_s);
    // Built after the nickname is stored, since the field checked below must show what the window
    // found at its start.
    Quillmoor window;

    QCOMPARE(widget<QLabel>(window, "local_ip_label")->text(),
             u"Your IP: %1:8000"_s.arg(window.get_local_ip()));
    // QFont::family gives the family that was asked for, not the one the system put in its place,
    // so this holds on a machine without Courier.
    QCOMPARE(widget<QLabel>(window, "local_ip_label")->font().family(), u"Courier"_s);
    QCOMPARE(widget<QLabel>(window, "local_ip_label")->font().pointSize(), 10);
    QCOMPARE(widget<QLabel>(window, "status_label")->text(),
             u"Status: 🟢 Server running, waiting for connection"_s);
    QCOMPARE(widget<QLabel>(window, "status_label")->font().family(), u"Arial"_s);
    QCOMPARE(widget<QLabel>(window, "status_label")->font().pointSize(), 10);

    QCOMPARE(widget<QLineEdit>(window, "peer_ip_input")->text(), QString());
    QCOMPARE(widget<QLineEdit>(window, "peer_ip_input")->placeholderText(), u"192.168.1.100"_s);
    QCOMPARE(widget<QLineEdit>(window, "peer_port_input")->text(), u"8000"_s);
    QCOMPARE(widget<QLineEdit>(window, "peer_port_input")->maximumWidth(), 80);
    QCOMPARE(widget<QLineEdit>(window, "nickname_input")->text(), u" Kit "_s);
    QCOMPARE(widget<QLineEdit>(window, "nickname_input")->maximumWidth(), 200);
    QCOMPARE(widget<QLineEdit>(window, "chat_input")->placeholderText(), u"Type message..."_s);
    QCOMPARE(widget<QLineEdit>(window, "download_path_input")->text(),
             window.session().download_folder());
    QCOMPARE(widget<QLineEdit>(window, "file_path_input")->text(), QString());
    QCOMPARE(widget<QLineEdit>(window, "file_path_input")->placeholderText(),
             u"No file selected"_s);

    // Sorted so that the order in which the buttons were created does not matter. Duplicates stay:
    // the two "Browse..." buttons must both be there.
    QStringList buttons = texts_of_buttons(window);
    buttons.sort();
    QCOMPARE(buttons, (QStringList{u"Browse..."_s, u"Browse..."_s, u"Connect to Peer"_s, u"Send"_s,
                                   u"Set Nickname"_s, u"🚀 Send File"_s}));
    // Not sorted, unlike the buttons: findChildren follows the widget tree, so the order in which
    // the groups enter it is part of what is checked.
    QStringList groups;
    for (const QGroupBox *group : window.findChildren<QGroupBox *>())
        groups << group->title();
    QCOMPARE(groups, (QStringList{u"Connection Information"_s, u"Download Folder"_s, u"Send File"_s,
                                  u"Transfers"_s}));
    QStringList labels;
    for (const QLabel *label : window.findChildren<QLabel *>())
        labels << label->text();
    // Other labels, such as the address and status lines, are in the list too, so these are looked
    // for one by one.
    for (const QString &expected : {u"Peer IP:"_s, u"Port:"_s, u"Your Nickname:"_s})
        QVERIFY2(labels.contains(expected), qPrintable(expected));

    QCOMPARE(widget<QTabWidget>(window, "tabs")->count(), 2);
    QCOMPARE(widget<QTabWidget>(window, "tabs")->tabText(0), u"Chat"_s);
    QCOMPARE(widget<QTabWidget>(window, "tabs")->tabText(1), u"File Transfer"_s);

    const QList<QAction *> menus = window.menuBar()->actions();
    QCOMPARE(menus.size(), 3);
    // Shown as "File" and "View", with F and V underlined for Alt; the peers found on this
    // network come after them (tst_peers_menu).
    QCOMPARE(menus[2]->text(), u"&Peers"_s);
    QCOMPARE(menus[0]->text(), u"&File"_s);
    QCOMPARE(menus[1]->text(), u"&View"_s);
    // With no icon text set, QAction derives it from the text without the "&", so "&File" gives
    // "File". The mnemonic comes from the letter after the "&".
    QCOMPARE(menus[0]->iconText(), u"File"_s);
    QCOMPARE(menus[1]->iconText(), u"View"_s);
    QCOMPARE(QKeySequence::mnemonic(menus[0]->text()), QKeySequence(u"Alt+F"_s));
    QCOMPARE(QKeySequence::mnemonic(menus[1]->text()), QKeySequence(u"Alt+V"_s));
    const QList<QAction *> file_actions = menus[0]->menu()->actions();
    // Send File... (the Browse... of the file tab) and Send Folder... come before Exit; letters
    // are underlined.
    QCOMPARE(file_actions.size(), 4);
    // Compares pointers, which ties the action's name to its place in the menu; separators take up
    // places as well.
    QCOMPARE(file_actions[0], widget<QAction>(window, "send_file_action"));
    QCOMPARE(file_actions[0]->text(), u"&Send File..."_s);
    QCOMPARE(file_actions[0]->shortcut(), QKeySequence(u"Ctrl+O"_s));
    QCOMPARE(file_actions[1], widget<QAction>(window, "send_folder_action"));
    // The "o" is underlined because S belongs to Send File and x to Exit: a letter used twice in a
    // menu would no longer trigger its entry directly.
    QCOMPARE(file_actions[1]->text(), u"Send F&older..."_s);
    QCOMPARE(file_actions[1]->shortcut(), QKeySequence(u"Ctrl+Shift+O"_s));
    QVERIFY(file_actions[2]->isSeparator());
    QCOMPARE(file_actions[3], widget<QAction>(window, "exit_action"));
    QCOMPARE(file_actions[3]->text(), u"E&xit"_s);
    QCOMPARE(file_actions[3]->shortcut(), QKeySequence(u"Ctrl+Q"_s));
    // The theme entry comes first; asking before receiving and the trusted peers follow it.
    const QList<QAction *> view_actions = menus[1]->menu()->actions();
    // Seven entries and four separators. A new entry shifts the positions after it, so the indexes
    // below must move with it.
    QCOMPARE(view_actions.size(), 11);
    QCOMPARE(view_actions[0], widget<QAction>(window, "theme_action"));
    QVERIFY(view_actions[1]->isSeparator());
    QCOMPARE(view_actions[2], widget<QAction>(window, "ask_action"));
    QCOMPARE(view_actions[3], widget<QAction>(window, "trusted_peers_action"));
    QVERIFY(view_actions[4]->isSeparator());
    QCOMPARE(view_actions[5], widget<QAction>(window, "hide_finished_action"));
    // Sending at full speed comes last, on its own, with F underlined, and off.
    QVERIFY(view_actions[6]->isSeparator());
    QAction *full_speed = widget<QAction>(window, "full_speed_action");
    QCOMPARE(view_actions[7], full_speed);
    QCOMPARE(full_speed->text(), u"Send at &Full Speed"_s);
    QVERIFY(full_speed->isCheckable());
    QVERIFY(!full_speed->isChecked());
    // The menu's tick and the session's own flag are separate states and have to agree, so both
    // are checked.
    QVERIFY(!window.session().full_speed_chosen());
    // The link's encryption last: whether it is required, and the current link's code.
    QVERIFY(view_actions[8]->isSeparator());
    QCOMPARE(view_actions[9], widget<QAction>(window, "require_encrypted_action"));
    QCOMPARE(view_actions[9]->text(), u"Require &Encrypted Links"_s);
    QVERIFY(view_actions[9]->isCheckable());
    QCOMPARE(view_actions[10], widget<QAction>(window, "show_link_code_action"));
    QCOMPARE(view_actions[10]->text(), u"Show Link &Code..."_s);
    QCOMPARE(widget<QAction>(window, "theme_action")->iconText(), u"Toggle Dark/Light Mode"_s);
    QVERIFY(widget<QAction>(window, "theme_action")->shortcut().isEmpty());
}

// The choice reaches the session at once and the next window finds it in the settings.
void tst_WindowLayout::full_speed_choice_is_kept()
{
    {
        // The inner block destroys this window before the next is built, so the second one can
        // learn the choice from the settings alone.
        Quillmoor window;
        // trigger flips a checkable action as a click does, and works although the window is not
        // shown.
        widget<QAction>(window, "full_speed_action")->trigger();
        QVERIFY(window.session().full_speed_chosen());
    }
    Quillmoor again;
    QVERIFY(widget<QAction>(again, "full_speed_action")->isChecked());
    QVERIFY(again.session().full_speed_chosen());
    // A second trigger has to turn the choice off again in both the session and the store.
    // QSettings without arguments uses the application's own organization and name.
    widget<QAction>(again, "full_speed_action")->trigger();
    QVERIFY(!again.session().full_speed_chosen());
    QVERIFY(!QSettings().value(u"send_at_full_speed"_s).toBool());
}

void tst_WindowLayout::initial_states()
{
    Quillmoor window;
    QVERIFY(!widget<QPushButton>(window, "send_button")->isEnabled());
    QVERIFY(!widget<QPushButton>(window, "send_file_button")->isEnabled());
    // The list's type is spelled out because its items are pointers to different widget classes,
    // which the loop could not deduce. isEnabled is also false when a parent is disabled, so a
    // disabled group would show up here.
    for (QWidget *control : std::initializer_list<QWidget *>{
             widget<QPushButton>(window, "connect_button"),
             widget<QPushButton>(window, "nickname_button"),
             widget<QLineEdit>(window, "peer_ip_input"),
             widget<QLineEdit>(window, "peer_port_input"),
             widget<QLineEdit>(window, "nickname_input"), widget<QLineEdit>(window, "chat_input")})
        QVERIFY(control->isEnabled());
    // The chat log and the two paths cannot be changed by typing; the peer address has to stay
    // editable.
    QVERIFY(widget<QTextEdit>(window, "chat_display")->isReadOnly());
    QVERIFY(widget<QLineEdit>(window, "download_path_input")->isReadOnly());
    QVERIFY(widget<QLineEdit>(window, "file_path_input")->isReadOnly());
    QVERIFY(!widget<QLineEdit>(window, "peer_ip_input")->isReadOnly());
    QVERIFY(widget<QTextEdit>(window, "chat_display")->toPlainText().isEmpty());
    QVERIFY(widget<QLineEdit>(window, "chat_input")->text().isEmpty());
    QCOMPARE(widget<QTabWidget>(window, "tabs")->currentIndex(), 0);
}

void tst_WindowLayout::transfer_table_setup()
{
    Quillmoor window;
    QTableWidget *table = widget<QTableWidget>(window, "transfer_table");
    QCOMPARE(table->columnCount(), 6);
    QCOMPARE(table->rowCount(), 0);
    QStringList headers;
    for (int column = 0; column < table->columnCount(); ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(headers, (QStringList{u"Direction"_s, u"File"_s, u"Size"_s, u"Progress"_s, u"Status"_s,
                                   u"Actions"_s}));
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);

    QHeaderView *header = table->horizontalHeader();
    QCOMPARE(table->columnWidth(0), 80);
    // No fixed number here: this column keeps the header's default width, which depends on the
    // style. Columns 1 and 4 stretch with the window, so their widths are not compared at all.
    QCOMPARE(table->columnWidth(2), header->defaultSectionSize());
    QCOMPARE(table->columnWidth(3), 120);
    QCOMPARE(table->columnWidth(5), 100);
    // Stretching the last section would override the 100 pixels of the Actions column.
    QVERIFY(!header->stretchLastSection());
    // One mode per column from left to right: File and Status share the space that the other four
    // leave.
    const QList<QHeaderView::ResizeMode> modes{QHeaderView::Interactive, QHeaderView::Stretch,
                                               QHeaderView::Interactive, QHeaderView::Interactive,
                                               QHeaderView::Stretch,     QHeaderView::Interactive};
    for (int column = 0; column < 6; ++column)
        QCOMPARE(header->sectionResizeMode(column), modes[column]);

    QCOMPARE(table->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    QCOMPARE(table->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 40);
    QVERIFY(!table->verticalHeader()->isHidden());
    QCOMPARE(table->styleSheet(),
             u"QTableWidget QTableCornerButton::section { background-color: #2d2d2d; }"_s);
}

void tst_WindowLayout::return_in_nickname_and_peer_inputs_triggers_nothing()
{
    Quillmoor window;
    // Typed but not confirmed with the Set Nickname button, so the session must keep its default
    // name and the settings must have no such key.
    widget<QLineEdit>(window, "nickname_input")->setText(u"Typed"_s);
    QTest::keyClick(widget<QLineEdit>(window, "nickname_input"), Qt::Key_Return);
    QCOMPARE(window.session().local_nickname(), u"Anonymous"_s);
    QVERIFY(!QSettings(u"Varnock Software"_s, u"Quillmoor"_s).contains(u"local_nickname"_s));

    // Inputs that would connect if anything were wired to Return.
    ScriptedPeer peer;
    widget<QLineEdit>(window, "peer_ip_input")->setText(u"127.0.0.1"_s);
    // listen returns the port, so a real listener is ready before Return is pressed. An unwanted
    // connection could then succeed and would be noticed.
    widget<QLineEdit>(window, "peer_port_input")->setText(QString::number(peer.listen()));
    QTest::keyClick(widget<QLineEdit>(window, "peer_ip_input"), Qt::Key_Return);
    QTest::keyClick(widget<QLineEdit>(window, "peer_port_input"), Qt::Key_Return);
    QCOMPARE(widget<QLabel>(window, "status_label")->text(),
             u"Status: 🟢 Server running, waiting for connection"_s);
    QVERIFY(!window.session().linked());
    // The button connects, and holds the window until the connection is made: one came in,
    // so the keys before it made none of their own.
    widget<QPushButton>(window, "connect_button")->click();
    QVERIFY(window.session().linked());
    QVERIFY(peer.accept());
    // accept took one connection off the queue; had a Return key connected as well, a second would
    // still be waiting.
    QVERIFY(!peer.connection_waiting());
}

void tst_WindowLayout::exit_action_closes_the_window()
{
    Quillmoor window;
    window.show();
    // The window must really be on screen first: isVisible is also false for a window that was not
    // shown, and the last check would then prove nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QAction *exit_action = widget<QAction>(window, "exit_action");
    exit_action->trigger();
    QVERIFY(!window.isVisible());
}

QUILLMOOR_TEST_MAIN(tst_WindowLayout)
#include "tst_window_layout.moc"
