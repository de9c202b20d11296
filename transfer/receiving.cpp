#include "connection/session.h"

#include <cerrno>

#include <QDir>

#include "app/format.h"
#include "net/diagnostics.h"
#include "net/file_identity.h"
#include "net/file_system.h"
#include "net/socket_error.h"
#include "transfer/file_names.h"

namespace {

constexpr std::size_t MAX_NAME_COUNTERS = 4096;

// Appends all of `data`. The file is unbuffered, so a full disk fails here, at this chunk.
// QFile reports a short write without a reason; writing the rest gets the system's.
std::optional<QString> write_all(QFile &file, QByteArrayView data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const qint64 written = file.write(data.data() + done, data.size() - done);
        if (written <= 0)
            return file.errorString();
        done += qsizetype(written);
    }
    return std::nullopt;
}

// Ends the receive state without completing any row: later chunks and FILE_END are dropped.
} // namespace

void Session::end_receive()
{
    if (!incoming)
        return;
    // What came so far stays resumable.
    checkpoint_partial(true);
    incoming->enter(IncomingTransfer::Phase::ENDED);
    if (auto error = incoming->close_file(false))
        print_line(QStringLiteral("FILE RECEIVE: Error closing file: %1").arg(*error));
}

namespace {

// A failure that ends the transfer being received: the row shows it, and the receive state goes
// idle so that nothing that follows can reach the file or overwrite the row.
} // namespace

void Session::fail_receive(const QString &message)
{
    if (!incoming)
        return;
    // A sender that takes a rejection stops now instead of sending the rest for nothing.
    if (incoming->receiving())
        reject_incoming(RejectReason::WRITE_FAILED);
    complete_transfer(incoming->id(), false, message);
    end_receive();
}

namespace {

// True if the file being received started on the current link. A sender never carries a file
// over to a new link, so a file packet on any other link is a stranger's and must not reach it.
} // namespace

bool Session::on_receiving_link(const char *packet) const
{
    if (incoming->link_generation() == link_generation)
        return true;
    print_line(QStringLiteral("FILE RECEIVE: %1 dropped: %2 was started on an earlier link")
                   .arg(QLatin1StringView(packet), escape_controls(incoming->name())));
    return false;
}

namespace {

// Where the search for a free numbered name may go on once the first hundred are taken: after
// the last one made this session under the same name, unless that one is gone. A long run of
// one name then costs about a hundred tests per file, not one per file already there.
} // namespace

quint64 Session::first_free_counter(const QString &name)
{
    const QString key = QDir(download_directory).filePath(name);
    const auto found = next_name_counters.find(key);
    if (found == next_name_counters.end())
        return 1;
    const quint64 next = found->second;
    if (!entry_exists(QDir(download_directory).filePath(numbered_file_name(name, next - 1)))) {
        next_name_counters.erase(found);
        return 1;
    }
    return next;
}

namespace {

// What a FILE_START does to the transfer before it: an announced file that got neither a chunk
// nor its FILE_END counts against the link it came on, and its empty file, still ours, goes.
// False once the link has had too many; the link is then ended.
} // namespace

bool Session::settle_previous_transfer()
{
    const bool empty = incoming && !incoming->data_seen;
    // An accepted offer that the sender left for a new one will never get its bytes.
    if (empty && incoming->awaiting_start)
        start_not_seen(incoming->id(), true);
    if (empty && incoming->identity && remove_if_empty(incoming->path, *incoming->identity))
        end_receive();
    if (incoming)
        incoming->identity.reset();
    if (empty)
        keep_idle_row(incoming->id());
    if (!incoming || incoming->link_generation() != link_generation)
        empty_transfers_on_link = 0;
    else if (empty)
        ++empty_transfers_on_link;
    if (empty_transfers_on_link < MAX_EMPTY_TRANSFERS)
        return true;

    const QString error =
        QStringLiteral("Peer announced %1 files without sending any").arg(empty_transfers_on_link);
    print_line(QStringLiteral("✗ Listener error: %1").arg(error));
    end_receive();
    handle_connection_lost(QStringLiteral("Listener error: ") + error);
    // What this link's listener has queued already is dropped like an earlier link's.
    ++link_generation;
    return false;
}

namespace {

// Keeps a row that never got a byte among the idle ones; past their bound, the oldest goes.
} // namespace

void Session::keep_idle_row(TransferId transfer_id)
{
    // A FILE_START that ended its link settles the same transfer again on the next one.
    if (!idle_rows.empty() && idle_rows.back() == transfer_id)
        return;
    idle_rows.push_back(transfer_id);
    if (idle_rows.size() <= std::size_t(MAX_IDLE_ROWS))
        return;
    const TransferId oldest = idle_rows.front();
    idle_rows.pop_front();
    if (!transfers.erase(oldest))
        return;
    emit transfer_removed(oldest);
}

namespace {

// The trailer of a FILE_START, read only from a peer that announced extensions; a malformed
// one makes a base transfer.
} // namespace

std::optional<FileStartTrailer> Session::trailer_of(const QByteArray &payload) const
{
    if (!peer_hello || payload.isEmpty())
        return std::nullopt;
    auto decoded = decode_file_start_trailer(payload);
    if (auto *error = std::get_if<ExtensionError>(&decoded)) {
        print_line(QStringLiteral("⚠ FILE_START trailer ignored: %1").arg(describe(*error)));
        return std::nullopt;
    }
    return std::get<std::optional<FileStartTrailer>>(std::move(decoded));
}

namespace {

// Tells a verifying sender what came of its file; a lost link tells it by itself.
} // namespace

void Session::send_verdict(quint32 wire_id, Verdict code, const QByteArray &digest)
{
    try {
        if (current_peer_socket)
            current_peer_socket->post_data(
                encode_file_verdict({wire_id, quint8(code),
                                     digest.isEmpty() ? QByteArray(SHA256_SIZE, '\0') : digest}),
                wire_type(ExtensionPacketType::FILE_VERDICT));
    } catch (const Failure &error) {
        print_line(QStringLiteral("FILE RECEIVE: Failed to send the verdict: %1")
                       .arg(error.description()));
    }
}

namespace {

// A verified file that cannot be kept: the sender hears so instead of waiting for a verdict.
} // namespace

void Session::fail_kept(const QString &message)
{
    if (incoming->extensions.uses(FEATURE_VERIFY))
        send_verdict(incoming->extensions.wire_id(), Verdict::NOT_KEPT, {});
    complete_transfer(incoming->id(), false, message);
}

void Session::handle_file_start(const QString &filename, quint64 filesize,
                                const QByteArray &payload)
{
    // The earlier file's last checkpoint, before its state gives way to this one's.
    checkpoint_partial(true);
    if (incoming)
        incoming->record.reset();
    if (!settle_previous_transfer())
        return;
    // A sender that starts again gave up on the resume it was offered.
    abandon_resume();
    std::optional<FileStartTrailer> trailer = trailer_of(payload);
    print_line(
        QStringLiteral("FILE RECEIVE: Starting %1, %2 bytes (%3)")
            .arg(escape_controls(filename), QString::number(filesize), format_file_size(filesize)));
    const TransferId transfer_id = next_transfer_id++;
    add_transfer(transfer_id, TransferDirection::RECEIVE, filename, filesize);
    withdraw_offer(QStringLiteral("Replaced by a newer offer"));
    // The earlier file ends here whatever comes of this one: the id and the counter already
    // belong to the new row, so no later chunk may go into the earlier file.
    end_receive();
    incoming = std::make_unique<IncomingTransfer>(transfer_id, filename, filesize, link_generation);
    incoming->extensions.trailer = std::move(trailer);
    if (incoming->extensions.uses(FEATURE_VERIFY))
        incoming->extensions.hash.emplace();
    if (hold_offer())
        return;
    take_offered_file();
}

void Session::take_offered_file()
{
    if (offer_resume())
        return;
    open_incoming_file();
}

void Session::open_incoming_file()
{
    const TransferId transfer_id = incoming->id();
    const QString &filename = incoming->name();
    QString error;
    std::optional<FileIdentity> identity;
    QString path;
    std::unique_ptr<QFile> file;
    if (const std::optional<QString> name = reduce_to_file_name(filename); !name) {
        error = QStringLiteral("Invalid file name");
    } else {
        CreatedFile created =
            make_received_file(download_directory, *name, first_free_counter(*name));
        if (!created.fd) {
            error = created.error;
        } else {
            identity = identity_of_descriptor(created.fd.get());
            const int identity_error = errno;
            path = created.path;
            if (created.counter > 0) {
                // Only a hint: forgetting it costs time, never a wrong name.
                if (next_name_counters.size() >= MAX_NAME_COUNTERS)
                    next_name_counters.clear();
                next_name_counters[QDir(download_directory).filePath(*name)] = created.counter + 1;
            }
            file = std::make_unique<QFile>(created.path);
            // The file closes the descriptor once it has taken it; until then `created` does.
            if (!identity) {
                error = system_error_text(identity_error);
                file.reset();
            } else if (file->open(created.fd.get(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                                  QFileDevice::AutoCloseHandle)) {
                (void)created.fd.release();
            } else {
                error = file->errorString();
                file.reset();
            }
        }
    }

    if (!error.isEmpty()) {
        print_line(QStringLiteral("FILE RECEIVE: Error opening file: %1").arg(error));
        // A base sender waits out its acknowledgement; one that takes a rejection need not.
        reject_incoming(RejectReason::WRITE_FAILED);
        complete_transfer(transfer_id, false, error);
        incoming->enter(IncomingTransfer::Phase::ENDED);
        return;
    }
    incoming->file = std::move(file);
    incoming->path = path;
    emit receiving_into(transfer_id, path, filename);
    incoming->identity = identity;
    incoming->enter(IncomingTransfer::Phase::RECEIVING);
    // A file that a resume may go on with later gets checkpoints, bound to the key its sender
    // proved on this link; a sender that proved none could never resume it.
    const QByteArray peer_key = peer_proven_key();
    const IncomingExtensions &extensions = incoming->extensions;
    if (extensions.uses(FEATURE_RESUME) && extensions.hash && QDir::isAbsolutePath(path)
        && !peer_key.isEmpty()) {
        PartialRecord &record = incoming->record.emplace();
        record.name = filename;
        record.size = incoming->size();
        record.source_tag = extensions.trailer->source_tag;
        record.path = QDir::cleanPath(path);
        record.identity = *identity;
        record.peer_key = peer_key;
    }
    incoming->next_checkpoint = CHECKPOINT_BYTES;
    send_file_ack();
}

void Session::send_file_ack()
{
    try {
        if (!current_peer_socket)
            throw Failure(QStringLiteral("Not connected"));
        current_peer_socket->post_data({}, DataPacketType::FILE_ACK);
        print_line(QStringLiteral("FILE RECEIVE: Sent ACK to peer"));
    } catch (const Failure &ack_error) {
        print_line(
            QStringLiteral("FILE RECEIVE: Failed to send ACK: %1").arg(ack_error.description()));
        fail_receive(QStringLiteral("Failed to send acknowledgment"));
    }
}

void Session::handle_file_chunk(const QByteArray &chunk)
{
    if (!incoming || !incoming->receiving() || !incoming->file || !on_receiving_link("FILE_CHUNK"))
        return;
    IncomingTransfer &in = *incoming;
    // Even a chunk that cannot be written shows a real sender: its file is kept and not counted.
    in.data_seen = true;
    if (auto error = write_all(*in.file, chunk)) {
        fail_receive(*error);
        return;
    }
    // Only advice to the kernel: a write error it would find comes back at the sync.
    (void)in.write_behind.written(in.file->handle(), qint64(in.bytes_received),
                                  qint64(in.bytes_received + quint64(chunk.size())));
    if (in.extensions.hash)
        in.extensions.hash->update(chunk);
    in.bytes_received += quint64(chunk.size());
    if (in.record && in.bytes_received >= in.next_checkpoint)
        checkpoint_partial(false);
    update_transfer_progress(
        in.id(), in.bytes_received, in.size(),
        QStringLiteral("Receiving... %1 / %2")
            .arg(format_file_size(in.bytes_received), format_file_size(in.size())));
}

void Session::handle_file_end()
{
    if (!incoming || !incoming->receiving() || !incoming->file || !on_receiving_link("FILE_END"))
        return;
    IncomingTransfer &in = *incoming;
    const std::optional<QString> error = in.close_file(true);
    in.enter(IncomingTransfer::Phase::ENDED);
    // Ended by its sender: whatever the verdict, nothing is left to resume.
    forget_partial();
    if (error) {
        fail_kept(*error);
        return;
    }
    // The bytes are safe on disk only if the path still leads to them: a file deleted or moved
    // during the transfer, or its folder, took them along.
    if (!in.identity || identity_of_entry(in.path) != in.identity) {
        print_line(QStringLiteral("FILE RECEIVE: %1 no longer names the file written")
                       .arg(escape_controls(in.path)));
        fail_kept(QStringLiteral("File was moved or deleted during the transfer"));
        return;
    }
    in.data_seen = true;
    // A sender whose file shrank or grew may still end it as whole; the file is not the one
    // announced, whatever the digests say. A base sender is told nothing: it expects nothing.
    if (in.bytes_received != in.size()) {
        const QString message =
            QStringLiteral("Received %1 of the %2 bytes announced")
                .arg(QString::number(in.bytes_received), QString::number(in.size()));
        print_line(QStringLiteral("FILE RECEIVE: %1: %2").arg(escape_controls(in.name()), message));
        if (in.extensions.uses(FEATURE_VERIFY))
            send_verdict(in.extensions.wire_id(), Verdict::MISMATCH,
                         in.extensions.hash->digest_so_far());
        complete_transfer(in.id(), false, message);
        return;
    }
    QByteArray digest;
    if (in.extensions.uses(FEATURE_VERIFY)) {
        digest = in.extensions.hash->digest_so_far();
        const std::optional<QByteArray> &sent = in.extensions.sender_digest;
        const Verdict verdict = !sent             ? Verdict::NO_DIGEST
                                : *sent == digest ? Verdict::MATCH
                                                  : Verdict::MISMATCH;
        // Matched as it came: with the setting, what the disk holds decides.
        if (verdict == Verdict::MATCH && verify_written_file) {
            print_line(QStringLiteral("FILE RECEIVE: SHA-256 %1 as received matches the sender's; "
                                      "reading %2 bytes back from the disk")
                           .arg(Sha256::hex(digest), QString::number(in.bytes_received)));
            start_written_check(in.id(), in.name(), *sent);
            return;
        }
        print_line(QStringLiteral("FILE RECEIVE: SHA-256 %1, sender's %2: verdict %3")
                       .arg(Sha256::hex(digest), sent ? Sha256::hex(*sent) : QStringLiteral("none"),
                            QString::number(quint8(verdict))));
        send_verdict(in.extensions.wire_id(), verdict, digest);
        if (verdict != Verdict::MATCH) {
            // The file stays where it is, and is never called complete.
            complete_transfer(in.id(), false, QStringLiteral("Checksum mismatch"));
            show_digest_mismatch(in.id(), sent.value_or(QByteArray()), digest);
            return;
        }
    }
    complete_transfer(in.id(), true);
    emit notice(NoticeTone::SUCCESS, QStringLiteral("Received: ") + in.name());
    if (!digest.isEmpty())
        show_digest(in.id(), digest);
}

void Session::handle_file_cancel()
{
    print_line(QStringLiteral("Received FILE_CANCEL from peer"));
    // An offer still waiting for the user goes as a file being received would.
    if (incoming && incoming->offer && incoming->link_generation() == link_generation) {
        withdraw_offer(QStringLiteral("Cancelled by sender"));
        emit notice(NoticeTone::WARNING, QStringLiteral("Transfer cancelled by peer"));
        return;
    }
    // A cancel on a later link refers to that link's transfers, never to this file.
    if (!incoming || !incoming->receiving() || !incoming->file || !on_receiving_link("FILE_CANCEL"))
        return;
    // The file is incomplete by intent; a failure to close it is only worth a line.
    end_receive();
    unstarted_ended(incoming->id());
    complete_transfer(incoming->id(), false, QStringLiteral("Cancelled by sender"));
    emit notice(NoticeTone::WARNING, QStringLiteral("Transfer cancelled by peer"));
}
