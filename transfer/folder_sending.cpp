/*
 * Runs the session's side of sending a folder: it walks the tree, gives the send a transfer row
 * and hands the walk to a FolderSender thread, kept in folder_senders under the row's id. The
 * worker talks back through queued signals, so progress and the end are handled in the session's
 * thread. The end handler joins the worker, takes it out of the map and finishes the row. Closing
 * goes another way: the senders are abandoned and waited for, and the receiving side's checkpoint,
 * file and finisher are wound up too.
 */
#include <QDeadlineTimer>
#include <QFileInfo>

#include "app/format.h"
#include "connection/session.h"
#include "net/diagnostics.h"
#include "transfer/folder_receive.h"
#include "transfer/folder_send.h"

namespace {

// A base peer takes single files only: a folder sent as loose files would lose its shape, and
// files of the same name from different folders would land beside each other.
const QString NO_FOLDERS_HERE =
    QStringLiteral("The peer's program does not take folders (it speaks only the base "
                   "protocol, which carries single files without their folders)");

} // namespace

// Both sides must have the extension: the peer by its hello, this side by its own list. Until a
// hello has come the answer is no.
bool Session::peer_takes_folders() const
{
    return peer_hello && peer_hello->speaks(EXT_FOLDERS) && own_extensions.contains(EXT_FOLDERS);
}

// Judged by the socket each sender was started with, so one still ending on an earlier link does
// not make the current link busy.
bool Session::folder_sending_on_current_link() const
{
    return std::any_of(folder_senders.begin(), folder_senders.end(), [this](const auto &entry) {
        return entry.second->link() == current_peer_socket;
    });
}

SendStart Session::send_folder(const QString &path)
{
    // Returns before an id is taken, so such a call leaves no row behind.
    if (path.isEmpty() || !current_peer_socket || sending_on_current_link())
        return {};
    const TransferId transfer_id = next_transfer_id++;
    // Made absolute first, since a relative path such as "." has no folder name as its last part.
    const QString name = QFileInfo(QFileInfo(path).absoluteFilePath()).fileName();
    if (!peer_takes_folders()) {
        // A refused folder still gets a row, which ends at once with the reason. Its size is 0
        // because the tree has not been walked.
        add_transfer(transfer_id, TransferDirection::SEND, name + u'/', 0);
        print_line(QStringLiteral("FOLDER SEND: %1 refused: %2").arg(name, NO_FOLDERS_HERE));
        complete_transfer(transfer_id, false, NO_FOLDERS_HERE);
        emit notice(NoticeTone::WARNING, QStringLiteral("Folder not sent: ") + NO_FOLDERS_HERE);
        return {transfer_id, NO_FOLDERS_HERE};
    }
    TreeWalk walk = walk_tree(path);
    quint64 files = 0;
    quint64 total = 0;
    // Only files count towards the row: two files of 3 and 5 bytes with a subfolder give files = 2
    // and total = 8.
    for (const ManifestEntry &entry : walk.manifest.entries)
        if (entry.kind == EntryKind::FILE) {
            ++files;
            total += entry.size;
        }
    add_transfer(transfer_id, TransferDirection::SEND, folder_row_name(name, files), total);
    // Tested after the row exists, so that the walk's error has a row to show on; no folder id is
    // used up and no worker is made.
    if (!walk.error.isEmpty()) {
        complete_transfer(transfer_id, false, walk.error);
        return {transfer_id, walk.error};
    }
    print_line(QStringLiteral("Starting folder transfer %1: %2, %3 files, size=%4 (%5), %6 skipped")
                   .arg(QString::number(transfer_id), name, QString::number(files),
                        QString::number(total), format_file_size(total),
                        QString::number(walk.skipped.size())));
    // The id is taken before the counter moves on. A counter that wraps to 0 goes on at 1, so the
    // wrap hands out no id 0.
    const quint32 folder_id = next_folder_id++;
    if (next_folder_id == 0)
        next_folder_id = 1;
    // The walk is moved into the worker and must not be read below; the counts and the log line
    // above are taken while it is still whole.
    std::shared_ptr<FolderSender> worker = threads.shared(
        new FolderSender(current_peer_socket, path, std::move(walk), folder_id, timing_for_send()));
    folder_senders[transfer_id] = worker;
    connect(
        worker.get(), &FolderSender::progress, this,
        [this, transfer_id](quint64 done, quint64 bytes, quint32 files_done, quint32 count) {
            update_transfer_progress(transfer_id, done, bytes,
                                     QStringLiteral("Sending... %1 / %2, %3 of %4 files")
                                         .arg(format_file_size(done), format_file_size(bytes))
                                         .arg(files_done)
                                         .arg(count));
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &FolderSender::ended, this,
        [this, transfer_id](const FolderSendEnd &end) { folder_send_ended(transfer_id, end); },
        Qt::QueuedConnection);
    // Started last, when the map entry and both connections are in place, so that not even the
    // first signal is lost.
    worker->start();
    return {transfer_id, {}};
}

// The map entry decides whether there is anything to do: a second call for the same id finds none
// and returns.
void Session::folder_send_ended(TransferId transfer_id, const FolderSendEnd &end)
{
    const auto found = folder_senders.find(transfer_id);
    if (found == folder_senders.end())
        return;
    // It has emitted its last signal; the keeper holds it should its thread still be ending.
    if (!found->second->wait(QDeadlineTimer(COMPLETION_JOIN)))
        print_line(QStringLiteral("⚠ Warning: Thread %1 did not finish in time").arg(transfer_id));
    // From here the link no longer counts as busy with this folder, so whoever hears the signals
    // below can find it free. `found` is invalid after this.
    folder_senders.erase(found);
    // The row may have been ended elsewhere before the worker's signal came. Its result is then
    // left alone and no failure notice follows, though a success is still announced.
    const bool was_running = transfers.count(transfer_id) && transfers.at(transfer_id).running;
    if (was_running)
        complete_transfer(transfer_id, end.success, end.message);
    if (!end.details.isEmpty())
        emit transfer_tooltip(transfer_id, end.details);
    const QString name = transfer_name(transfer_id);
    if (end.success)
        emit notice(NoticeTone::SUCCESS, QStringLiteral("Folder sent: ") + name);
    else if (was_running)
        emit notice(NoticeTone::WARNING,
                    QStringLiteral("Folder not sent whole: %1: %2").arg(name, end.message));
    // What the summary lists, one line each, for the chat.
    if (was_running || end.success)
        for (const QString &line : end.details.split(u'\n', Qt::SkipEmptyParts))
            if (line.startsWith(QStringLiteral("Not sent: ")))
                emit notice(NoticeTone::INFO, line);
    emit send_finished(transfer_id, end.success);
}

void Session::stop_folders()
{
    // The waits run one after another, so each worker can add up to CLOSE_JOIN to the closing.
    for (auto &[id, worker] : folder_senders) {
        worker->abandon();
        if (!worker->wait(CLOSE_JOIN.count()))
            print_line(QStringLiteral("⚠ Warning: Thread %1 did not finish cleanly").arg(id));
    }
    // The checkpoint is taken before the file is let go.
    checkpoint_folder(true);
    if (folder_in)
        folder_in->file = {};
    // The keeper holds it past this bounded wait, should a sync take longer.
    if (folder_finisher && !folder_finisher->wait(CLOSE_JOIN.count()))
        print_line(QStringLiteral("⚠ Warning: the folder's sync did not finish in time"));
}
