/*
 * Follows the window from a first start with empty settings through closing to the next start, and
 * checks what passes between them through the settings store and the identity key file. Windows
 * live in inner blocks where a later step must see what they left behind, so that they are gone
 * before it looks. Several checks wait first, because the server starts on a thread of its own.
 */
#include <QtTest>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTableWidget>
#include <QTextEdit>

#include "app/quillmoor.h"
#include "connection/identity.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"
#include "support/widgets.h"

class tst_WindowLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }
    void first_start_defaults();
    void empty_geometry_counts_as_absent();
    void close_writes_current_values_and_reports_in_order();
    void second_start_restores_what_was_saved();
    void local_ip_is_dotted_ipv4();
    void unsaved_key_is_told_once_per_start();
};

// Opens the settings that the window uses. QSettings can be neither copied nor moved; returning it
// by value works because C++17 builds it directly in the caller. Separate objects on one store see
// each other's changes within the process.
static QSettings store()
{
    return QSettings(QStringLiteral("Varnock Software"), QStringLiteral("Quillmoor"));
}

void tst_WindowLifecycle::first_start_defaults()
{
    Quillmoor window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Quillmoor - High-Speed File Transfer"));
    QCOMPARE(window.geometry(), QRect(100, 100, 1400, 900));
    QCOMPARE(window.minimumSize(), QSize(1000, 700));
    const Session &session = window.session();
    QVERIFY(window.dark_mode());
    QCOMPARE(session.local_nickname(), QStringLiteral("Anonymous"));
    const QString downloads = session.download_folder();
    QCOMPARE(downloads, QDir::home().filePath(QStringLiteral("Downloads")));
    QVERIFY(downloads.startsWith(QDir::homePath()));
    QCOMPARE(session.peer_nickname(), QStringLiteral("Peer"));
    // The port is set once the server thread listens, which may be after the constructor has
    // returned.
    QVERIFY(wait_until([&] { return session.listening_port() == 8000; }));
    // Nothing linked, chosen, sent or received: no transfer has taken the first id.
    QVERIFY(!session.linked());
    QVERIFY(!session.sending_on_current_link());
    QVERIFY(window.chosen_file().isEmpty());
    QVERIFY(!session.known(0) && !session.in_flight(0));
    QCOMPARE(widget<QTableWidget>(window, "transfer_table")->rowCount(), 0);
    // The folder is only named, never created.
    QVERIFY(!QDir(downloads).exists());
}

void tst_WindowLifecycle::empty_geometry_counts_as_absent()
{
    // The key is present but holds nothing, and must lead to the same default rectangle as a
    // missing key.
    store().setValue(QStringLiteral("geometry"), QByteArray());
    Quillmoor window;
    QCOMPARE(window.geometry(), QRect(100, 100, 1400, 900));
}

void tst_WindowLifecycle::close_writes_current_values_and_reports_in_order()
{
    QStringList lines;
    {
        StdoutCapture started;
        Quillmoor window;
        // The server thread's own start lines come first, so that they cannot land among the
        // lines of the close.
        QVERIFY(wait_until([&] {
            return started.lines().contains(QStringLiteral("Waiting for peer connections..."));
        }));
        window.show();
        window.toggle_theme();
        widget<QLineEdit>(window, "nickname_input")->setText(QStringLiteral("Mira"));
        // The click accepts "Mira"; text in the field alone does not change the nickname.
        widget<QPushButton>(window, "nickname_button")->click();
        window.choose_download_folder(QStringLiteral("/tmp/elsewhere"));
        // These choices are saved at once; what is on disk goes back, so that only the close
        // can write them again.
        store().setValue(QStringLiteral("dark_mode"), true);
        store().setValue(QStringLiteral("local_nickname"), QStringLiteral("Anonymous"));
        store().setValue(QStringLiteral("download_directory"), QStringLiteral("/tmp/before"));
        // Typed but never accepted: not what is saved.
        widget<QLineEdit>(window, "nickname_input")->setText(QStringLiteral("Unsaved"));
        // A second capture, started just before the close, so that lines from the start and the
        // theme change stay out of the comparison.
        StdoutCapture out;
        QVERIFY(window.close());
        // Copied out while the window still exists, so output from its destructor is not compared.
        lines = out.lines();
    }
    const QStringList expected{QStringLiteral("🛑 Application closing, cleaning up..."),
                               QStringLiteral("Cleaning up 0 transfer threads..."),
                               QStringLiteral("Stopping server listener..."),
                               QStringLiteral("✓ Cleanup complete")};
    QCOMPARE(lines, expected);

    QSettings settings = store();
    QVERIFY(!settings.value(QStringLiteral("geometry")).toByteArray().isEmpty());
    // The window started dark and was toggled once, so the close must write false over the true
    // put on disk above. In the same way "Mira" replaces "Anonymous", and "Unsaved" appears
    // nowhere.
    QCOMPARE(settings.value(QStringLiteral("dark_mode")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("local_nickname")).toString(), QStringLiteral("Mira"));
    QCOMPARE(settings.value(QStringLiteral("download_directory")).toString(),
             QStringLiteral("/tmp/elsewhere"));
}

void tst_WindowLifecycle::second_start_restores_what_was_saved()
{
    // Differs from the default rectangle in position and size, so a match proves a restore, and
    // lies above the 1000 by 700 minimum, so it is not enlarged.
    const QRect placed(150, 120, 1100, 760);
    {
        Quillmoor window;
        window.setGeometry(placed);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.close();
    }
    Quillmoor again;
    QCOMPARE(again.geometry().size(), placed.size());
    QCOMPARE(again.geometry().topLeft(), placed.topLeft());
}

void tst_WindowLifecycle::local_ip_is_dotted_ipv4()
{
    Quillmoor window;
    const QStringList parts = window.get_local_ip().split(u'.');
    QCOMPARE(parts.size(), 4);
    for (const QString &part : parts) {
        bool ok = false;
        // An empty or non-numeric part leaves ok false, so an address like "10..0.1" fails
        // although it has four parts.
        const int value = part.toInt(&ok);
        QVERIFY(ok && value >= 0 && value <= 255);
    }
    QCOMPARE(widget<QLabel>(window, "local_ip_label")->text(),
             QStringLiteral("Your IP: %1:8000").arg(window.get_local_ip()));
}

// A folder where the key file belongs: each start makes a key it cannot keep, and says so once
// in the chat log; a start that keeps its key says nothing there.
void tst_WindowLifecycle::unsaved_key_is_told_once_per_start()
{
    const QString path = key_file_path(settings_folder());
    // The result is ignored, as the file may not exist yet.
    QFile::remove(path);
    {
        Quillmoor window;
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(widget<QTextEdit>(window, "chat_display")->toPlainText(), QString());
    }
    QVERIFY(QFile::remove(path));
    // Puts a folder where the file belongs. Its subfolder keeps it from being empty, so a plain
    // remove or a rename over it fails too.
    QVERIFY(QDir().mkpath(path + QStringLiteral("/in the way")));
    // Runs on an early return from a failed check as well, so the folder does not block the key
    // file of later tests.
    const auto cleanup = qScopeGuard([&] { QDir(path).removeRecursively(); });
    const QString told = QStringLiteral(
        "--- Identity key could not be saved to %1 (Is a directory): it lasts for this run only, "
        "and peers that trust it by its key will not know the next one ---");
    for (int start = 0; start < 2; ++start) {
        Quillmoor window;
        // The whole log is compared, so a message missing or told twice in one start fails.
        QCOMPARE(widget<QTextEdit>(window, "chat_display")->toPlainText(), told.arg(path));
    }
    QVERIFY(QFileInfo(path).isDir());
}

QUILLMOOR_TEST_MAIN(tst_WindowLifecycle)
#include "tst_window_lifecycle.moc"
