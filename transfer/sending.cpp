/*
 * Starts the sending of a file and turns its worker's reports into progress, notices and signals.
 * send_file admits a send only when the current link is free, adds the row, prepares the trailer,
 * connects the worker and starts it. Reports come back through queued connections, mostly tagged
 * with the transfer id, so they reach the right row after later sends have begun. The transfers
 * map ties each worker to its row, while transfer_manager names the latest one, which gets the
 * acknowledgements.
 */
#include "connection/session.h"

#include <algorithm>

#include <QtEndian>

#include <QFileInfo>

#include "app/format.h"
#include "net/diagnostics.h"
#include "net/file_state.h"
#include "net/socket_error.h"

// An empty result means that nothing was started: no path, no link, or a link still busy.
// Otherwise the result carries the transfer id, with an error text if the start failed.
SendStart Session::send_file(const QString &selected_file_path)
{
    if (selected_file_path.isEmpty() || !current_peer_socket)
        return {};
    // Packets carry no transfer id, so a second send would mix its chunks into the first file.
    if (sending_on_current_link())
        return {};
    // Taken outside the try block, so the handler below can name the transfer whichever step
    // throws.
    const TransferId transfer_id = next_transfer_id++;
    try {
        const QString filename = QFileInfo(selected_file_path).fileName();
        const quint64 filesize = file_size_of(selected_file_path);
        print_line(QStringLiteral("Starting transfer %1: %2, size=%3 (%4)")
                       .arg(QString::number(transfer_id), filename, QString::number(filesize),
                            format_file_size(filesize)));
        add_transfer(transfer_id, TransferDirection::SEND, filename, filesize);
        const std::optional<qint64> mtime = modification_time_ns(selected_file_path);
        emit send_begun(transfer_id, selected_file_path, filesize, mtime);

        std::optional<FileStartTrailer> trailer = trailer_for_send();
        // Tells the receiver that the next file may come before this one's verdict.
        if (trailer && trailer->has(FEATURE_VERIFY) && sends_at_full_speed())
            trailer->features |= FEATURE_FULL_SPEED;
        // Which version of the file this is: a receiver resumes only the same one.
        if (trailer && trailer->has(FEATURE_RESUME)) {
            // Without a modification time the tag stays as trailer_for_send left it.
            if (mtime) {
                // The eight bytes must exist before qToBigEndian writes into them. The highest
                // byte comes first, so a time of 258 ns ends in 01 02 after six zero bytes,
                // whatever the machine's own byte order.
                trailer->source_tag = QByteArray(8, '\0');
                qToBigEndian(quint64(*mtime), trailer->source_tag.data());
            }
        }
        std::shared_ptr<FileTransferManager> worker = threads.shared(new FileTransferManager(
            current_peer_socket, selected_file_path, timing_for_send(), std::move(trailer)));
        // From here on, acknowledgements and resume offers go to this worker, as they are not
        // matched to a transfer by id.
        transfer_manager = worker;
        transfers.at(transfer_id).sender = worker;

        // Each report carries its own id, whatever transfers have started since.
        connect(
            worker.get(), &FileTransferManager::progress_update, this,
            [this, transfer_id](quint64 bytes_sent, quint64 total) {
                update_send_progress(transfer_id, bytes_sent, total);
            },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::transfer_complete, this,
            [this, transfer_id] { send_complete(transfer_id); }, Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::transfer_error, this,
            [this, transfer_id](const QString &error) { send_error(transfer_id, error); },
            Qt::QueuedConnection);
        // After send_complete's own, so that the digest's line follows "File sent".
        connect(
            worker.get(), &FileTransferManager::digest_ready, this,
            [this, transfer_id](const QByteArray &sha256) {
                // Looked up with find because the row may be gone by the time the queued report
                // arrives.
                if (const auto found = transfers.find(transfer_id); found != transfers.end())
                    found->second.digest = sha256;
            },
            Qt::QueuedConnection);
        // Qt runs slots in the order they were connected, so this must stay below the connection
        // to send_complete. It shows a digest only if digest_ready was handled earlier.
        connect(
            worker.get(), &FileTransferManager::transfer_complete, this,
            [this, transfer_id] {
                if (const auto found = transfers.find(transfer_id);
                    found != transfers.end() && !found->second.digest.isEmpty())
                    show_digest(transfer_id, found->second.digest);
            },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::digests_differ, this,
            [this, transfer_id](const QByteArray &sent, const QByteArray &received) {
                show_digest_mismatch(transfer_id, sent, received);
            },
            Qt::QueuedConnection);
        // Only raises the notice; the row is not touched here.
        connect(
            worker.get(), &FileTransferManager::rejected_by_receiver, this,
            [this](const QString &message) {
                emit notice(NoticeTone::WARNING, QStringLiteral("File not sent: ") + message);
            },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::verifying, this,
            [this, transfer_id](quint64 done, quint64 total) {
                show_verifying(transfer_id, done, total);
            },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::resuming, this,
            [this, transfer_id](quint64 offset) {
                emit transfer_resumed(transfer_id, offset);
                update_transfer_progress(
                    transfer_id, offset, size_while_running(transfer_id, offset),
                    QStringLiteral("Resuming at %1...").arg(format_file_size(offset)));
            },
            Qt::QueuedConnection);
        // The link is captured as it is now and compared on delivery, so a late release from a
        // worker of an earlier link does not start anything on the new one.
        connect(
            worker.get(), &FileTransferManager::released, this,
            [this, transfer_id, link = current_peer_socket] {
                if (link == current_peer_socket && sends_at_full_speed())
                    emit send_released(transfer_id);
            },
            Qt::QueuedConnection);
        connect(
            worker.get(), &FileTransferManager::thread_finished, this,
            [this, transfer_id] { cleanup_transfer_thread(transfer_id); }, Qt::QueuedConnection);
        // Starts after the connections are made, since a signal emitted before its connection
        // exists is lost.
        worker->start();
        return {transfer_id, {}};
    } catch (const std::exception &error) {
        const QString description = describe(error);
        // A row already added must not wait for a worker that never ran.
        complete_transfer(transfer_id, false, description);
        return {transfer_id, description};
    }
}

// Only logs; the worker and its row are left as they are.
void Session::cleanup_transfer_thread(TransferId transfer_id)
{
    print_line(QStringLiteral("🧹 Cleanup signal received for transfer %1").arg(transfer_id));
}

void Session::update_send_progress(TransferId transfer_id, quint64 bytes_sent, quint64 total)
{
    // The bar and the text both use this size, so they cannot disagree.
    const quint64 actual_total = size_while_running(transfer_id, total);
    update_transfer_progress(
        transfer_id, bytes_sent, actual_total,
        QStringLiteral("Sending... %1 / %2")
            .arg(format_file_size(bytes_sent), format_file_size(actual_total)));
}

// True while a folder's worker or a file's worker still needs the link; send_file then declines to
// start.
bool Session::sending_on_current_link() const
{
    if (folder_sending_on_current_link()) // a folder's worker holds the link as a file's does
        return true;
    // A worker of an earlier link can never reach the current one, so it blocks nothing here.
    // At full speed, one that sent its FILE_END only waits for its verdict: the peer takes the
    // next FILE_START meanwhile, and the verdict says which file it is for.
    const bool pipelined = sends_at_full_speed();
    // The phases are compared by their order, so those declared after AWAITING_VERDICT also count
    // as having finished with the link; keep that order when adding one. Without full speed the
    // phase does not matter: a sender on this link blocks for as long as its row holds it.
    return std::any_of(transfers.begin(), transfers.end(), [this, pipelined](const auto &entry) {
        const std::shared_ptr<FileTransferManager> &sender = entry.second.sender;
        return sender && sender->link() == current_peer_socket
               && !(pipelined && sender->phase() >= FileTransferManager::Phase::AWAITING_VERDICT);
    });
}

// Needs the local setting, a link, and the extension on both sides. It is worked out anew at each
// call, so the answer can change during a transfer.
bool Session::sends_at_full_speed() const
{
    return full_speed && current_peer_socket && own_extensions.contains(EXT_FULL_SPEED)
           && peer_hello && peer_hello->speaks(EXT_FULL_SPEED);
}

// The row is completed before send_finished goes out, so its listeners find it already closed.
void Session::send_complete(TransferId transfer_id)
{
    complete_transfer(transfer_id, true);
    emit notice(NoticeTone::SUCCESS, QStringLiteral("File sent"));
    emit send_finished(transfer_id, true);
}

// Raises no notice of its own: the text goes to the row, and send_finished tells only that the
// send failed.
void Session::send_error(TransferId transfer_id, const QString &error)
{
    complete_transfer(transfer_id, false, error);
    emit send_finished(transfer_id, false);
}

// Has no id to go by, so the latest worker gets the acknowledgement; without a worker it is only
// logged.
void Session::handle_file_ack()
{
    print_line(QStringLiteral("FILE SEND: Received ACK from peer"));
    if (transfer_manager)
        transfer_manager->acknowledge_received();
}

// Serves both directions: the receiver's check of its partial file and the sending worker's
// verifying reports.
void Session::show_verifying(TransferId transfer_id, quint64 done, quint64 total)
{
    update_transfer_progress(transfer_id, done, total,
                             QStringLiteral("Verifying %1%").arg(whole_percent(done, total)));
}
