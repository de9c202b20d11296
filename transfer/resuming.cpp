/*
 * Lets a receiver go on with a partly received file, and keeps the records that make this
 * possible. An offer sends the recorded offset and a challenge, then two results are awaited in
 * either order: this side's own hash of the partial file and the sender's proof. Whichever comes
 * second settles the matter, by reopening the file at the offset or by starting it anew. The
 * pending offer lives in incoming->resume; once bytes flow, incoming->record takes over and
 * checkpoints refresh it. Offers and refusals meant for a file being sent go to its worker.
 */
#include "connection/session.h"

#include <QFile>
#include <QFileInfo>

#include "app/format.h"
#include "connection/identity.h"
#include "net/diagnostics.h"
#include "net/file_state.h"
#include "net/socket_error.h"
#include "transfer/resume.h"

// Allows one more second for each full 32 MiB of prefix to be read. The division drops the
// remainder: 100 MiB adds 3 seconds, and anything below 32 MiB adds none.
std::chrono::milliseconds resume_ack_timeout(std::chrono::milliseconds ack_timeout, quint64 offset)
{
    return ack_timeout + std::chrono::seconds(offset / (32ull * 1024 * 1024));
}

// A Failure ends here as a log line, so callers carry on as if the packet had gone out and get no
// result to test.
void Session::send_extension(const QByteArray &payload, ExtensionPacketType type, const char *what)
{
    try {
        if (!current_peer_socket)
            throw Failure(QStringLiteral("Not connected"));
        current_peer_socket->post_data(payload, wire_type(type));
        print_line(QStringLiteral("RESUME: Sent %1").arg(QLatin1StringView(what)));
    } catch (const Failure &error) {
        print_line(QStringLiteral("RESUME: Failed to send %1: %2")
                       .arg(QLatin1StringView(what), error.description()));
    }
}

// A failed save is only logged; the transfer itself goes on.
void Session::save_store()
{
    if (const std::optional<QString> error = partial_store.save())
        print_line(
            QStringLiteral("RESUME: Could not save the partial file records: %1").arg(*error));
}

namespace {

// The sending worker of the current link that takes resume answers for this id.
} // namespace

// Wire ids are matched only among workers of the current link, so a worker left from an earlier
// one cannot take the answer. The pointer is borrowed from the transfers entry: use it at once and
// do not keep it. Null when nothing matches.
FileTransferManager *Session::resuming_sender(quint32 wire_id)
{
    for (const auto &[id, transfer] : transfers)
        if (const auto &worker = transfer.sender; worker && worker->link() == current_peer_socket
                                                  && worker->wire_id() == wire_id
                                                  && worker->uses(FEATURE_RESUME))
            return worker.get();
    return nullptr;
}

// The generation is compared as well as the id, because a new link may use the same wire id for
// another file.
bool Session::resume_is_current(quint32 wire_id) const
{
    return incoming && incoming->resume && incoming->resume->wire_id == wire_id
           && incoming->resume->link_generation == link_generation;
}

// Needs incoming to be set. True means the file now waits in CHECKING_PREFIX for the two results;
// on false, incoming is as it was and no offer was sent.
bool Session::offer_resume()
{
    const TransferId transfer_id = incoming->id();
    const QString &filename = incoming->name();
    const quint64 filesize = incoming->size();
    const std::optional<FileStartTrailer> &trailer = incoming->extensions.trailer;
    if (!trailer || !trailer->has(FEATURE_RESUME) || !trailer->has(FEATURE_VERIFY)
        || !own_extensions.contains(EXT_RESUME) || !peer_hello || !peer_hello->speaks(EXT_RESUME)
        || !current_peer_socket)
        return false;
    // Only the peer that started the file may go on with it, and it must have proven its key.
    const QByteArray peer_key = peer_proven_key();
    bool dropped = false;
    std::optional<PartialRecord> record = partial_store.find(
        filename, filesize, trailer->source_tag, peer_key, download_directory, &dropped);
    // The lookup can drop records even when it returns none, so the store is saved before the
    // early return.
    if (dropped)
        save_store();
    if (!record)
        return false;
    print_line(QStringLiteral("RESUME: %1 has %2 bytes of %3 in %4; offering to resume")
                   .arg(escape_controls(filename), QString::number(record->offset),
                        QString::number(filesize), escape_controls(record->path)));
    // The values are positional and must follow the order of the struct's fields. The last one,
    // own_ok, starts empty rather than false: empty means that the hash is still running, false
    // that the prefix did not match.
    incoming->resume = IncomingResume{transfer_id,
                                      trailer->transfer_id,
                                      link_generation,
                                      *record,
                                      threads.shared(new PrefixCheck(record->path, record->offset)),
                                      fresh_nonce(),
                                      false,
                                      false,
                                      std::nullopt};
    incoming->enter(IncomingTransfer::Phase::CHECKING_PREFIX);
    const std::shared_ptr<PrefixCheck> &check = incoming->resume->check;
    const quint32 wire_id = trailer->transfer_id;
    connect(
        check.get(), &PrefixCheck::progress, this,
        [this, transfer_id](quint64 done, quint64 total) {
            show_verifying(transfer_id, done, total);
        },
        Qt::QueuedConnection);
    // Delivery is queued, so the resume may have been cancelled or replaced by then. The test must
    // come first, as resume_check_done uses incoming->resume without looking.
    connect(
        check.get(), &PrefixCheck::checked, this,
        [this, wire_id] {
            if (resume_is_current(wire_id))
                resume_check_done();
        },
        Qt::QueuedConnection);
    show_verifying(transfer_id, 0, record->offset);
    // Sent before the local hash starts, so that the sender can work on its proof while this side
    // reads its own prefix.
    send_extension(encode_resume_offer({wire_id, record->offset, incoming->resume->challenge}),
                   ExtensionPacketType::RESUME_OFFER, "RESUME_OFFER");
    check->start();
    return true;
}

// Fills in own_ok, the local half of the decision. If the sender has not accepted yet,
// handle_resume_accept settles later.
void Session::resume_check_done()
{
    IncomingResume &resume = *incoming->resume;
    const PrefixHash &result = resume.check->result();
    // A read that failed or stopped early counts as a mismatch, just like a different digest.
    resume.own_ok =
        result.read.status == PrefixRead::DONE && result.digest == resume.record.prefix_sha256;
    print_line(QStringLiteral("RESUME: Own prefix of %1 bytes %2")
                   .arg(QString::number(resume.record.offset),
                        *resume.own_ok ? QStringLiteral("matches its record")
                                       : QStringLiteral("no longer matches its record")));
    if (resume.accepted)
        settle_resume();
}

// Call only when own_ok holds a value and the accept has arrived. It resumes if both halves are
// good and the file can be reopened; any other outcome drops the record, sends a refusal and
// starts the file over.
void Session::settle_resume()
{
    // Taken out of incoming first, so a further answer to this offer finds nothing pending, while
    // the local copy keeps the record and the check usable below.
    IncomingResume resume = std::move(*incoming->resume);
    incoming->resume.reset();
    const PartialRecord &record = resume.record;
    if (*resume.own_ok && resume.proof_ok) {
        const QFileInfo entry(record.path);
        // The recorded identity and offset go along with the name, since a name alone does not
        // show that this is still the file that was hashed.
        ReopenedFile reopened =
            reopen_for_append(download_directory, entry.fileName(), record.identity, record.offset);
        auto file = std::make_unique<QFile>(record.path);
        // With AutoCloseHandle the QFile closes the descriptor once open succeeds, so reopened.fd
        // must then let go of it or it would be closed twice. If open fails, reopened.fd still
        // owns it.
        if (reopened.fd
            && file->open(reopened.fd.get(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                          QFileDevice::AutoCloseHandle)) {
            (void)reopened.fd.release();
            incoming->file = std::move(file);
            incoming->path = record.path;
            incoming->identity = record.identity;
            // The byte count and the hash must stand at the same place. The hash taken over has
            // already consumed the prefix, so feeding it the remaining bytes gives the digest of
            // the whole file.
            incoming->bytes_received = record.offset;
            incoming->extensions.hash = resume.check->take_hash();
            incoming->record = record;
            // Marks only the copy in incoming; the store gets it with the next checkpoint.
            incoming->record->writing = true;
            incoming->next_checkpoint = record.offset + CHECKPOINT_BYTES;
            incoming->enter(IncomingTransfer::Phase::RECEIVING);
            print_line(QStringLiteral("RESUME: Resuming %1 at %2 bytes")
                           .arg(escape_controls(record.path), QString::number(record.offset)));
            update_transfer_progress(
                resume.transfer_id, record.offset, incoming->size(),
                QStringLiteral("Resuming at %1...").arg(format_file_size(record.offset)));
            // Comes last, because file, hash and byte count must be in place before the sender
            // goes on with data.
            send_file_ack();
            return;
        }
        print_line(QStringLiteral("RESUME: Could not reopen %1: %2")
                       .arg(escape_controls(record.path),
                            reopened.error.isEmpty() ? file->errorString() : reopened.error));
    }
    // The partial file stays as it is; the file starts over under a new name.
    partial_store.remove(record.path);
    save_store();
    // PREFIX_DIFFERS is used only when this side's prefix is good and the proof is not. A failed
    // own check goes out as PARTIAL_CHANGED, and so does a failed reopen after two good results.
    if (*resume.own_ok && !resume.proof_ok)
        send_extension(encode_resume_refuse({resume.wire_id, quint8(RefuseReason::PREFIX_DIFFERS)}),
                       ExtensionPacketType::RESUME_REFUSE, "RESUME_REFUSE 1");
    else
        send_extension(
            encode_resume_refuse({resume.wire_id, quint8(RefuseReason::PARTIAL_CHANGED)}),
            ExtensionPacketType::RESUME_REFUSE, "RESUME_REFUSE 3");
    open_incoming_file();
}

// Leaves the phase alone, so the caller must choose what follows. A checked report still in the
// queue finds no resume and does nothing.
void Session::stop_resume_check()
{
    if (!incoming || !incoming->resume)
        return;
    incoming->resume->check->cancel();
    incoming->resume.reset();
}

// Ends the incoming file but leaves its stored record, so a later start of the same file can be
// offered a resume again.
void Session::abandon_resume()
{
    if (!incoming || !incoming->resume)
        return;
    stop_resume_check();
    incoming->enter(IncomingTransfer::Phase::ENDED);
}

// False means that this transfer has no pending resume and nothing was done.
bool Session::cancel_resume_check(TransferId transfer_id)
{
    if (!incoming || !incoming->resume || incoming->resume->transfer_id != transfer_id)
        return false;
    // The refusal has to be built before abandon_resume clears the wire id. After a change of link
    // it is not sent, since the offer was not made on the new one.
    if (incoming->resume->link_generation == link_generation)
        send_extension(
            encode_resume_refuse({incoming->resume->wire_id, quint8(RefuseReason::CANCELLED)}),
            ExtensionPacketType::RESUME_REFUSE, "RESUME_REFUSE 4");
    abandon_resume();
    return true;
}

// Brings the stored record up to the bytes received so far. If the sync fails or the file's
// identity differs, the record stays at its earlier checkpoint. After a successful last checkpoint
// incoming->record is empty, so further calls return at once.
void Session::checkpoint_partial(bool last)
{
    if (!incoming || !incoming->record || !incoming->file || !incoming->file->isOpen()
        || !incoming->extensions.hash || incoming->bytes_received == 0)
        return;
    if (const std::optional<QString> error = sync_data(incoming->file->handle())) {
        // Unsynced bytes must not be recorded as there.
        print_line(QStringLiteral("RESUME: Checkpoint failed: %1").arg(*error));
        return;
    }
    // Asked of the open descriptor, not the path, so the state belongs to the file being written
    // even if the path now names another.
    const std::optional<FileState> state = state_of_descriptor(incoming->file->handle());
    if (!state || state->identity != incoming->record->identity)
        return;
    // Offset and digest must cover the same bytes: a later offer hashes exactly this many and
    // compares the result with this digest.
    incoming->record->offset = incoming->bytes_received;
    incoming->record->prefix_sha256 = incoming->extensions.hash->digest_so_far();
    incoming->record->file_size = state->size;
    incoming->record->mtime_ns = state->mtime_ns;
    incoming->record->writing = !last;
    partial_store.put(*incoming->record);
    save_store();
    print_line(QStringLiteral("RESUME: Checkpoint of %1 at %2 bytes")
                   .arg(escape_controls(incoming->record->name),
                        QString::number(incoming->bytes_received)));
    incoming->next_checkpoint = incoming->bytes_received + CHECKPOINT_BYTES;
    if (last)
        incoming->record.reset();
}

// The record leaves both the store and incoming; if it stayed in incoming, the next checkpoint
// would put it back.
void Session::forget_partial()
{
    if (!incoming || !incoming->record)
        return;
    if (partial_store.remove(incoming->record->path))
        save_store();
    incoming->record.reset();
}

void Session::handle_resume_offer(const QByteArray &payload)
{
    // FILE_ACK's rule: the most recently started sending worker of this link.
    if (!transfer_manager || transfer_manager->link() != current_peer_socket
        || !transfer_manager->uses(FEATURE_RESUME)) {
        print_line(QStringLiteral("⚠ RESUME_OFFER dropped: no send takes one"));
        return;
    }
    transfer_manager->offer_received(payload);
}

// Each rejected accept is only logged and leaves the pending resume unchanged. A good one settles
// at once if the own hash is done, otherwise resume_check_done does it.
void Session::handle_resume_accept(const QByteArray &payload)
{
    if (!incoming || !incoming->resume || incoming->resume->link_generation != link_generation) {
        print_line(QStringLiteral("⚠ RESUME_ACCEPT dropped: no resume was offered"));
        return;
    }
    auto decoded = decode_resume_accept(payload, incoming->resume->record.offset);
    if (auto *error = std::get_if<ExtensionError>(&decoded)) {
        print_line(QStringLiteral("⚠ RESUME_ACCEPT dropped: %1").arg(describe(*error)));
        return;
    }
    const ResumeAccept accept = std::get<ResumeAccept>(decoded);
    // A second accept is dropped too, so it cannot replace the proof result of the first.
    if (accept.transfer_id != incoming->resume->wire_id || incoming->resume->accepted) {
        print_line(QStringLiteral("⚠ RESUME_ACCEPT for transfer %1 dropped: not the offer made")
                       .arg(accept.transfer_id));
        return;
    }
    incoming->resume->accepted = true;
    // Keyed with this offer's challenge: a digest given out earlier cannot stand in for it.
    incoming->resume->proof_ok =
        accept.proof
        == resume_proof(incoming->resume->challenge, accept.transfer_id, accept.offset,
                        incoming->resume->record.prefix_sha256);
    print_line(QStringLiteral("RESUME: Sender accepts the resume at %1 bytes")
                   .arg(QString::number(accept.offset)));
    // A wrong proof is not refused here, because the reason to send also depends on the own check.
    if (!incoming->resume->proof_ok)
        print_line(QStringLiteral("RESUME: The sender's proof is of another prefix"));
    // Tests whether the own result is there, not whether it is good; a false one settles as well,
    // with a refusal.
    if (incoming->resume->own_ok)
        settle_resume();
}

// A refusal can concern either direction. The file being received is tried first, then the sending
// workers.
void Session::handle_resume_refuse(const QByteArray &payload)
{
    auto decoded = decode_resume_refuse(payload);
    if (auto *error = std::get_if<ExtensionError>(&decoded)) {
        print_line(QStringLiteral("⚠ RESUME_REFUSE dropped: %1").arg(describe(*error)));
        return;
    }
    const ResumeRefuse refuse = std::get<ResumeRefuse>(decoded);
    if (resume_is_current(refuse.transfer_id) && !incoming->resume->accepted) {
        // The sender's answer to this side's offer.
        const IncomingResume resume = *incoming->resume;
        // This clears incoming->resume, so the transfer id and path used below come from the copy.
        stop_resume_check();
        print_line(
            QStringLiteral("RESUME: Sender refuses the resume (reason %1)").arg(refuse.reason));
        if (refuse.reason == quint8(RefuseReason::CANCELLED)) {
            incoming->enter(IncomingTransfer::Phase::ENDED);
            complete_transfer(resume.transfer_id, false, QStringLiteral("Cancelled by sender"));
            emit notice(NoticeTone::WARNING, QStringLiteral("Transfer cancelled by peer"));
            return;
        }
        // Its prefix differs: the partial file is of another version and is left alone.
        if (refuse.reason == quint8(RefuseReason::PREFIX_DIFFERS)
            && partial_store.remove(resume.record.path))
            save_store();
        // Reached for each reason except CANCELLED; only PREFIX_DIFFERS also removes the record.
        open_incoming_file();
        return;
    }
    if (FileTransferManager *worker = resuming_sender(refuse.transfer_id)) {
        worker->resume_refused(refuse.reason);
        return;
    }
    print_line(QStringLiteral("⚠ RESUME_REFUSE for transfer %1 dropped: no resume has that id")
                   .arg(refuse.transfer_id));
}
