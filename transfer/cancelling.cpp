#include "connection/session.h"

#include "net/diagnostics.h"
#include "net/socket_error.h"

void Session::cancel_transfer(TransferId transfer_id)
{
    print_line(QStringLiteral("Cancel transfer %1 requested").arg(transfer_id));
    if (!known(transfer_id))
        return;
    if (cancel_folder(transfer_id))
        return;

    if (is_sending(transfer_id))
        transfers.at(transfer_id).sender->cancel();

    // The user's cancel of an offer that waits for an answer: the prompt goes, and only a
    // sender that takes FILE_REJECT hears of it.
    const bool current = incoming && incoming->id() == transfer_id;
    if (current && incoming->offer) {
        if (incoming->link_generation() == link_generation)
            reject_incoming(RejectReason::CANCELLED);
        withdraw_offer({});
    }

    if (cancel_resume_check(transfer_id)) {
        // No file was opened for it yet; the partial file and its record stay.
    } else if (cancel_written_check(transfer_id)) {
        // The file was complete and stays as it is.
    } else if (current && incoming->receiving()) {
        // What came so far stays resumable.
        checkpoint_partial(true);
        incoming->enter(IncomingTransfer::Phase::ENDED);
        if (incoming->file && incoming->file->isOpen()) {
            // Unbuffered writes leave nothing to lose here; a failed close is only worth a line.
            incoming->file->close();
            if (incoming->file->error() != QFileDevice::NoError)
                print_line(QStringLiteral("FILE RECEIVE: Error closing file: %1")
                               .arg(incoming->file->errorString()));
        }
        // A sender that takes FILE_REJECT stops on it; a base sender gets what it always got.
        if (!reject_incoming(RejectReason::CANCELLED)) {
            try {
                if (current_peer_socket)
                    current_peer_socket->post_data({}, DataPacketType::FILE_CANCEL);
            } catch (const Failure &) {
                // Without a working link the peer learns of the end when the link goes.
            }
        }
        unstarted_ended(transfer_id);
    }
}
