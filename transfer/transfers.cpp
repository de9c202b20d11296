/*
 * Keeps the session's record of transfers by id and answers questions about them. add_transfer()
 * fills the entry, update_transfer_progress() only passes values on as a signal, and
 * complete_transfer() announces the end, marks the entry as no longer running and joins a sender's
 * thread. The entry stays in the map afterwards, so its name can still be looked up. The queries
 * give a fallback for an unknown id instead of failing.
 */
#include "connection/session.h"

#include <QDeadlineTimer>

#include "net/diagnostics.h"

void Session::add_transfer(TransferId transfer_id, TransferDirection direction,
                           const QString &filename, quint64 filesize)
{
    // A repeated id reuses its entry: the three fields below are overwritten and the others keep
    // their values.
    Transfer &transfer = transfers[transfer_id];
    transfer.direction = direction;
    transfer.name = filename;
    transfer.size = filesize;
    emit transfer_added(transfer_id, direction, filename, filesize);
}

void Session::update_transfer_progress(TransferId transfer_id, quint64 bytes_done,
                                       quint64 bytes_total, const QString &status)
{
    if (!known(transfer_id))
        return;
    emit transfer_progress(transfer_id, bytes_done, bytes_total, status);
}

void Session::complete_transfer(TransferId transfer_id, bool success, const QString &message)
{
    if (!known(transfer_id))
        return;
    // Emitted while `running` is still set, so a directly connected slot still gets the real size
    // from size_while_running().
    emit transfer_ended(transfer_id, success, message);
    Transfer &transfer = transfers.at(transfer_id);
    transfer.running = false;

    if (transfer.sender) {
        print_line(QStringLiteral("✓ Cleaning up transfer thread %1").arg(transfer_id));
        // This blocks the calling thread for at most COMPLETION_JOIN.
        if (!transfer.sender->wait(QDeadlineTimer(COMPLETION_JOIN)))
            print_line(
                QStringLiteral("⚠ Warning: Thread %1 did not finish in time").arg(transfer_id));
        // Released through the keeper, which holds a thread that still runs until it ends.
        transfer.sender.reset();
        print_line(QStringLiteral("✓ Thread %1 cleaned up").arg(transfer_id));
    }
}

QString Session::transfer_name(TransferId id) const
{
    const auto found = transfers.find(id);
    return found != transfers.end() ? found->second.name : QString();
}

bool Session::is_sending(TransferId id) const
{
    const auto found = transfers.find(id);
    return found != transfers.end() && found->second.sender;
}

quint64 Session::size_while_running(TransferId transfer_id, quint64 otherwise) const
{
    const auto found = transfers.find(transfer_id);
    return found != transfers.end() && found->second.running ? found->second.size : otherwise;
}

bool Session::in_flight(TransferId id) const
{
    if (is_sending(id))
        return true;
    // A file whose link is gone takes no more bytes, although its row stays as it was.
    return incoming && incoming->receiving() && incoming->id() == id && current_peer_socket
           && incoming->link_generation() == link_generation;
}

DirectSocketPtr Session::link_of(TransferId id) const
{
    // Anything that is not a send, an unknown id included, gets the current link, which may be
    // null.
    return is_sending(id) ? transfers.at(id).sender->link() : current_peer_socket;
}

bool Session::peer_takes_resume() const
{
    return peer_hello && (shared_features(own_extensions, *peer_hello) & FEATURE_RESUME);
}

const WrittenFileCheck *Session::read_back_of(TransferId transfer_id) const
{
    // The pointer leads into the map entry and is good only until written_check_done() or
    // cancel_written_check() takes the check out; null means that no check is listed.
    const auto found = transfers.find(transfer_id);
    return found != transfers.end() && found->second.read_back ? &*found->second.read_back
                                                               : nullptr;
}
