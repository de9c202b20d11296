/*
 * Receives a file in a real window, triggers the entries of its row menu and checks which outside
 * program was asked to show it. A fake opener records its arguments and returns a chosen exit
 * code; a fake file manager on a private bus records the items it is sent. Tests read these
 * records only after settled() finds no process or D-Bus call left under the rows. Both fakes are
 * shared by all tests, so init() resets them before each row.
 */
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/fake_opener.h"
#include "support/linked_window.h"
#include "support/private_bus.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/received_row_menu.h"

using namespace Qt::StringLiterals;

// A file manager that only records what it is asked to show.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One entry for each call, so a repeated request would show up as a second list.
    QList<QStringList> shown;

public slots:
    // D-Bus matches a call to a slot by its argument types, so the unused second string has to
    // stay in the signature.
    void ShowItems(const QStringList &uris, const QString &) { shown.append(uris); }
};

namespace {

const QString MANAGER = u"org.freedesktop.FileManager1"_s;

// The peer sends a whole file; true once the window shows its row complete.
bool receive(LinkedWindow &w, const QByteArray &name)
{
    // The announced size and the single chunk come from the same 2000 bytes, so the transfer is
    // whole when FILE_END arrives.
    const QByteArray content = random_bytes(2000);
    return w.peer.send_raw(file_start_bytes(quint64(content.size()), name))
           && w.peer.read_until(DataPacketType::FILE_ACK)
           && w.peer.send_packet(DataPacketType::FILE_CHUNK, content)
           && w.peer.send_packet(DataPacketType::FILE_END)
           && wait_until([&] { return w.window->row_of(0) && w.status(0) == u"✅ Complete"_s; });
}

// Nothing the rows started is still under way: no opener runs, no call waits for its answer.
bool settled(const Quillmoor &window)
{
    // Works only while openers and call watchers are children of the rows object. It is also true
    // before anything has started, so call it after the trigger.
    const ReceivedRows &rows = window.received_files();
    return rows.findChildren<QProcess *>().isEmpty()
           && rows.findChildren<QDBusPendingCallWatcher *>().isEmpty();
}

QMessageBox *failure_box(const Quillmoor &window)
{
    // A box that was closed but not yet deleted can still be found, so a hidden one counts as
    // none.
    auto *box = window.findChild<QMessageBox *>(u"open_failed"_s);
    return box && box->isVisible() ? box : nullptr;
}

} // namespace

class tst_Opening : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void open_a_file_data();
    void open_a_file();
    void open_its_folder_data();
    void open_its_folder();

private:
    PrivateBus _bus;
    QDBusConnection _service{u""_s};
    FakeFileManager _manager;
    FakeOpener _opener;
};

void tst_Opening::initTestCase()
{
    // A skip in initTestCase() skips every test of the class.
    if (!PrivateBus::available())
        QSKIP("dbus-daemon is not installed (package dbus)");
    QVERIFY(_bus.start());
    _service = _bus.connect(u"fake-file-manager"_s);
    QVERIFY(_service.isConnected());
    // The object is registered once for the whole run; only the service name comes and goes
    // between rows.
    QVERIFY(_service.registerObject(u"/org/freedesktop/FileManager1"_s, &_manager,
                                    QDBusConnection::ExportAllSlots));
}

void tst_Opening::init()
{
    TestEnvironment::clear_settings();
    _opener.clear();
    _opener.set_exit_code(0);
    _manager.shown.clear();
    // The last row of open_its_folder() gives the name up, so it is claimed here for each row
    // instead of once.
    QVERIFY(_service.registerService(MANAGER));
}

void tst_Opening::open_a_file_data()
{
    QTest::addColumn<int>("exit_code"); // of xdg-open; -1: there is none
    QTest::addColumn<QString>("told");  // what the window says; empty: nothing
    QTest::newRow("opened") << 0 << QString();
    QTest::newRow("no method available")
        << 3 << u"No program on this computer could open “song.ogg”."_s;
    QTest::newRow("the program failed")
        << 4 << u"No program on this computer could open “song.ogg”."_s;
    // The file is in fact still there in this row; exit code 2 alone brings this message.
    QTest::newRow("file gone") << 2 << u"“song.ogg” is no longer in its folder."_s;
    QTest::newRow("no xdg-open") << -1
                                 << u"“song.ogg” could not be opened: xdg-open is not installed."_s;
}

// Open hands the file to xdg-open as one argument; when that fails the window says so and
// offers the folder, which the file manager then shows with the file selected.
void tst_Opening::open_a_file()
{
    QFETCH(int, exit_code);
    QFETCH(QString, told);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(receive(w, "song.ogg"));
    const QString path = w.downloads.filePath(u"song.ogg"_s);
    const QByteArray path_variable = qgetenv("PATH");
    // Puts PATH back if a check returns early, so that a failed row cannot spoil the next.
    auto restore = qScopeGuard([&] { qputenv("PATH", path_variable); });
    QTemporaryDir empty;
    if (exit_code < 0)
        qputenv("PATH", QFile::encodeName(empty.path()));
    else
        _opener.set_exit_code(exit_code);

    std::unique_ptr<QMenu> menu = w.window->received_files().menu_for_row(0);
    QVERIFY(menu);
    QCOMPARE(menu->actions()[0]->text(), u"Open"_s);
    menu->actions()[0]->trigger();
    // PATH is needed empty only during trigger(): the row without xdg-open relies on the program
    // being looked up there, not later.
    restore.dismiss();
    qputenv("PATH", path_variable);
    QVERIFY(wait_until([&] { return settled(*w.window); }));
    // The whole path must arrive as a single argument; with no xdg-open to run, nothing is
    // recorded.
    QCOMPARE(_opener.arguments(), exit_code < 0 ? QStringList() : QStringList{path});
    if (told.isEmpty()) {
        QVERIFY(!failure_box(*w.window));
        return;
    }
    QMessageBox *box = failure_box(*w.window);
    QVERIFY(box);
    QCOMPARE(box->text(), told);
    // The button is found by its text and stays null if the box lacks it, which the check below
    // catches before the click.
    QAbstractButton *folder = nullptr;
    for (QAbstractButton *button : box->buttons())
        if (button->text() == u"Open Containing Folder")
            folder = button;
    QVERIFY(folder);
    folder->click();
    QVERIFY(wait_until([&] { return !_manager.shown.isEmpty(); }));
    QCOMPARE(_manager.shown, QList<QStringList>{{QUrl::fromLocalFile(path).toString()}});
    // Choosing the folder must also close the box, and leave no call pending when the window is
    // destroyed.
    QVERIFY(wait_until([&] { return settled(*w.window) && !failure_box(*w.window); }));
}

void tst_Opening::open_its_folder_data()
{
    QTest::addColumn<bool>("file_manager"); // a FileManager1 service is on the bus
    QTest::newRow("file manager selects the file") << true;
    QTest::newRow("no file manager, xdg-open on the folder") << false;
}

void tst_Opening::open_its_folder()
{
    QFETCH(bool, file_manager);
    // init() has just registered the name, so the row without a file manager has to release it.
    if (!file_manager)
        QVERIFY(_service.unregisterService(MANAGER));
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(receive(w, "report final.pdf"));
    const QString path = w.downloads.filePath(u"report final.pdf"_s);

    std::unique_ptr<QMenu> menu = w.window->received_files().menu_for_row(0);
    QVERIFY(menu);
    QCOMPARE(menu->actions()[1]->text(), u"Open Containing Folder"_s);
    menu->actions()[1]->trigger();
    QVERIFY(wait_until([&] { return settled(*w.window); }));
    // Exactly one of the two is asked. With a file manager it gets the file's URL and xdg-open
    // gets nothing; without one, xdg-open gets the folder's path, not the file's.
    QCOMPARE(_manager.shown, file_manager
                                 ? QList<QStringList>{{QUrl::fromLocalFile(path).toString()}}
                                 : QList<QStringList>());
    QCOMPARE(_opener.arguments(), file_manager ? QStringList() : QStringList{w.downloads.path()});
}

QUILLMOOR_TEST_MAIN(tst_Opening)
#include "tst_opening.moc"
