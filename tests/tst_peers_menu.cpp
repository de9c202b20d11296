// The Peers menu of a window whose system bus is not there (the test environment gives none):
// it says why peers cannot be found, the keyboard and a screen reader reach it, and the rest of
// the window stays as it was.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QSignalSpy>
#include <QtTest>

#include "app/quillmoor.h"
#include "discovery/local_discovery.h"
#include "support/test_environment.h"
#include "ui/peers_menu.h"

class tst_PeersMenu : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }
    void says_why_without_a_bus();
    void keyboard_opens_it();
};

void tst_PeersMenu::says_why_without_a_bus()
{
    Quillmoor window;
    window.show();
    PeersMenu &menu = window.peers_menu();
    // The menus the window had stay first, in their order; Peers comes after them.
    const QList<QAction *> bar = window.menuBar()->actions();
    QCOMPARE(bar.size(), 3);
    QCOMPARE(bar.at(0)->text(), QStringLiteral("&File"));
    QCOMPARE(bar.at(1)->text(), QStringLiteral("&View"));
    QCOMPARE(bar.at(2)->menu(), &menu);
    QCOMPARE(menu.title(), QStringLiteral("&Peers"));

    QVERIFY(wait_until(
        [&] { return !window.local_discovery().directory().unavailable_reason().isEmpty(); }));
    const QList<QAction *> entries = menu.entries();
    QCOMPARE(entries.size(), 1);
    QVERIFY(!entries.front()->isEnabled());
    QVERIFY2(entries.front()->text().startsWith(
                 QStringLiteral("Peers cannot be found automatically: There is no system bus")),
             qPrintable(entries.front()->text()));

    // The window goes on as before: it listens on its port.
    QCOMPARE(window.session().listening_port(), Quillmoor::SERVER_PORT);
}

void tst_PeersMenu::keyboard_opens_it()
{
    Quillmoor window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    PeersMenu &menu = window.peers_menu();
    QSignalSpy shown(&menu, &QMenu::aboutToShow);
    QTest::keyClick(&window, Qt::Key_P, Qt::AltModifier);
    QVERIFY(shown.count() || shown.wait());
    QVERIFY(wait_until([&] { return menu.isVisible(); }));
    QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(&menu);
    QVERIFY(reader);
    QCOMPARE(reader->text(QAccessible::Name), QStringLiteral("Peers on this network"));
    QVERIFY(reader->childCount() >= 1);
    QVERIFY(reader->child(0)->text(QAccessible::Name).startsWith(QStringLiteral("Peers cannot")));
    QTest::keyClick(&menu, Qt::Key_Escape);
    QVERIFY(wait_until([&] { return !menu.isVisible(); }));
}

QUILLMOOR_TEST_MAIN(tst_PeersMenu)
#include "tst_peers_menu.moc"
