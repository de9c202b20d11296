/*
 * Runs the receiving side of a folder transfer for the session and passes answers, summaries and
 * cancels for folders being sent to their workers. One folder at a time is held in folder_in, and
 * its phase decides which packets count: parts are joined, the offer has them checked, and a yes
 * from the user or a trusted sender makes the tree or resumes one. Data and file-end packets then
 * fill one file at a time in manifest order, and the folder's end hands the tree to a thread whose
 * result folder_finished reports. The link's generation keeps packets of a new link away from a
 * folder of an older one. Checkpoints along the way let the same sender go on later with the same
 * manifest.
 */
#include "transfer/folder_receive.h"

#include <fcntl.h>

#include <QDir>

#include "app/format.h"
#include "connection/session.h"
#include "connection/trust_store.h"
#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "transfer/folder_arrival.h"
#include "transfer/folder_resume.h"
#include "transfer/folder_send.h"

namespace {

// The least time between two progress updates that are not forced, since data packets can come far
// faster than a row needs to change.
constexpr auto REPORT_EVERY = std::chrono::milliseconds(100);

// The peer is not told of a dropped packet, and the folder in progress stays as it was; this line
// is the only trace.
void drop_line(const char *packet, quint32 folder_id, const char *why)
{
    print_line(
        QStringLiteral("⚠ %1 for folder %2 dropped: %3")
            .arg(QLatin1StringView(packet), QString::number(folder_id), QLatin1StringView(why)));
}

// An entry's components are relative to the top folder, so its name goes in front. The result is
// for showing only: display_path replaces characters, so it must not be used to open anything.
QString entry_path(const FolderManifest &manifest, const ManifestEntry &entry)
{
    return display_path(QByteArrayList{manifest.name} + entry.components);
}

} // namespace

// Narrower than having a folder at all: one that waits for the user, or whose tree is being
// synced, does not count.
bool Session::receiving_folder() const
{
    return folder_in && folder_in->phase == FolderReceive::Phase::RECEIVING;
}

bool Session::folder_offer_waiting() const
{
    return folder_in && folder_in->phase == FolderReceive::Phase::OFFERED;
}

// A failed send is logged and goes no further, and without a socket nothing happens, so callers
// change their state in the same way whether or not the packet went out.
void Session::send_folder_packet(const QByteArray &payload, ExtensionPacketType type)
{
    try {
        if (current_peer_socket)
            current_peer_socket->post_data(payload, wire_type(type));
    } catch (const Failure &error) {
        // Without a working link the peer learns of the end when the link goes.
        print_line(QStringLiteral("FOLDER: could not send packet %1: %2")
                       .arg(quint8(type))
                       .arg(error.description()));
    }
}

// The gate for data, file ends and the folder's end; what follows it may use folder_in unchecked.
// The id alone does not do, since the same number on a later link would match a folder left from
// the link before.
bool Session::folder_packet_ok(quint32 folder_id, const char *packet) const
{
    if (!folder_in || folder_in->folder_id != folder_id
        || folder_in->link_generation != link_generation) {
        drop_line(packet, folder_id, "no such folder is being received");
        return false;
    }
    if (folder_in->phase != FolderReceive::Phase::RECEIVING) {
        drop_line(packet, folder_id, "the folder does not take files now");
        return false;
    }
    return true;
}

void Session::handle_folder_manifest(const FolderManifestPart &part)
{
    // A side that did not announce folders takes none, as a base peer would.
    if (!own_extensions.contains(EXT_FOLDERS)) {
        drop_line("FOLDER_MANIFEST", part.folder_id, "folders were not announced");
        return;
    }
    // A folder that has ended, or that came on an older link, no longer holds the place and gives
    // way to a new one.
    const bool running = folder_in && folder_in->link_generation == link_generation
                         && folder_in->phase != FolderReceive::Phase::ENDED;
    if (running && folder_in->folder_id != part.folder_id) {
        // Its FOLDER_OFFER hears that this side is busy.
        if (folder_in->phase != FolderReceive::Phase::JOINING)
            return;
    }
    // A new id also replaces a folder whose parts are still coming: its joined bytes are lost, but
    // it has no row yet that would have to be ended.
    if (!running || folder_in->folder_id != part.folder_id)
        folder_in = std::make_unique<FolderReceive>(part.folder_id, link_generation);
    if (folder_in->phase != FolderReceive::Phase::JOINING) {
        drop_line("FOLDER_MANIFEST", part.folder_id, "the manifest is complete already");
        return;
    }
    // Counted before the append, so the joined bytes never pass the limit, whatever length the
    // offer will state later.
    if (folder_in->joined.size() + part.bytes.size() > MAX_MANIFEST_BYTES) {
        folder_in->phase = FolderReceive::Phase::ENDED;
        refuse_folder(part.folder_id, QString(), FolderAnswerCode::REFUSED,
                      QStringLiteral("The folder's list is larger than %1")
                          .arg(format_file_size(quint64(MAX_MANIFEST_BYTES))));
        return;
    }
    folder_in->joined.append(part.bytes);
}

// Ends an attempt in the log, the row, a notice and the answer to the peer. The name is empty when
// the manifest could not be read. The phase is not touched here: callers set it to ENDED
// themselves, so that the next folder can come.
void Session::refuse_folder(quint32 folder_id, const QString &name, FolderAnswerCode code,
                            const QString &why)
{
    const QString shown = name.isEmpty() ? QStringLiteral("(folder)") : name;
    print_line(QStringLiteral("FOLDER RECEIVE: refused %1: %2").arg(escape_controls(shown), why));
    // A row made by handle_folder_offer is used again; a negative one means that none was made,
    // and only then is a new number drawn.
    const TransferId row = folder_in && folder_in->folder_id == folder_id && folder_in->row >= 0
                               ? folder_in->row
                               : next_transfer_id++;
    if (!known(row))
        add_transfer(row, TransferDirection::RECEIVE, shown, 0);
    complete_transfer(row, false, QStringLiteral("Refused: ") + why);
    emit transfer_tooltip(row, why);
    emit notice(NoticeTone::WARNING, QStringLiteral("Folder refused: %1: %2").arg(shown, why));
    send_folder_packet(encode_folder_answer({folder_id, quint8(code), 0, 0, why}),
                       ExtensionPacketType::FOLDER_ANSWER);
}

void Session::handle_folder_offer(const FolderOffer &offer)
{
    if (!own_extensions.contains(EXT_FOLDERS)) {
        drop_line("FOLDER_OFFER", offer.folder_id, "folders were not announced");
        return;
    }
    // An offer with no joined parts behind it is answered, not dropped, so the sender hears that
    // it need not wait.
    if (!folder_in || folder_in->folder_id != offer.folder_id
        || folder_in->link_generation != link_generation
        || folder_in->phase != FolderReceive::Phase::JOINING) {
        // BUSY if a live folder on this link holds the place, even one still being joined;
        // otherwise there are simply no parts for this offer, and it is REFUSED.
        const bool busy = folder_in && folder_in->link_generation == link_generation
                          && folder_in->phase != FolderReceive::Phase::ENDED;
        print_line(QStringLiteral("FOLDER RECEIVE: offer %1 refused: %2")
                       .arg(offer.folder_id)
                       .arg(busy ? QStringLiteral("another folder is being received")
                                 : QStringLiteral("its manifest did not come")));
        send_folder_packet(
            encode_folder_answer({offer.folder_id,
                                  quint8(busy ? FolderAnswerCode::BUSY : FolderAnswerCode::REFUSED),
                                  0, 0,
                                  busy ? QStringLiteral("Another folder is being received")
                                       : QStringLiteral("The folder's list did not come")}),
            ExtensionPacketType::FOLDER_ANSWER);
        return;
    }
    FolderReceive &in = *folder_in;
    // Taken out of the folder, so the raw list, which may have 64 MiB, is freed on return and not
    // kept for the whole transfer.
    const QByteArray joined = std::exchange(in.joined, {});
    in.phase = FolderReceive::Phase::ENDED; // until the checks below have passed
    // The parts carry no number of their own, so it is the digest that shows a lost or swapped
    // one. The length goes first because it costs nothing to compare.
    if (quint64(joined.size()) != offer.manifest_bytes
        || Sha256::of(joined) != offer.manifest_sha256) {
        refuse_folder(in.folder_id, QString(), FolderAnswerCode::REFUSED,
                      QStringLiteral("The folder's list did not arrive whole"));
        return;
    }
    auto decoded = decode_manifest(joined);
    if (auto *error = std::get_if<ExtensionError>(&decoded)) {
        refuse_folder(in.folder_id, QString(), FolderAnswerCode::REFUSED,
                      QStringLiteral("The folder's list is malformed (%1)").arg(describe(*error)));
        return;
    }
    in.manifest = std::get<FolderManifest>(std::move(decoded));
    // Together with the sender's key this digest is what a resume record is found by.
    in.manifest_sha256 = offer.manifest_sha256;
    const QString name = display_path({in.manifest.name});
    const QString folder = download_directory.isEmpty() ? QDir::currentPath() : download_directory;
    // If the free space cannot be learnt, the largest number stands in and the check for room
    // cannot refuse. A full disk then shows as a write error in the files it hits.
    const quint64 free = free_space(folder).value_or(std::numeric_limits<quint64>::max());
    // The path is measured in UTF-8 bytes, as the limits are: "/home/ü" has 7 characters but 8
    // bytes.
    if (const std::optional<ManifestProblem> problem =
            check_manifest(in.manifest, free, QDir(folder).absolutePath().toUtf8().size(),
                           longest_name(folder).value_or(MAX_COMPONENT_BYTES))) {
        refuse_folder(in.folder_id, name, FolderAnswerCode::REFUSED, problem->text);
        return;
    }
    // Only files count: report_folder_progress sets received plus failed against this number, and
    // folders have no packets of their own.
    for (const ManifestEntry &entry : in.manifest.entries)
        if (entry.kind == EntryKind::FILE) {
            ++in.files;
            in.total_bytes += entry.size;
        }
    print_line(QStringLiteral("FOLDER RECEIVE: %1, %2 entries, %3 files, %4 bytes")
                   .arg(escape_controls(name))
                   .arg(in.manifest.entries.size())
                   .arg(in.files)
                   .arg(in.total_bytes));
    // The row is made only now that the manifest has passed; the refusals above get theirs from
    // refuse_folder.
    in.row = next_transfer_id++;
    add_transfer(in.row, TransferDirection::RECEIVE, folder_row_name(name, in.files),
                 in.total_bytes);
    // Set before the question goes out, because answer_folder_offer takes an answer in this phase
    // only.
    in.phase = FolderReceive::Phase::OFFERED;

    // Asked once for the whole folder, as a file is asked for.
    PendingOffer pending;
    // A steady clock, so that setting the system's time neither shortens nor stretches the wait
    // that answer_folder_offer measures.
    pending.arrived = std::chrono::steady_clock::now();
    pending.address = sender_address();
    if (link_identity)
        pending.verified_key = link_identity->verified_key();
    if (ask_before_receiving && !trusted(pending)) {
        ReceiveOffer shown;
        shown.nickname = _peer_nickname;
        shown.address =
            pending.address.isEmpty() ? QStringLiteral("an unknown address") : pending.address;
        shown.file_name = folder_row_name(name, in.files);
        shown.size = in.total_bytes;
        shown.verified_key = pending.verified_key;
        // Filled only while a question is open. The cancel and link-loss paths look at it to know
        // whether there is an offer to withdraw, so it must be set before offer_waiting is
        // emitted.
        in.offer = std::move(pending);
        update_transfer_progress(in.row, 0, in.total_bytes,
                                 QStringLiteral("Waiting for your OK..."));
        print_line(QStringLiteral("FOLDER RECEIVE: Waiting for the user's OK"));
        emit offer_waiting(in.row, shown);
        return;
    }
    accept_folder();
}

// False means that the row is not this folder's and the caller may look elsewhere; true means that
// the answer was dealt with here, even if there was nothing left to answer.
bool Session::answer_folder_offer(TransferId id, OfferAnswer answer, bool always)
{
    if (!folder_in || folder_in->row != id)
        return false;
    FolderReceive &in = *folder_in;
    if (in.phase != FolderReceive::Phase::OFFERED || !in.offer)
        return true;
    // Taken out at once, so a second answer to the same question finds nothing and changes
    // nothing.
    const PendingOffer offer = *std::exchange(in.offer, std::nullopt);
    // The offer must still be on the link it came on: a yes sent over another link would carry an
    // id that belongs to the old one.
    const bool here = in.link_generation == link_generation && current_peer_socket;
    if (answer == OfferAnswer::ACCEPTED && !here) {
        in.phase = FolderReceive::Phase::ENDED;
        complete_transfer(id, false, QStringLiteral("Connection lost"));
        return true;
    }
    // A yes that comes at OFFER_SENDER_WAIT or later is turned into a lapse, so no folder is made
    // on it. A no needs no such test, as it makes nothing.
    if (answer == OfferAnswer::ACCEPTED
        && std::chrono::steady_clock::now() - offer.arrived >= OFFER_SENDER_WAIT)
        answer = OfferAnswer::LAPSED;
    switch (answer) {
    case OfferAnswer::ACCEPTED:
        print_line(QStringLiteral("FOLDER RECEIVE: The user accepted"));
        // Done before the folder is made, so the sender stays remembered even if making it fails.
        if (always)
            remember_sender(offer);
        accept_folder();
        return true;
    case OfferAnswer::DECLINED:
    case OfferAnswer::LAPSED: {
        const bool declined = answer == OfferAnswer::DECLINED;
        in.phase = FolderReceive::Phase::ENDED;
        // Without the link only the packet is left out; the row gets its end in either case.
        if (here)
            send_folder_packet(encode_folder_answer({in.folder_id,
                                                     quint8(declined ? FolderAnswerCode::DECLINED
                                                                     : FolderAnswerCode::LAPSED),
                                                     0,
                                                     0,
                                                     {}}),
                               ExtensionPacketType::FOLDER_ANSWER);
        complete_transfer(id, false,
                          declined ? QStringLiteral("Declined")
                                   : QStringLiteral("Not answered in time"));
        return true;
    }
    }
    return true;
}

// Reached straight from the offer for a trusted sender, or through the user's yes. It goes on with
// an earlier attempt if there is one, or else makes all the folders at once; the files follow one
// by one as their bytes come.
void Session::accept_folder()
{
    FolderReceive &in = *folder_in;
    // Only a sender that proved its key on this link can go on with a folder it began.
    in.peer_key = link_identity ? link_identity->verified_key() : QByteArray();
    // An empty key turns resuming off as a whole: checkpoint_folder and forget_folder_resume
    // return at once for it too. When resume_folder gives true it has already sent the acceptance,
    // so nothing more may be sent here.
    if (!in.peer_key.isEmpty() && resume_folder())
        return;
    const QString folder = download_directory.isEmpty() ? QDir::currentPath() : download_directory;
    // Measured anew, since the disk may have filled while the user was making up their mind.
    const quint64 free = free_space(folder).value_or(std::numeric_limits<quint64>::max());
    FolderArrival arrival = make_folders(in.manifest, folder, free);
    if (!arrival.top) {
        const QString why = arrival.refused ? arrival.refused->text : arrival.error;
        in.phase = FolderReceive::Phase::ENDED;
        refuse_folder(in.folder_id, display_path({in.manifest.name}), FolderAnswerCode::REFUSED,
                      why);
        return;
    }
    // The top folder and the phase are set before the checkpoint below, which does nothing without
    // them. The answer goes out after both, so the sender's first bytes find a folder that takes
    // them.
    in.top = std::move(arrival.top);
    in.phase = FolderReceive::Phase::RECEIVING;
    print_line(QStringLiteral("FOLDER RECEIVE: into %1").arg(escape_controls(in.top->path())));
    emit receiving_into(in.row, in.top->path(), display_path({in.manifest.name}));
    // Recorded from the start, so that a cut before the first checkpoint resumes too.
    checkpoint_folder(true);
    send_folder_packet(
        encode_folder_answer({in.folder_id, quint8(FolderAnswerCode::ACCEPTED), 0, 0, {}}),
        ExtensionPacketType::FOLDER_ANSWER);
    report_folder_progress(true);
}

// False means that accept_folder has to start anew, and then in.top and the counts are still
// untouched. True means that the state is restored, the phase is RECEIVING and the sender knows
// where to go on.
bool Session::resume_folder()
{
    FolderReceive &in = *folder_in;
    // The digest covers the whole manifest, so if a name, a size or a time changed at the sender
    // since, no record is found and the folder starts anew.
    std::optional<FolderResumeRecord> record =
        folder_resumes->find(in.peer_key, in.manifest_sha256);
    if (!record)
        return false;
    const QString folder = download_directory.isEmpty() ? QDir::currentPath() : download_directory;
    const QFileInfo top(record->top_path);
    const auto &entries = in.manifest.entries;
    MadeFolder opened;
    // The recorded folder must lie directly in the present download folder; cleanPath makes
    // "/data/in/" and "/data/in" equal. A recorded entry equal to the number of entries is valid:
    // every entry was dealt with, but the folder's end had not come.
    if (QDir::cleanPath(top.absolutePath()) == QDir::cleanPath(QDir(folder).absolutePath())
        && record->entry <= entries.size())
        opened = BeneathFolder::open(folder, top.fileName());
    if (!opened.folder) {
        print_line(QStringLiteral("FOLDER RECEIVE: the folder cut short is gone, starting anew"));
        // The record points to nothing that can be used; accept_folder writes a new one for the
        // tree it makes.
        forget_folder_resume();
        return false;
    }
    in.top = std::move(opened.folder);
    // Lets take_folder_entry reuse a file that is already there, which is an error in a fresh
    // folder.
    in.resumed = true;
    in.next_entry = record->entry;
    in.received = record->received;
    in.failed = record->failed;
    in.failures = record->failures;
    // Files before the recorded entry count with their full size, failed ones too, just as
    // handle_folder_file_end counts them. With files of 100 and 50 bytes and entry 2 recorded,
    // this gives 150.
    for (quint32 i = 0; i < record->entry; ++i)
        if (entries[i].kind == EntryKind::FILE)
            in.bytes_done += entries[i].size;

    // The file it stopped in: its recorded bytes are read back, and kept only if they still hash
    // as recorded; anything past them is dropped.
    quint64 offset = 0;
    if (record->entry < entries.size() && entries[record->entry].kind == EntryKind::FILE) {
        const ManifestEntry &entry = entries[record->entry];
        Sha256 hash;
        // An offset of 0 has nothing to read back, and one past the entry's size cannot fit this
        // file. Both leave the offset at 0, and the file begins again.
        if (record->offset > 0 && record->offset <= entry.size) {
            NewFile read = in.top->open_file(entry.components, O_RDONLY);
            QByteArray buffer(CHUNK_SIZE, Qt::Uninitialized);
            quint64 done = 0;
            // A read may give less than was asked for, so it goes on up to the recorded offset. An
            // error or the end of the file stops it early, and done then falls short.
            while (read.fd && done < record->offset) {
                const qint64 got = read_some(
                    read.fd.get(), buffer.data(),
                    qint64(std::min<quint64>(quint64(CHUNK_SIZE), record->offset - done)));
                if (got <= 0)
                    break;
                hash.update(QByteArrayView(buffer.constData(), got));
                done += quint64(got);
            }
            // Both tests are needed: a file that is too short fails the first, changed bytes fail
            // the second. When both hold, the hash has taken exactly the bytes that are kept and
            // can go on with the next one.
            if (done == record->offset && hash.digest_so_far() == record->prefix_sha256)
                offset = done;
        }
        // With O_APPEND each write lands at the end of the file, which the truncation puts at the
        // offset. With 1000 bytes recorded and 1300 on disk, 300 go and the next byte is written
        // at 1000.
        NewFile file = in.top->open_file(entry.components, O_WRONLY | O_APPEND);
        if (file.fd && truncate_file(file.fd.get(), offset) == 0) {
            in.current = record->entry;
            in.file = std::move(file);
            in.written = offset;
            // When the bytes read back were not good, the hash may have taken some of them
            // already, so a file that starts at 0 needs a new one.
            in.hash.emplace(offset > 0 ? std::move(hash) : Sha256());
            in.bytes_done += offset;
        } else {
            // The file could not be opened or cut, so no current file is set. The sender is asked
            // for it from its first byte, and take_folder_entry tries again when that comes.
            offset = 0;
        }
    }
    // The record on disk already tells this state, so the next checkpoint is counted from here.
    in.checkpoint_at = in.bytes_done;
    in.checkpoint_files = in.received + in.failed;
    in.phase = FolderReceive::Phase::RECEIVING;
    print_line(QStringLiteral("FOLDER RECEIVE: going on in %1 from entry %2 at byte %3")
                   .arg(escape_controls(in.top->path()))
                   .arg(in.next_entry)
                   .arg(offset));
    emit receiving_into(in.row, in.top->path(), display_path({in.manifest.name}));
    // The entry and the offset must match the file and the length restored above: the sender goes
    // on from just there, and any gap would end in a wrong length or digest.
    send_folder_packet(
        encode_folder_answer(
            {in.folder_id, quint8(FolderAnswerCode::ACCEPTED), in.next_entry, offset, {}}),
        ExtensionPacketType::FOLDER_ANSWER);
    update_transfer_progress(
        in.row, in.bytes_done, in.total_bytes,
        QStringLiteral("Resuming at %1...").arg(format_file_size(in.bytes_done)));
    return true;
}

// Records how far the folder has come. With `final` it does so at once, otherwise only after
// folder_checkpoint_bytes more. It acts in the RECEIVING phase alone, so whoever ends a folder
// must call it before the phase changes.
void Session::checkpoint_folder(bool final)
{
    if (!folder_in || folder_in->peer_key.isEmpty() || !folder_in->top
        || folder_in->phase != FolderReceive::Phase::RECEIVING)
        return;
    FolderReceive &in = *folder_in;
    // With a step of 100 and the last checkpoint at 250, the next one is due at 350.
    if (!final && in.bytes_done - in.checkpoint_at < folder_checkpoint_bytes)
        return;
    // Only what is on disk is recorded as there; with nothing written since the last
    // checkpoint (the first, as the folder is accepted), there is nothing to sync.
    const bool changed = in.bytes_done != in.checkpoint_at
                         || in.received + in.failed != in.checkpoint_files || in.current >= 0;
    // After a failed sync the older record stays, which may claim less than is on disk but not
    // more. The marks below are not moved either, so the next call tries again.
    if (const int error = changed ? in.top->sync_all() : 0) {
        print_line(
            QStringLiteral("FOLDER RECEIVE: checkpoint failed: %1").arg(system_error_text(error)));
        return;
    }
    FolderResumeRecord record;
    record.peer_key = in.peer_key;
    record.manifest_sha256 = in.manifest_sha256;
    record.top_path = in.top->path();
    // Only a file without an error has a beginning worth keeping. After a failed write its entry
    // is recorded with offset 0, so a resumed folder asks for the whole file again.
    const bool in_file = in.current >= 0 && in.current_error.isEmpty() && in.hash;
    // next_entry moves on only when a file is settled, so while one is open its own index has to
    // be recorded.
    record.entry = in.current >= 0 ? quint32(in.current) : in.next_entry;
    record.offset = in_file ? in.written : 0;
    // With offset 0 this digest is not looked at on resuming; it only fills the field.
    record.prefix_sha256 = in_file ? in.hash->digest_so_far() : Sha256::of({});
    record.received = in.received;
    record.failed = in.failed;
    record.failures = in.failures;
    folder_resumes->put(record);
    // A record that cannot be saved does not stop the folder. The marks still move on, so the next
    // try waits for the next checkpoint.
    if (const std::optional<QString> error = folder_resumes->save())
        print_line(QStringLiteral("FOLDER RECEIVE: could not save the checkpoint: %1").arg(*error));
    in.checkpoint_at = in.bytes_done;
    in.checkpoint_files = in.received + in.failed;
}

// Called when going on makes no sense any more: the folder went through to its end, the sender
// broke its list, or the recorded tree cannot be used. The records are saved only if there was one
// to remove.
void Session::forget_folder_resume()
{
    if (!folder_in || folder_in->peer_key.isEmpty())
        return;
    if (folder_resumes->remove(folder_in->peer_key, folder_in->manifest_sha256))
        if (const std::optional<QString> error = folder_resumes->save())
            print_line(
                QStringLiteral("FOLDER RECEIVE: could not save the records: %1").arg(*error));
}

// Called for every data packet, so it mostly returns at once; `force` is for the first report
// after the acceptance. Failed files count as done in the text, or it would stop short of the
// number of files.
void Session::report_folder_progress(bool force)
{
    FolderReceive &in = *folder_in;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - in.last_report < REPORT_EVERY)
        return;
    in.last_report = now;
    update_transfer_progress(
        in.row, in.bytes_done, in.total_bytes,
        QStringLiteral("Receiving... %1 / %2, %3 of %4 files")
            .arg(format_file_size(in.bytes_done), format_file_size(in.total_bytes))
            .arg(in.received + in.failed)
            .arg(in.files));
}

// The way out for packets that contradict the manifest. The folder has ENDED when this returns, so
// the caller must leave the file alone and return too; folder_packet_ok drops whatever the sender
// still has on the way.
void Session::folder_broken(const QString &why)
{
    FolderReceive &in = *folder_in;
    print_line(QStringLiteral("FOLDER RECEIVE: the sender broke the folder's list: %1").arg(why));
    in.file = {};
    // A sender that broke its promise does not get to go on where it was.
    forget_folder_resume();
    send_folder_packet(encode_folder_cancel({in.folder_id, quint8(FolderCancelReason::BROKEN)}),
                       ExtensionPacketType::FOLDER_CANCEL);
    end_received_folder(false, QStringLiteral("Refused: ") + why, why);
    emit notice(NoticeTone::WARNING, QStringLiteral("Folder refused: %1").arg(why));
}

// Makes the given entry the current file, or ends the folder and gives false. True does not mean
// that the file is open: if it could not be made, current_error says why, its bytes are counted
// but not written, and the folder goes on with the next file.
bool Session::take_folder_entry(quint32 entry)
{
    FolderReceive &in = *folder_in;
    const auto &entries = in.manifest.entries;
    // The index comes from the peer, so it is held against the list before anything is looked up
    // with it.
    if (entry >= entries.size()) {
        folder_broken(QStringLiteral("the sender sent a file that is not in the folder's list"));
        return false;
    }
    // The common case first: one more chunk of the file being written.
    if (qint64(entry) == in.current)
        return true;
    const QString path = entry_path(in.manifest, entries[entry]);
    if (entries[entry].kind != EntryKind::FILE) {
        folder_broken(QStringLiteral("the sender sent bytes for the folder “%1”").arg(path));
        return false;
    }
    // Entries may only go forward, one at a time. With entry 5 open, entry 7 comes too soon and
    // entry 3 is taken for one sent twice.
    if (entry < in.next_entry || in.current >= 0) {
        folder_broken(
            in.current >= 0 && entry > in.current
                ? QStringLiteral("the sender began “%1” before the end of the file before it")
                      .arg(path)
                : QStringLiteral("the sender sent “%1” twice").arg(path));
        return false;
    }
    // Files the sender passed over did not come.
    for (quint32 skipped = in.next_entry; skipped < entry; ++skipped)
        if (entries[skipped].kind == EntryKind::FILE)
            in.note_failure(entry_path(in.manifest, entries[skipped]), QStringLiteral("not sent"));
    // A file without bytes is made here too: only its FOLDER_FILE_END comes, and that passes
    // through this method. The hash must therefore exist before any data does.
    in.current = entry;
    in.written = 0;
    in.hash.emplace();
    in.current_error.clear();
    in.file = in.top->create_file(entries[entry].components);
    // Going on, a file made after the last checkpoint is there already: its bytes go.
    if (!in.file.fd && in.file.error == EEXIST && in.resumed) {
        // O_EXCL-like refusal of an existing file holds for a fresh folder, where it fails this
        // one entry; only a resumed folder takes the file over.
        in.file = in.top->open_file(entries[entry].components, O_WRONLY | O_APPEND);
        // If the old bytes cannot be cut away, the error takes the place of the open file, and the
        // test below turns it into current_error.
        if (in.file.fd)
            if (const int error = truncate_file(in.file.fd.get(), 0))
                in.file = {{}, error};
    }
    if (!in.file.fd)
        in.current_error = system_error_text(in.file.error);
    return true;
}

void Session::handle_folder_data(const FolderData &data)
{
    // The order matters: take_folder_entry uses folder_in without a check and relies on
    // folder_packet_ok having passed.
    if (!folder_packet_ok(data.folder_id, "FOLDER_DATA") || !take_folder_entry(data.entry))
        return;
    FolderReceive &in = *folder_in;
    const ManifestEntry &entry = in.manifest.entries[data.entry];
    // written never passes the entry's size, so this subtraction cannot wrap, while a sum could.
    // With a size of 1000 and 900 written, 100 more bytes pass and 101 break the folder.
    if (quint64(data.bytes.size()) > entry.size - in.written) {
        folder_broken(QStringLiteral("the sender sent more bytes than the folder's list gives “%1”")
                          .arg(entry_path(in.manifest, entry)));
        return;
    }
    // Counted even when the file has already failed, so the bound above and the progress stay
    // right while the rest of its bytes are thrown away.
    in.written += quint64(data.bytes.size());
    in.bytes_done += quint64(data.bytes.size());
    // An empty current_error means that the file is open. The first failed write closes it and
    // keeps the reason until the file's end comes.
    if (in.current_error.isEmpty()) {
        in.hash->update(data.bytes);
        if (const int error = write_fully(in.file.fd.get(), data.bytes)) {
            in.current_error = system_error_text(error);
            in.file = {};
        }
    }
    // Called after the write, so that the offset and the digest it records take in this chunk.
    checkpoint_folder(false);
    report_folder_progress(false);
}

// Closes the current file and moves next_entry past it; in.current must be set. An empty `failure`
// means that everything arrived, and the file still fails if its mode or time cannot be set.
void Session::settle_folder_file(const QString &failure)
{
    FolderReceive &in = *folder_in;
    const ManifestEntry &entry = in.manifest.entries[quint32(in.current)];
    QString why = failure;
    if (why.isEmpty() && in.file.fd)
        if (const int error =
                BeneathFolder::finish_file(in.file.fd.get(), entry.mode, entry.mtime_ns))
            why = system_error_text(error);
    if (why.isEmpty()) {
        ++in.received;
    } else {
        const QString path = entry_path(in.manifest, entry);
        print_line(QStringLiteral("FOLDER RECEIVE: %1 failed: %2").arg(escape_controls(path), why));
        in.note_failure(path, why);
    }
    in.file = {};
    in.hash.reset();
    // Taken from in.current before that is reset: after entry 4, next_entry is 5 and no file is
    // open.
    in.next_entry = quint32(in.current) + 1;
    in.current = -1;
}

void Session::handle_folder_file_end(const FolderFileEnd &end)
{
    if (!folder_packet_ok(end.folder_id, "FOLDER_FILE_END") || !take_folder_entry(end.entry))
        return;
    FolderReceive &in = *folder_in;
    const ManifestEntry &entry = in.manifest.entries[end.entry];
    QString failure;
    // The order picks the real cause: a file the sender could not read, or one with a failed
    // write, would also have a wrong length or digest. The digest goes last, as it tells something
    // only once all bytes were hashed.
    if (end.status != quint8(FileEndStatus::WHOLE))
        failure = QStringLiteral("the sender could not read it");
    else if (!in.current_error.isEmpty())
        failure = in.current_error;
    else if (in.written != entry.size)
        failure = QStringLiteral("Received %1 of the %2 bytes announced")
                      .arg(QString::number(in.written), QString::number(entry.size));
    else if (in.hash->digest_so_far() != end.sha256)
        failure = QStringLiteral("Checksum mismatch");
    // A file that did not arrive whole keeps no bytes that could pass for it.
    in.bytes_done += entry.size - in.written;
    settle_folder_file(failure);
    // Settled first, so the record starts at the next entry and has this file among those received
    // or failed.
    checkpoint_folder(false);
    report_folder_progress(false);
}

// Ends the phase, the open file and the row, but not the resume record: keeping or dropping that
// is settled by the caller.
void Session::end_received_folder(bool success, const QString &message, const QString &tooltip)
{
    FolderReceive &in = *folder_in;
    in.phase = FolderReceive::Phase::ENDED;
    in.file = {};
    complete_transfer(in.row, success, message);
    if (!tooltip.isEmpty())
        emit transfer_tooltip(in.row, tooltip);
}

void Session::handle_folder_end(const FolderEnd &end)
{
    if (!folder_packet_ok(end.folder_id, "FOLDER_END"))
        return;
    FolderReceive &in = *folder_in;
    // A file still open has had no end packet and so no digest. It is settled before the loop,
    // which starts at next_entry and would otherwise count it a second time.
    if (in.current >= 0)
        settle_folder_file(QStringLiteral("the folder ended before the file did"));
    const auto &entries = in.manifest.entries;
    // With 10 entries and next_entry at 8, files at 8 and 9 are noted as not sent. Folders are
    // passed over: they were made at the start and no packet comes for them.
    for (quint32 i = in.next_entry; i < entries.size(); ++i)
        if (entries[i].kind == EntryKind::FILE)
            in.note_failure(entry_path(in.manifest, entries[i]), QStringLiteral("not sent"));
    in.next_entry = quint32(entries.size());

    // Modes and times after the contents, then one sync of the whole tree: only then is any of
    // it called complete. A sync can take long, so it runs on a thread of its own, which owns what
    // it works on.
    in.phase = FolderReceive::Phase::FINISHING;
    in.skipped_by_sender = end.skipped;
    // The name is read before the manifest moves to the job, because folder_finished still needs
    // it.
    in.name = display_path({in.manifest.name});
    // Shared by the thread and the connection below, so it lives until both are done with it, even
    // if folder_in is gone by then.
    auto job = std::make_shared<FolderFinish>();
    job->top = std::move(in.top);
    job->manifest = std::move(in.manifest);
    in.top.reset();
    in.manifest = {};
    folder_finisher = threads.shared(QThread::create([job] {
        // The two errors are kept apart because the sync runs even when setting modes or times
        // failed.
        job->modes_error = finish_folders(*job->top, job->manifest);
        job->sync_error = job->top->sync_all();
    }));
    // Queued, so that folder_finished runs on the session's thread and not on the one that did the
    // work. It is connected before the start, so that a quick end is not missed, and takes the id
    // by value, since folder_in may hold another folder by then.
    connect(
        folder_finisher.get(), &QThread::finished, this,
        [this, job, folder_id = in.folder_id] { folder_finished(folder_id, *job); },
        Qt::QueuedConnection);
    folder_finisher->start();
}

void Session::folder_finished(quint32 folder_id, const FolderFinish &job)
{
    folder_finisher.reset();
    if (!folder_in || folder_in->folder_id != folder_id
        || folder_in->phase != FolderReceive::Phase::FINISHING)
        return; // cancelled meanwhile: its row has its end
    FolderReceive &in = *folder_in;
    QString kept_error;
    if (job.modes_error)
        kept_error =
            QStringLiteral("Folder modes and times: ") + system_error_text(job.modes_error);
    // One text is kept, and a failed sync replaces one about modes, as it puts the contents
    // themselves in doubt.
    if (job.sync_error)
        kept_error =
            QStringLiteral("Could not be written to disk: ") + system_error_text(job.sync_error);
    // Entries that the sender left out do not make the folder incomplete; a failed file, mode,
    // time or sync does.
    const bool complete = in.failed == 0 && kept_error.isEmpty();
    // The sender went through the whole folder: nothing is left to go on with.
    forget_folder_resume();

    QStringList lines = in.failures;
    // failed can be larger than the list of texts: 250 failures with 100 texts end in "and 150
    // more".
    if (in.failed > quint32(in.failures.size()))
        lines << QStringLiteral("and %1 more").arg(in.failed - quint32(in.failures.size()));
    // Put in front, so that it is not lost when the encoder cuts a long text at its end.
    if (!kept_error.isEmpty())
        lines.prepend(kept_error);
    const QString counts = QStringLiteral("%1 received, %2 skipped, %3 failed")
                               .arg(in.received)
                               .arg(in.skipped_by_sender)
                               .arg(in.failed);
    print_line(QStringLiteral("FOLDER RECEIVE: %1 ended: %2")
                   .arg(escape_controls(job.top->path()), counts));
    // Only on the link the folder came on; a sender on a link that went has stopped waiting.
    if (in.link_generation == link_generation)
        send_folder_packet(encode_folder_summary({in.folder_id, in.received, in.failed,
                                                  quint8(complete ? 1 : 0), lines.join(u'\n')}),
                           ExtensionPacketType::FOLDER_SUMMARY);
    // Files that were not sent never went into bytes_done, so the row is brought to its full size
    // here.
    update_transfer_progress(in.row, in.total_bytes, in.total_bytes);
    end_received_folder(complete, complete ? QString() : counts,
                        (QStringList{counts} + lines).join(u'\n'));
    if (complete) {
        emit notice(NoticeTone::SUCCESS, QStringLiteral("Received: %1/ (%2)").arg(in.name, counts));
        return;
    }
    emit notice(NoticeTone::WARNING,
                QStringLiteral("Folder %1/ not complete: %2").arg(in.name, counts));
    for (const QString &line : lines)
        emit notice(NoticeTone::WARNING, QStringLiteral("Not received: ") + line);
}

// A cancel can come from either side of a transfer, so the folder being received is tried first
// and then the workers that send over this link.
void Session::handle_folder_cancel(const FolderCancel &cancel)
{
    if (folder_in && folder_in->folder_id == cancel.folder_id
        && folder_in->link_generation == link_generation
        && folder_in->phase != FolderReceive::Phase::ENDED) {
        print_line(QStringLiteral("Received FOLDER_CANCEL from peer"));
        if (folder_in->phase == FolderReceive::Phase::OFFERED && folder_in->offer) {
            folder_in->offer.reset();
            emit offer_withdrawn(folder_in->row);
        }
        // A folder whose parts are still being joined has no row; for it, setting the phase below
        // is all there is to end.
        if (folder_in->row >= 0)
            end_received_folder(false, QStringLiteral("Cancelled by sender"), {});
        folder_in->phase = FolderReceive::Phase::ENDED;
        emit notice(NoticeTone::WARNING, QStringLiteral("Transfer cancelled by peer"));
        return;
    }
    for (const auto &[id, worker] : folder_senders)
        if (worker->link() == current_peer_socket && worker->folder_id() == cancel.folder_id) {
            worker->cancelled_by_peer(cancel.reason);
            return;
        }
    drop_line("FOLDER_CANCEL", cancel.folder_id, "no such folder");
}

// An answer is for a folder this side sends. The link is compared as well as the id, so a worker
// on another link with the same number is left alone.
void Session::handle_folder_answer(const FolderAnswer &answer)
{
    for (const auto &[id, worker] : folder_senders)
        if (worker->link() == current_peer_socket && worker->folder_id() == answer.folder_id) {
            worker->answer_received(answer);
            return;
        }
    drop_line("FOLDER_ANSWER", answer.folder_id, "no such folder is being sent");
}

void Session::handle_folder_summary(const FolderSummary &summary)
{
    for (const auto &[id, worker] : folder_senders)
        if (worker->link() == current_peer_socket && worker->folder_id() == summary.folder_id) {
            worker->summary_received(summary);
            return;
        }
    drop_line("FOLDER_SUMMARY", summary.folder_id, "no such folder is being sent");
}

// True if the row was that of a folder being sent or received and has now ended; false leaves the
// row to the caller.
bool Session::cancel_folder(TransferId id)
{
    if (const auto found = folder_senders.find(id); found != folder_senders.end()) {
        // The worker tells the peer and ends; its end finds the row ended already.
        found->second->cancel();
        complete_transfer(id, false, QStringLiteral("Cancelled"));
        return true;
    }
    if (!folder_in || folder_in->row != id || folder_in->phase == FolderReceive::Phase::ENDED)
        return false;
    if (folder_in->offer) {
        folder_in->offer.reset();
        emit offer_withdrawn(id);
    }
    if (folder_in->link_generation == link_generation)
        send_folder_packet(
            encode_folder_cancel({folder_in->folder_id, quint8(FolderCancelReason::CANCELLED)}),
            ExtensionPacketType::FOLDER_CANCEL);
    // What came so far stays resumable.
    checkpoint_folder(true);
    // If the tree is being synced, its thread runs on; folder_finished then finds the phase ENDED
    // and leaves the row as it is.
    end_received_folder(false, QStringLiteral("Cancelled"), {});
    return true;
}

// Ends what still depended on the link. The order is that of cancel_folder: the open question is
// withdrawn, then the checkpoint is taken while the phase still allows it, then the row ends.
void Session::folders_link_lost()
{
    // A folder whose tree is being synced has all it needs: its end tells how it went.
    if (folder_in && folder_in->phase != FolderReceive::Phase::ENDED
        && folder_in->phase != FolderReceive::Phase::FINISHING) {
        if (folder_in->offer) {
            folder_in->offer.reset();
            emit offer_withdrawn(folder_in->row);
        }
        checkpoint_folder(true);
        // Without a row the folder was still being joined, and only its phase has to change.
        if (folder_in->row >= 0)
            end_received_folder(false, QStringLiteral("Connection lost"), {});
        folder_in->phase = FolderReceive::Phase::ENDED;
    }
    // A sender's worker sees its socket closed and ends by itself.
}
