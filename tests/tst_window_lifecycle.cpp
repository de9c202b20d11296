#include <QtTest>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QTextEdit>

#include "app/quillmoor.h"
#include "connection/identity.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"
#include "support/window_access.h"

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
    QVERIFY(inside(window).is_dark_mode);
    QCOMPARE(inside(window).local_nickname, QStringLiteral("Anonymous"));
    QCOMPARE(inside(window).download_directory, QDir::home().filePath(QStringLiteral("Downloads")));
    QVERIFY(inside(window).download_directory.startsWith(QDir::homePath()));
    QCOMPARE(inside(window).peer_nickname, QStringLiteral("Peer"));
    QCOMPARE(inside(window).server_port, quint16(8000));
    QVERIFY(!inside(window).current_peer_socket);
    QVERIFY(!inside(window).listener_thread);
    QVERIFY(!inside(window).transfer_manager);
    QVERIFY(inside(window).selected_file_path.isEmpty());
    QVERIFY(!inside(window).receiving_file);
    QVERIFY(!inside(window).incoming_file);
    QCOMPARE(inside(window).incoming_bytes_received, quint64(0));
    QVERIFY(inside(window).transfer_rows.empty());
    QVERIFY(inside(window).transfer_managers.empty());
    QVERIFY(inside(window).transfer_sizes.empty());
    QCOMPARE(inside(window).next_transfer_id, TransferId(0));
    QVERIFY(!inside(window).current_transfer_id);
    // The folder is only named, never created.
    QVERIFY(!QDir(inside(window).download_directory).exists());
}

void tst_WindowLifecycle::empty_geometry_counts_as_absent()
{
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
        inside(window).is_dark_mode = false;
        inside(window).local_nickname = QStringLiteral("Mira");
        inside(window).download_directory = QStringLiteral("/tmp/elsewhere");
        // Typed but never accepted: not what is saved.
        inside(window).nickname_input->setText(QStringLiteral("Unsaved"));
        StdoutCapture out;
        QVERIFY(window.close());
        lines = out.lines();
    }
    const QStringList expected{QStringLiteral("🛑 Application closing, cleaning up..."),
                               QStringLiteral("Cleaning up 0 transfer threads..."),
                               QStringLiteral("Stopping server listener..."),
                               QStringLiteral("✓ Cleanup complete")};
    QCOMPARE(lines, expected);

    QSettings settings = store();
    QVERIFY(!settings.value(QStringLiteral("geometry")).toByteArray().isEmpty());
    QCOMPARE(settings.value(QStringLiteral("dark_mode")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("local_nickname")).toString(), QStringLiteral("Mira"));
    QCOMPARE(settings.value(QStringLiteral("download_directory")).toString(),
             QStringLiteral("/tmp/elsewhere"));
}

void tst_WindowLifecycle::second_start_restores_what_was_saved()
{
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
        const int value = part.toInt(&ok);
        QVERIFY(ok && value >= 0 && value <= 255);
    }
    QCOMPARE(inside(window).local_ip, window.get_local_ip());
}

// A folder where the key file belongs: each start makes a key it cannot keep, and says so once
// in the chat log; a start that keeps its key says nothing there.
void tst_WindowLifecycle::unsaved_key_is_told_once_per_start()
{
    const QString path = key_file_path(settings_folder());
    QFile::remove(path);
    {
        Quillmoor window;
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(inside(window).chat_display->toPlainText(), QString());
    }
    QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/in the way")));
    const auto cleanup = qScopeGuard([&] { QDir(path).removeRecursively(); });
    const QString told = QStringLiteral(
        "--- Identity key could not be saved to %1 (Is a directory): it lasts for this run only, "
        "and peers that trust it by its key will not know the next one ---");
    for (int start = 0; start < 2; ++start) {
        Quillmoor window;
        QCOMPARE(inside(window).chat_display->toPlainText(), told.arg(path));
    }
    QVERIFY(QFileInfo(path).isDir());
}

QUILLMOOR_TEST_MAIN(tst_WindowLifecycle)
#include "tst_window_lifecycle.moc"
