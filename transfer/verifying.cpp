#include "app/quillmoor.h"

#include <QTableWidgetItem>

#include "net/diagnostics.h"
#include "net/socket_error.h"

using enum TransferTableView::Column;

namespace {

constexpr int NAME_COLUMN = 1;

// The sending worker of the current link that gave its FILE_START this id and `feature`.
} // namespace

FileTransferManager *Quillmoor::sender_for(Quillmoor &window, quint32 wire_id,
                                           TransferFeature feature)
{
    for (const auto &[id, worker] : window.transfer_managers)
        if (worker->link() == window.current_peer_socket && worker->wire_id() == wire_id
            && worker->uses(feature))
            return worker.get();
    return nullptr;
}

namespace {

void drop_line(const char *packet, quint32 wire_id, const char *why)
{
    print_line(
        QStringLiteral("⚠ %1 for transfer %2 dropped: %3")
            .arg(QLatin1StringView(packet), QString::number(wire_id), QLatin1StringView(why)));
}

} // namespace

void Quillmoor::set_row_tooltip(Quillmoor &window, TransferId transfer_id, const QString &tip)
{
    const auto found = window.transfer_rows.find(transfer_id);
    if (found == window.transfer_rows.end())
        return;
    for (int column : {NAME_COLUMN, int(STATUS_COLUMN)})
        if (QTableWidgetItem *item = window.transfer_table->item(found->second, column))
            item->setToolTip(tip);
}

QString Quillmoor::row_name(Quillmoor &window, TransferId transfer_id)
{
    const auto found = window.transfer_rows.find(transfer_id);
    const QTableWidgetItem *item = found == window.transfer_rows.end()
                                       ? nullptr
                                       : window.transfer_table->item(found->second, NAME_COLUMN);
    return item ? item->text() : QString();
}

quint32 shared_features(const QByteArrayList &own, const Hello &peer)
{
    quint32 features = 0;
    const auto both = [&](QByteArrayView name) { return own.contains(name) && peer.speaks(name); };
    if (both(EXT_VERIFY))
        features |= FEATURE_VERIFY;
    if (both(EXT_RECEIVER_CANCEL))
        features |= FEATURE_RECEIVER_CANCEL;
    // Resume needs the digests of verified transfers.
    if ((features & FEATURE_VERIFY) && both(EXT_RESUME))
        features |= FEATURE_RESUME;
    return features;
}

std::optional<FileStartTrailer> Quillmoor::trailer_for_send()
{
    if (!peer_hello)
        return std::nullopt;
    const quint32 features = shared_features(own_extensions, *peer_hello);
    if (features == 0)
        return std::nullopt;
    FileStartTrailer trailer;
    trailer.features = features;
    trailer.transfer_id = next_wire_transfer_id++;
    if (next_wire_transfer_id == 0)
        next_wire_transfer_id = 1;
    return trailer;
}

bool Quillmoor::reject_incoming(RejectReason reason)
{
    if (!incoming_extensions.uses(FEATURE_RECEIVER_CANCEL))
        return false;
    try {
        if (current_peer_socket)
            current_peer_socket->send_data(
                encode_file_reject({incoming_extensions.wire_id(), quint8(reason)}),
                wire_type(ExtensionPacketType::FILE_REJECT));
        print_line(QStringLiteral("FILE RECEIVE: Sent FILE_REJECT %1 for transfer %2")
                       .arg(quint8(reason))
                       .arg(incoming_extensions.wire_id()));
    } catch (const Failure &) {
        // Without a working link the sender learns of the end when the link goes.
    }
    return true;
}

void Quillmoor::handle_file_digest(const FileDigest &digest)
{
    if (!receiving_file || !incoming_file || !current_transfer_id
        || incoming_link_generation != link_generation) {
        drop_line("FILE_DIGEST", digest.transfer_id, "no file is being received");
        return;
    }
    if (!incoming_extensions.uses(FEATURE_VERIFY)
        || digest.transfer_id != incoming_extensions.wire_id()) {
        drop_line("FILE_DIGEST", digest.transfer_id, "not the verified file being received");
        return;
    }
    if (incoming_extensions.sender_digest) {
        drop_line("FILE_DIGEST", digest.transfer_id, "the digest came already");
        return;
    }
    incoming_extensions.sender_digest = digest.sha256;
}

void Quillmoor::handle_file_verdict(const FileVerdict &verdict)
{
    if (FileTransferManager *worker = sender_for(*this, verdict.transfer_id, FEATURE_VERIFY))
        worker->verdict_received(verdict);
    else
        drop_line("FILE_VERDICT", verdict.transfer_id, "no verified send has that id");
}

void Quillmoor::handle_file_reject(const FileReject &reject)
{
    if (FileTransferManager *worker =
            sender_for(*this, reject.transfer_id, FEATURE_RECEIVER_CANCEL))
        worker->reject_received(reject.reason);
    else
        drop_line("FILE_REJECT", reject.transfer_id, "no send that takes one has that id");
}

void Quillmoor::show_digest(TransferId transfer_id, const QByteArray &sha256)
{
    const QString hex = Sha256::hex(sha256);
    transfer_digests[transfer_id] = sha256;
    set_row_tooltip(*this, transfer_id,
                    QStringLiteral("SHA-256 %1\nVerified: the receiver's digest matches").arg(hex));
    chat_history().append(
        QStringLiteral("<span style='color: green;'>--- SHA-256 %1 ---</span><br>").arg(hex));
}

void Quillmoor::show_digest_mismatch(TransferId transfer_id, const QByteArray &sent,
                                     const QByteArray &received)
{
    const auto shown = [](const QByteArray &digest) {
        return digest.isEmpty() ? QStringLiteral("none") : Sha256::hex(digest);
    };
    set_row_tooltip(*this, transfer_id,
                    QStringLiteral("Sender's SHA-256 %1\nReceiver's SHA-256 %2")
                        .arg(shown(sent), shown(received)));
    chat_history().append(
        QStringLiteral("<span style='color: red;'>--- Checksum mismatch: %1 ---</span><br>")
            .arg(escape_html(row_name(*this, transfer_id))));
}
