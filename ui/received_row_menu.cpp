/*
 * Remembers where each received transfer was saved and opens the file or its folder from the table
 * row. Row numbers shift as rows go, so a row is turned into a transfer id at once and later steps
 * look things up by that id. A file goes to xdg-open, and a failure there leads to a box that
 * offers the folder. A folder is first asked of the file manager over D-Bus and falls back to
 * xdg-open. Both ways are asynchronous, so their callbacks carry copies of what they need.
 */
#include "ui/received_row_menu.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

#include "app/format.h"
#include "app/quillmoor.h"
#include "net/diagnostics.h"

ReceivedRows::ReceivedRows(Quillmoor &window)
    : _window(window)
{
    TransferTableView *table = window.table();
    // With this policy the table only signals that a menu is wanted; menu_for_row() builds the one
    // to show.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { _double_clicked(row); });
}

void ReceivedRows::record(TransferId id, const QString &path, const QString &announced)
{
    // A second record for the same id replaces the first.
    _received[id] = {path, announced};
}

std::optional<QString> ReceivedRows::path_of(TransferId id) const
{
    const auto found = _received.find(id);
    if (found == _received.end())
        return std::nullopt;
    return found->second.path;
}

QString ReceivedRows::saved_as_text(TransferId id) const
{
    const auto found = _received.find(id);
    if (found == _received.end())
        return {};
    // Only the last part of the path is compared. Announced as report.pdf and stored as
    // report_1.pdf gives "Saved as report_1.pdf"; equal names or an unknown id give an empty text.
    const QString on_disk = QFileInfo(found->second.path).fileName();
    if (on_disk == found->second.announced)
        return {};
    return QStringLiteral("Saved as %1").arg(on_disk);
}

std::optional<TransferId> ReceivedRows::_id_at(int row) const
{
    return _window.id_at(row);
}

std::optional<TransferId> ReceivedRows::_received_at(int row) const
{
    const std::optional<TransferId> id = _id_at(row);
    return id && _received.count(*id) ? id : std::nullopt;
}

// Judged by the table's progress, so a transfer whose row is gone counts as not complete.
bool ReceivedRows::_complete(TransferId id) const
{
    // Only a completed transfer fills the bar; an incomplete file is no use to its program.
    const std::optional<int> row = _window.row_of(id);
    return row && _window.table()->progress(*row) == 100;
}

std::unique_ptr<QMenu> ReceivedRows::menu_for_row(int row)
{
    const std::optional<TransferId> id = _id_at(row);
    const QTableWidgetItem *direction =
        _window.table()->item(row, TransferTableView::DIRECTION_COLUMN);
    // The direction is known only by the exact text of its cell, emoji included, so this literal
    // must change together with the text the table shows.
    if (!id || !direction || direction->text() != QStringLiteral("📥 Receive"))
        return nullptr;
    // Offers and resume checks have no file yet, but can be cancelled all the same.
    const bool received = _received.count(*id);
    const bool cancellable = _window.table()->cancel_enabled(row);
    if (!received && !cancellable)
        return nullptr;
    // The table is the parent, yet the caller owns the menu. Deleting a child takes it off its
    // parent first, so it is not deleted twice, provided the caller lets go of it before the table
    // is destroyed.
    auto menu = std::make_unique<QMenu>(_window.table());
    if (received) {
        QAction *open =
            menu->addAction(QStringLiteral("Open"), this, [this, id] { open_file(*id); });
        // Settled when the menu is built: a transfer that completes while the menu is open leaves
        // "Open" disabled until the next one.
        open->setEnabled(_complete(*id));
        menu->addAction(QStringLiteral("Open Containing Folder"), this,
                        [this, id] { open_folder(*id); });
    }
    if (cancellable)
        menu->addAction(QStringLiteral("Cancel"), this, [this, id] {
            // Where the row is now: rows above it may have gone while the menu was open.
            if (const std::optional<int> at = _window.row_of(*id))
                _window.table()->press_cancel(*at);
        });
    return menu;
}

void ReceivedRows::open_file(TransferId id)
{
    const auto path = path_of(id);
    if (!path)
        return;
    // The callback gets its own copy of the path, since forget() may erase the record before
    // xdg-open ends.
    run_opener(*path,
               [this, id, path = *path](int exit_code) { show_open_failed(id, path, exit_code); });
}

void ReceivedRows::open_folder(TransferId id)
{
    const auto path = path_of(id);
    if (!path)
        return;
    const QString folder = QFileInfo(*path).absolutePath();
    // Holds the folder by value, because it may run from the D-Bus reply, long after this method
    // has returned.
    const auto open_plainly = [this, folder] {
        run_opener(folder, [folder](int exit_code) {
            print_line(QStringLiteral("OPEN: Could not open the folder %1 (%2)")
                           .arg(escape_controls(folder),
                                exit_code < 0 ? QStringLiteral("xdg-open did not run")
                                              : QStringLiteral("exit code %1").arg(exit_code)));
        });
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        open_plainly();
        return;
    }
    const QString manager = QStringLiteral("org.freedesktop.FileManager1");
    QDBusMessage call =
        QDBusMessage::createMethodCall(manager, QStringLiteral("/org/freedesktop/FileManager1"),
                                       manager, QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(*path).toString()} << QString();
    // After CALL_TIMEOUT_MS, 5000 ms, the call finishes with an error, so a file manager that does
    // not answer leads to the plain opening just as a missing one does.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [open_plainly](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                // No file manager that selects files: the folder alone, as the desktop opens it.
                const QDBusPendingReply<> reply = *finished;
                if (reply.isError())
                    open_plainly();
            });
}

void ReceivedRows::run_opener(const QString &path, std::function<void(int exit_code)> failed)
{
    // Owned here until it ends; one still running when the window goes is only xdg-open itself,
    // whose program was started apart from it.
    auto *process = new QProcess(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::finished, this,
            [process, failed](int exit_code, QProcess::ExitStatus status) {
                process->deleteLater();
                // Success calls nothing. After a crash the exit code has no meaning, so -1 is
                // passed in its place.
                if (status != QProcess::NormalExit || exit_code != 0)
                    failed(status == QProcess::NormalExit ? exit_code : -1);
            });
    // A program that fails to start emits no finished signal and is dealt with here. A crash emits
    // both signals, so other errors are left to the handler above; otherwise failed would run
    // twice and tell of one failure twice.
    connect(process, &QProcess::errorOccurred, this,
            [process, failed](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart)
                    return;
                process->deleteLater();
                failed(-1);
            });
    // The path goes as one argument with no shell between, so spaces and quotes in it need no
    // escaping.
    process->start(QString::fromLatin1(OPENER), {path});
}

void ReceivedRows::show_open_failed(TransferId id, const QString &path, int exit_code)
{
    print_line(QStringLiteral("OPEN: Could not open %1 (%2)")
                   .arg(escape_controls(path),
                        exit_code < 0 ? QStringLiteral("xdg-open did not run")
                                      : QStringLiteral("exit code %1").arg(exit_code)));
    const QString name = shorten_text(QFileInfo(path).fileName(), 80);
    // xdg-open's codes: 2, a file that is not there; 3, no tool for it; 4, the tool failed.
    const QString text =
        exit_code == 2 ? QStringLiteral("“%1” is no longer in its folder.").arg(name)
        : exit_code < 0
            ? QStringLiteral("“%1” could not be opened: xdg-open is not installed.").arg(name)
            : QStringLiteral("No program on this computer could open “%1”.").arg(name);
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Cannot Open File"), text,
                                QMessageBox::Close, &_window);
    box->setObjectName(QStringLiteral("open_failed"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        QStringLiteral("You can open its folder and choose a program for it there."));
    QPushButton *folder =
        box->addButton(QStringLiteral("Open Containing Folder"), QMessageBox::ActionRole);
    // The folder is looked up by id at the click, so nothing opens if the record was forgotten
    // while the box stood open.
    connect(folder, &QPushButton::clicked, this, [this, id] { open_folder(id); });
    box->setDefaultButton(folder);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The window goes on: the box waits beside it for as long as it takes.
    box->setWindowModality(Qt::NonModal);
    box->show();
}

// A double-click on a row with no received file, or on one still incomplete, does nothing.
void ReceivedRows::_double_clicked(int row)
{
    if (const std::optional<TransferId> id = _received_at(row); id && _complete(*id))
        open_file(*id);
}
