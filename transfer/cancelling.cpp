#include "app/quillmoor.h"

#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>

#include "net/diagnostics.h"
#include "net/socket_error.h"

void Quillmoor::cancel_transfer(TransferId transfer_id)
{
    print_line(QStringLiteral("Cancel transfer %1 requested").arg(transfer_id));
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    const int row = found->second;

    if (const auto worker = transfer_managers.find(transfer_id); worker != transfer_managers.end())
        worker->second->cancel();

    if (cancel_resume_check(transfer_id)) {
        // No file was opened for it yet; the partial file and its record stay.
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
                    current_peer_socket->send_data({}, DataPacketType::FILE_CANCEL);
            } catch (const Failure &) {
                // Without a working link the peer learns of the end when the link goes.
            }
        }
    }

    transfer_table->set_final(row, std::nullopt, QStringLiteral("❌ Cancelled"));
    if (QWidget *cancel_button = transfer_table->cellWidget(row, TransferTableView::ACTIONS_COLUMN))
        cancel_button->setEnabled(false);
}
