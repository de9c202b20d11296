/*
 * Handles the session's side of verified transfers: which features a send may use, the packets
 * that carry digests, verdicts, rejects and progress, and the read-back of a received file from
 * the disk. Packets about a send are routed by sender_for() to the worker that owns the wire id,
 * and those that match nothing are logged and dropped. A read-back starts in
 * start_written_check(), lives in the transfer's `read_back` and ends in either
 * written_check_done() or cancel_written_check(); whichever takes the entry out first decides the
 * outcome. Before a read-back sends anything, it compares link generations, so that an answer
 * never goes to a later link.
 */
#include "connection/session.h"

#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "transfer/file_transfer_manager.h"

namespace {

// The sending worker of the current link that gave its FILE_START this id and `feature`.
} // namespace

// Wire ids are numbered apart from the row ids that key the map, hence the search. Comparing the
// link as well keeps a worker of an earlier connection from getting a packet of this one. The
// pointer stays owned by the transfer, and complete_transfer() may release it.
FileTransferManager *Session::sender_for(quint32 wire_id, TransferFeature feature)
{
    for (const auto &[id, transfer] : transfers)
        if (const auto &worker = transfer.sender; worker && worker->link() == current_peer_socket
                                                  && worker->wire_id() == wire_id
                                                  && worker->uses(feature))
            return worker.get();
    return nullptr;
}

namespace {

void drop_line(const char *packet, quint32 wire_id, const char *why)
{
    // One arg() call with three texts fills the places in a single pass, so a percent sign within
    // a text is not taken for a place.
    print_line(
        QStringLiteral("⚠ %1 for transfer %2 dropped: %3")
            .arg(QLatin1StringView(packet), QString::number(wire_id), QLatin1StringView(why)));
}

} // namespace

quint32 shared_features(const QByteArrayList &own, const Hello &peer)
{
    quint32 features = 0;
    // An extension counts only if it is in our list and the peer speaks it too. The VERIFY bit has
    // to be settled first, as two later tests read it: a peer that speaks RESUME but not VERIFY
    // gets neither RESUME nor VERIFY_PROGRESS.
    const auto both = [&](QByteArrayView name) { return own.contains(name) && peer.speaks(name); };
    if (both(EXT_VERIFY))
        features |= FEATURE_VERIFY;
    if (both(EXT_RECEIVER_CANCEL))
        features |= FEATURE_RECEIVER_CANCEL;
    // Resume needs the digests of verified transfers.
    if ((features & FEATURE_VERIFY) && both(EXT_RESUME))
        features |= FEATURE_RESUME;
    if ((features & FEATURE_VERIFY) && both(EXT_VERIFY_PROGRESS))
        features |= FEATURE_VERIFY_PROGRESS;
    return features;
}

std::optional<FileStartTrailer> Session::trailer_for_send()
{
    if (!peer_hello)
        return std::nullopt;
    // Without a HELLO or a shared feature there is no trailer, the file goes as a base transfer
    // and no wire id is used up.
    const quint32 features = shared_features(own_extensions, *peer_hello);
    if (features == 0)
        return std::nullopt;
    FileStartTrailer trailer;
    trailer.features = features;
    trailer.transfer_id = next_wire_transfer_id++;
    // Zero is skipped when the counter wraps, because IncomingExtensions::wire_id() returns 0 for
    // a file without a trailer. After 4294967295 the next id is therefore 1.
    if (next_wire_transfer_id == 0)
        next_wire_transfer_id = 1;
    return trailer;
}

// False means that the transfer has not agreed on FILE_REJECT and nothing was sent, so the caller
// has to end it in another way. True says only that this packet is the right one for it: a missing
// or failing link gives true as well.
bool Session::reject_incoming(RejectReason reason)
{
    if (!incoming || !incoming->extensions.uses(FEATURE_RECEIVER_CANCEL))
        return false;
    try {
        if (current_peer_socket)
            current_peer_socket->post_data(
                encode_file_reject({incoming->extensions.wire_id(), quint8(reason)}),
                wire_type(ExtensionPacketType::FILE_REJECT));
        print_line(QStringLiteral("FILE RECEIVE: Sent FILE_REJECT %1 for transfer %2")
                       .arg(quint8(reason))
                       .arg(incoming->extensions.wire_id()));
    } catch (const Failure &) {
        // Without a working link the sender learns of the end when the link goes.
    }
    return true;
}

void Session::handle_file_digest(const FileDigest &digest)
{
    // The generation test turns away a digest when the file still listed as incoming began on an
    // earlier link.
    if (!incoming || !incoming->receiving() || !incoming->file
        || incoming->link_generation() != link_generation) {
        drop_line("FILE_DIGEST", digest.transfer_id, "no file is being received");
        return;
    }
    if (!incoming->extensions.uses(FEATURE_VERIFY)
        || digest.transfer_id != incoming->extensions.wire_id()) {
        drop_line("FILE_DIGEST", digest.transfer_id, "not the verified file being received");
        return;
    }
    // The first digest stands; a second one cannot replace what the file will be compared with.
    if (incoming->extensions.sender_digest) {
        drop_line("FILE_DIGEST", digest.transfer_id, "the digest came already");
        return;
    }
    // Only stored here, with no comparison yet.
    incoming->extensions.sender_digest = digest.sha256;
}

void Session::handle_file_verdict(const FileVerdict &verdict)
{
    if (FileTransferManager *worker = sender_for(verdict.transfer_id, FEATURE_VERIFY))
        worker->verdict_received(verdict);
    else
        drop_line("FILE_VERDICT", verdict.transfer_id, "no verified send has that id");
}

void Session::handle_file_reject(const FileReject &reject)
{
    if (FileTransferManager *worker = sender_for(reject.transfer_id, FEATURE_RECEIVER_CANCEL))
        worker->reject_received(reject.reason);
    else
        drop_line("FILE_REJECT", reject.transfer_id, "no send that takes one has that id");
}

void Session::show_digest(TransferId transfer_id, const QByteArray &sha256)
{
    const QString hex = Sha256::hex(sha256);
    // The digest is kept only for a listed transfer, but the tooltip and the notice go out either
    // way.
    if (const auto found = transfers.find(transfer_id); found != transfers.end())
        found->second.digest = sha256;
    emit transfer_tooltip(
        transfer_id,
        QStringLiteral("SHA-256 %1\nVerified: the receiver's digest matches").arg(hex));
    emit notice(NoticeTone::SUCCESS, QStringLiteral("SHA-256 ") + hex);
}

void Session::show_digest_mismatch(TransferId transfer_id, const QByteArray &sent,
                                   const QByteArray &received)
{
    const auto shown = [](const QByteArray &digest) {
        // An empty digest means that there is none to show.
        return digest.isEmpty() ? QStringLiteral("none") : Sha256::hex(digest);
    };
    emit transfer_tooltip(transfer_id, QStringLiteral("Sender's SHA-256 %1\nReceiver's SHA-256 %2")
                                           .arg(shown(sent), shown(received)));
    emit notice(NoticeTone::WARNING,
                QStringLiteral("Checksum mismatch: ") + transfer_name(transfer_id));
}

void Session::handle_verify_progress(const VerifyProgress &progress)
{
    if (FileTransferManager *worker = sender_for(progress.transfer_id, FEATURE_VERIFY_PROGRESS))
        worker->verify_progress_received(progress);
    else
        drop_line("VERIFY_PROGRESS", progress.transfer_id, "no send that takes one has that id");
}

// The caller must make sure that `incoming` and its trailer are set, as both are read without a
// test, and that the transfer is listed, since at() throws otherwise.
void Session::start_written_check(TransferId transfer_id, const QString &name,
                                  const QByteArray &sender_digest)
{
    WrittenFileCheck entry;
    entry.transfer_id = transfer_id;
    entry.wire_id = incoming->extensions.wire_id();
    entry.features = incoming->extensions.trailer->features;
    entry.link_generation = incoming->link_generation();
    entry.name = name;
    entry.path = incoming->path;
    entry.length = incoming->bytes_received;
    entry.sender_digest = sender_digest;
    entry.check = threads.shared(make_written_check(entry.path, entry.length).release());
    // The pointer and the length are taken now because `entry` is moved from two lines further
    // down.
    PrefixCheck *check = entry.check.get();
    const quint64 length = entry.length;
    // The entry has to be in place before the check starts: both handlers below look it up and do
    // nothing if it is missing.
    transfers.at(transfer_id).read_back = std::move(entry);
    // Queued, so the handler runs in this object's thread, possibly after the check was cancelled
    // or done. That is why it captures the id and looks the entry up again instead of keeping a
    // pointer to it.
    connect(
        check, &PrefixCheck::progress, this,
        [this, transfer_id](quint64 done, quint64 total) {
            const WrittenFileCheck *running = read_back_of(transfer_id);
            if (!running)
                return;
            show_verifying(transfer_id, done, total);
            const WrittenFileCheck &entry = *running;
            // Each report restarts the sender's wait for the verdict, however long the disk takes.
            if (entry.uses(FEATURE_VERIFY_PROGRESS) && entry.link_generation == link_generation
                && current_peer_socket) {
                try {
                    current_peer_socket->post_data(
                        encode_verify_progress({entry.wire_id, done, total}),
                        wire_type(ExtensionPacketType::VERIFY_PROGRESS));
                } catch (const Failure &) {
                    // Without a working link the sender stops waiting by itself.
                }
            }
        },
        Qt::QueuedConnection);
    connect(
        check, &PrefixCheck::checked, this,
        [this, transfer_id] { written_check_done(transfer_id); }, Qt::QueuedConnection);
    // The row shows the verifying state from zero before the first report, and start() comes last
    // so that no signal is emitted before it is connected.
    show_verifying(transfer_id, 0, length);
    check->start();
}

void Session::written_check_done(TransferId transfer_id)
{
    if (!read_back_of(transfer_id))
        return; // cancelled
    // Taking the entry out first means that a cancel from a slot further down finds nothing to
    // stop. The local copy also keeps the check alive, which `result` refers into.
    WrittenFileCheck entry = *std::exchange(transfers.at(transfer_id).read_back, std::nullopt);
    const PrefixHash &result = entry.check->result();
    // The link it came on may be gone: the file is whole either way, and the row says what the
    // disk holds; only the verdict has no one left to go to.
    const bool linked = entry.link_generation == link_generation && current_peer_socket;
    const auto verdict_to_sender = [&](Verdict code, const QByteArray &digest) {
        if (linked)
            send_verdict(entry.wire_id, code, digest);
        else
            print_line(QStringLiteral("FILE RECEIVE: No verdict sent for %1: its link is gone")
                           .arg(escape_controls(entry.name)));
    };
    if (result.read.status == PrefixRead::CANCELLED) {
        // Only a closing window stops a read that is still listed; it says nothing more.
        print_line(QStringLiteral("FILE RECEIVE: Read-back of %1 stopped")
                       .arg(escape_controls(entry.name)));
        return;
    }
    if (result.read.status == PrefixRead::FAILED) {
        const QString error = result.read.error;
        print_line(QStringLiteral("FILE RECEIVE: Could not read %1 back: %2")
                       .arg(escape_controls(entry.path), error));
        // The empty digest goes with a verdict that claims nothing about the content, as the file
        // could not be read.
        verdict_to_sender(Verdict::NOT_KEPT, {});
        complete_transfer(transfer_id, false, error);
        return;
    }
    // A file cut short on disk hashes what is left; one that grew holds bytes nobody sent.
    QByteArray digest = result.read.status == PrefixRead::DONE
                            ? result.digest
                            : entry.check->take_hash().digest_so_far();
    bool same = result.read.status == PrefixRead::DONE && digest == entry.sender_digest;
    try {
        // A matching digest is not enough: if 1000 bytes were received and the file now has 1200,
        // the verdict is MISMATCH. A size that cannot be read counts as a mismatch too.
        same = same && file_size_of(entry.path) == entry.length;
    } catch (const Failure &) {
        same = false;
    }
    const Verdict verdict = same ? Verdict::MATCH : Verdict::MISMATCH;
    print_line(QStringLiteral("FILE RECEIVE: SHA-256 %1 read back from the disk, sender's %2: "
                              "verdict %3")
                   .arg(Sha256::hex(digest), Sha256::hex(entry.sender_digest),
                        QString::number(quint8(verdict))));
    // The verdict leaves before the row is completed, and a mismatch is reported to the sender
    // just like a match.
    verdict_to_sender(verdict, digest);
    if (!same) {
        complete_transfer(transfer_id, false, QStringLiteral("Checksum mismatch"));
        show_digest_mismatch(transfer_id, entry.sender_digest, digest);
        return;
    }
    complete_transfer(transfer_id, true);
    emit notice(NoticeTone::SUCCESS, QStringLiteral("Received: ") + entry.name);
    show_digest(transfer_id, digest);
    // show_digest() has just set a tooltip for the same row, so this one must follow it to be the
    // text that stays.
    emit transfer_tooltip(
        transfer_id, QStringLiteral("SHA-256 %1\nVerified: the receiver's digest matches, read "
                                    "back from its disk")
                         .arg(Sha256::hex(digest)));
}

// False means that no read-back was listed and nothing was done. True means that it was stopped,
// even if the peer could not be told. The row is not completed here; that is left to the caller.
bool Session::cancel_written_check(TransferId transfer_id)
{
    if (!read_back_of(transfer_id))
        return false;
    // With the entry gone, a `checked` signal already in the queue finds nothing in
    // written_check_done(), so no verdict follows the cancel.
    const WrittenFileCheck entry =
        *std::exchange(transfers.at(transfer_id).read_back, std::nullopt);
    entry.check->cancel();
    print_line(
        QStringLiteral("FILE RECEIVE: Read-back of %1 cancelled").arg(escape_controls(entry.name)));
    if (entry.link_generation != link_generation || !current_peer_socket)
        return true;
    // As a cancel while the chunks came: a sender that takes FILE_REJECT stops its wait on it.
    try {
        // FILE_REJECT names the transfer by its wire id, while FILE_CANCEL goes out empty and
        // names none.
        if (entry.uses(FEATURE_RECEIVER_CANCEL))
            current_peer_socket->post_data(
                encode_file_reject({entry.wire_id, quint8(RejectReason::CANCELLED)}),
                wire_type(ExtensionPacketType::FILE_REJECT));
        else
            current_peer_socket->post_data({}, DataPacketType::FILE_CANCEL);
    } catch (const Failure &) {
        // Without a working link the peer learns of the end when the link goes.
    }
    return true;
}
