#include "connection/session.h"

#include "net/diagnostics.h"
#include "net/socket_error.h"

void Session::cancel_transfer(TransferId transfer_id)
{
    print_line(QStringLiteral("Cancel transfer %1 requested").arg(transfer_id));
    if (!known(transfer_id))
        return;

    if (const auto worker = transfer_managers.find(transfer_id); worker != transfer_managers.end())
        worker->second->cancel();

    // The user's cancel of an offer that waits for an answer: the prompt goes, and only a
    // sender that takes FILE_REJECT hears of it.
    if (pending_offer && pending_offer->transfer_id == transfer_id) {
        if (pending_offer->link_generation == link_generation)
            reject_incoming(RejectReason::CANCELLED);
        withdraw_offer({});
    }

    if (cancel_resume_check(transfer_id)) {
        // No file was opened for it yet; the partial file and its record stay.
    } else if (cancel_written_check(transfer_id)) {
        // The file was complete and stays as it is.
    } else if (receiving_file && current_transfer_id == transfer_id) {
        // What came so far stays resumable.
        checkpoint_partial(true);
        receiving_file = false;
        if (incoming_file && incoming_file->isOpen()) {
            // Unbuffered writes leave nothing to lose here; a failed close is only worth a line.
            incoming_file->close();
            if (incoming_file->error() != QFileDevice::NoError)
                print_line(QStringLiteral("FILE RECEIVE: Error closing file: %1")
                               .arg(incoming_file->errorString()));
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
        unstarted_ended(*this, transfer_id);
    }
}
