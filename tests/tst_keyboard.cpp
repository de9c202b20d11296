#include <QAccessible>
#include <QFileDialog>
#include <QLineEdit>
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
    void init() { TestEnvironment::clear_settings(); }

    void menus_open_with_alt_data();
    void menus_open_with_alt();
    void ctrl_o_chooses_a_file();
    void fields_have_names_of_their_own_data();
    void fields_have_names_of_their_own();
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
    QTEST(accessible->text(QAccessible::Name), "name");
}

QUILLMOOR_TEST_MAIN(tst_Keyboard)
#include "tst_keyboard.moc"
