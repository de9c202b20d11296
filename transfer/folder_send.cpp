/*
 * Sends a walked folder over a direct socket and reports how it ended. run() drives _run(), which
 * sends the manifest and an offer, waits for the receiver's answer, streams the files from the
 * entry and byte that the answer names, sends the end packet and waits for the summary. Answers,
 * summaries and cancellations come in through separate methods that fill a slot or set a flag and
 * wake _await(). Those flags are also looked at before each read of a file, so a stop takes effect
 * between chunks. A file that cannot be read is reported to the receiver and the rest still go
 * out.
 */
#include "transfer/folder_send.h"

#include <fcntl.h>

#include <QDir>
#include <QFileInfo>

#include "app/format.h"
#include "connection/session.h"
#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "transfer/sha256.h"

namespace {

constexpr auto REPORT_EVERY = std::chrono::milliseconds(100);

QString describe_skip(const QByteArray &top, const SkippedEntry &skipped)
{
    QString why = describe(skipped.reason);
    // The system's reason is added only where an error number was recorded with the skip.
    if (skipped.reason == SkipReason::UNREADABLE && skipped.error != 0)
        why += QStringLiteral(" (%1)").arg(system_error_text(skipped.error));
    return QStringLiteral("Not sent: %1: %2")
        .arg(display_path(QByteArrayList{top} + skipped.components), why);
}

QString refusal_text(const FolderAnswer &answer)
{
    QString why;
    // The code comes from the peer, so a value outside the enum is possible and falls to the
    // general wording.
    switch (FolderAnswerCode(answer.code)) {
    case FolderAnswerCode::DECLINED:
        why = QStringLiteral("Declined by receiver");
        break;
    case FolderAnswerCode::LAPSED:
        why = QStringLiteral("Receiver did not answer in time");
        break;
    case FolderAnswerCode::BUSY:
        why = QStringLiteral("Receiver is taking another folder");
        break;
    default:
        why = QStringLiteral("Refused by receiver");
        break;
    }
    return answer.text.isEmpty() ? why : why + QStringLiteral(": ") + answer.text;
}

} // namespace

QString folder_row_name(const QString &name, quint64 files)
{
    // Gives "photos/ (1 file)" or "photos/ (3 files)".
    return QStringLiteral("%1/ (%2 %3)")
        .arg(name, QString::number(files),
             files == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

FolderSender::FolderSender(DirectSocketPtr sock, QString root, TreeWalk walk, quint32 folder_id,
                           SendTiming timing)
    : _sock(std::move(sock))
    , _root(std::move(root))
    , _walk(std::move(walk))
    , _folder_id(folder_id)
    , _timing(std::move(timing))
{
    // The totals that progress is measured against come from the walk, not from the disk later,
    // and count files only. They are read from `_walk` because the parameter has already been
    // moved from.
    for (const ManifestEntry &entry : _walk.manifest.entries)
        if (entry.kind == EntryKind::FILE) {
            ++_files;
            _bytes_total += entry.size;
        }
}

FolderSender::~FolderSender() = default;

void FolderSender::cancel()
{
    // Unlike abandon(), this makes _run() tell the receiver with a FOLDER_CANCEL packet.
    _cancelled = true;
    _changed.notify_all();
}

void FolderSender::abandon()
{
    _abandoned = true;
    _changed.notify_all();
}

void FolderSender::answer_received(const FolderAnswer &answer)
{
    {
        std::lock_guard guard(_lock);
        // The first answer stands; a repeated one cannot move the starting point of a transfer
        // that is under way.
        if (!_answer)
            _answer = answer;
    }
    _changed.notify_all();
}

void FolderSender::summary_received(const FolderSummary &summary)
{
    {
        std::lock_guard guard(_lock);
        if (!_summary)
            _summary = summary;
    }
    _changed.notify_all();
}

void FolderSender::cancelled_by_peer(quint8 reason)
{
    // Any value of zero or more counts as a cancellation in _stopped(), and the reason later picks
    // the wording of the end message.
    _peer_cancel = reason;
    _changed.notify_all();
}

FolderSender::Stop FolderSender::_stopped() const
{
    // The order matters when several flags are set: abandoning outranks the user's cancel, so no
    // cancel packet is sent then, and the user's cancel outranks the peer's.
    if (_abandoned)
        return Stop::ABANDONED;
    if (_cancelled)
        return Stop::CANCELLED;
    if (_peer_cancel >= 0)
        return Stop::PEER_CANCELLED;
    return Stop::NONE;
}

template <class T>
std::optional<T> FolderSender::_await(std::optional<T> &slot, std::chrono::milliseconds timeout)
{
    // Returns a copy of the slot, empty if the wait ended by a stop, a closed socket or the
    // timeout; the caller tells these apart. A slot already filled is returned at once, even if a
    // stop is set too.
    std::unique_lock guard(_lock);
    // A lost link closes the socket; the wait looks at it now and then.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!slot && _stopped() == Stop::NONE && !_sock->is_closed()) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // The flags are set without `_lock`, so a wake-up can come just before the wait begins;
        // the 100 ms slice bounds the delay that causes.
        _changed.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now()
                                                          + std::chrono::milliseconds(100)));
    }
    return slot;
}

void FolderSender::_report(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    // Limits the signal to one per REPORT_EVERY; `force` lets the closing state through however
    // recent the last report was.
    if (!force && now - _last_report < REPORT_EVERY)
        return;
    _last_report = now;
    emit progress(_bytes_done, _bytes_total, _files_done, _files);
}

bool FolderSender::_send_file(quint32 index, quint64 offset, Pacer &pacer)
{
    // Returns false only when a stop was seen. Each return of true has sent exactly one
    // FOLDER_FILE_END for this entry, also when the file could not be opened or read.
    const ManifestEntry &entry = _walk.manifest.entries[index];
    Sha256 hash;
    FolderFileEnd end{_folder_id, index, quint8(FileEndStatus::WHOLE), {}};
    NewFile opened = _source ? _source->open_file(entry.components, O_RDONLY) : NewFile{{}, EBADF};
    if (!opened.fd) {
        print_line(QStringLiteral("FOLDER SEND: cannot read %1: %2")
                       .arg(display_path(entry.components), system_error_text(opened.error)));
        end.status = quint8(FileEndStatus::UNREADABLE);
        end.sha256 = QByteArray(SHA256_SIZE, '\0');
        _sock->send_data(encode_folder_file_end(end),
                         wire_type(ExtensionPacketType::FOLDER_FILE_END));
        _bytes_done += entry.size;
        return true;
    }
    QByteArray buffer(CHUNK_SIZE, Qt::Uninitialized);
    quint64 position = 0;
    bool unreadable = false;
    while (position < entry.size) {
        if (_stopped() != Stop::NONE)
            return false;
        // Never reads past the size in the manifest, so bytes appended since the walk are not
        // sent.
        const qint64 want = qint64(std::min<quint64>(quint64(CHUNK_SIZE), entry.size - position));
        const qint64 got = read_some(opened.fd.get(), buffer.data(), want);
        if (got < 0) {
            print_line(QStringLiteral("FOLDER SEND: read of %1 failed: %2")
                           .arg(display_path(entry.components), system_error_text(int(-got))));
            unreadable = true;
            break;
        }
        if (got == 0)
            break; // shrank since the walk: the receiver finds it short
        const QByteArrayView piece(buffer.constData(), got);
        // The hash runs from byte 0 even on a resume, so the digest in the end packet covers the
        // whole file and not just the part sent now.
        hash.update(piece);
        // With reads of 400 bytes and an offset of 1000, the pieces ending at 400 and 800 are only
        // hashed. The piece from 800 to 1200 skips 200 bytes and sends 200, and later pieces go
        // whole. A piece ending exactly at the offset has nothing to send.
        if (position + quint64(got) > offset) {
            // A resume's prefix is only hashed: the receiver holds those bytes.
            const qint64 skip = position >= offset ? 0 : qint64(offset - position);
            _sock->send_data(encode_folder_data(_folder_id, index, piece.sliced(skip)),
                             wire_type(ExtensionPacketType::FOLDER_DATA));
            _bytes_done += quint64(got - skip);
            ++_chunks;
            pacer.pause(_timing.chunk_pause);
            // `_chunks` runs on from file to file, so many small files also reach the batch pause.
            if (_chunks % FileTransferManager::BATCH_CHUNKS == 0)
                pacer.pause(_timing.batch_pause);
            _report(false);
        }
        position += quint64(got);
    }
    if (position < entry.size)
        _bytes_done += entry.size - position;
    end.status = quint8(unreadable ? FileEndStatus::UNREADABLE : FileEndStatus::WHOLE);
    // An empty file never enters the loop and ends with the digest of no bytes.
    end.sha256 = unreadable ? QByteArray(SHA256_SIZE, '\0') : hash.digest_so_far();
    _sock->send_data(encode_folder_file_end(end), wire_type(ExtensionPacketType::FOLDER_FILE_END));
    return true;
}

FolderSendEnd FolderSender::_run()
{
    QStringList details;
    for (const SkippedEntry &skipped : _walk.skipped)
        details << describe_skip(_walk.manifest.name, skipped);
    // Turns a stop into the end result. Only a local cancel sends a packet: a peer that cancelled
    // already knows, and an abandoned transfer ends without a word.
    const auto cancelled = [&](Stop stop) -> FolderSendEnd {
        if (stop == Stop::CANCELLED) {
            _sock->send_data(
                encode_folder_cancel({_folder_id, quint8(FolderCancelReason::CANCELLED)}),
                wire_type(ExtensionPacketType::FOLDER_CANCEL));
            return {false, QStringLiteral("Cancelled"), details.join(u'\n')};
        }
        if (stop == Stop::PEER_CANCELLED)
            return {false,
                    _peer_cancel == int(FolderCancelReason::BROKEN)
                        ? QStringLiteral("Receiver refused the rest of the folder")
                        : QStringLiteral("Cancelled by receiver"),
                    details.join(u'\n')};
        return {false, QStringLiteral("Cancelled"), details.join(u'\n')};
    };

    // Read through a handle that cannot leave the folder: a file swapped for a link since the
    // walk is not followed either.
    const QFileInfo picked(_root);
    // The picked path may itself be a link, so links are resolved once here, and the real parent
    // and name are what gets opened.
    const QFileInfo real(picked.canonicalFilePath());
    MadeFolder source = BeneathFolder::open(real.absolutePath(), real.fileName());
    if (!source.folder)
        return {false, source.error, details.join(u'\n')};
    _source = std::move(source.folder);

    const QByteArray manifest = encode_manifest(_walk.manifest);
    // Cuts the manifest into parts of at most MAX_MANIFEST_PART bytes: two and a half times that
    // size makes three parts, the last one half full. The offer follows them with the total size
    // and the digest of the joined bytes.
    for (qsizetype at = 0; at < manifest.size(); at += MAX_MANIFEST_PART)
        _sock->send_data(encode_folder_manifest_part(
                             {_folder_id, manifest.sliced(at, std::min(MAX_MANIFEST_PART,
                                                                       manifest.size() - at))}),
                         wire_type(ExtensionPacketType::FOLDER_MANIFEST));
    _sock->send_data(
        encode_folder_offer({_folder_id, quint64(manifest.size()), Sha256::of(manifest)}),
        wire_type(ExtensionPacketType::FOLDER_OFFER));
    print_line(QStringLiteral("FOLDER SEND: offered %1 entries, %2 bytes of manifest")
                   .arg(_walk.manifest.entries.size())
                   .arg(manifest.size()));

    if (_timing.on_wait)
        _timing.on_wait(SendWait::ACK, _timing.ack_timeout);
    const std::optional<FolderAnswer> answer = _await(_answer, _timing.ack_timeout);
    if (!answer) {
        // The stop is checked before the socket, so a cancelled transfer is reported as cancelled
        // even if the link has closed as well.
        if (const Stop stop = _stopped(); stop != Stop::NONE)
            return cancelled(stop);
        if (_sock->is_closed())
            return {false, QStringLiteral("Connection lost"), details.join(u'\n')};
        return {false, QStringLiteral("Timeout waiting for acknowledgment"), details.join(u'\n')};
    }
    if (!answer->accepted())
        return {false, refusal_text(*answer), details.join(u'\n')};

    const auto &entries = _walk.manifest.entries;
    // An index equal to the number of entries is allowed: all are settled, no file is sent and
    // only the end packet follows. A larger one would make the loop below read past the entries.
    if (answer->first_entry > entries.size())
        return {false, QStringLiteral("Receiver answered past the folder's end"),
                details.join(u'\n')};
    // Files the receiver has already settled count as done. For files of 10, 20 and 30 bytes and
    // an answer of entry 2 at byte 5, this adds 30 bytes and two files, and the send loop adds the
    // 5, so progress goes on from 35 of 60.
    for (quint32 i = 0; i < answer->first_entry; ++i)
        if (entries[i].kind == EntryKind::FILE) {
            _bytes_done += entries[i].size;
            ++_files_done;
        }
    print_line(QStringLiteral("FOLDER SEND: accepted, from entry %1 at byte %2")
                   .arg(answer->first_entry)
                   .arg(answer->offset));
    Pacer pacer(_timing.sleep);
    for (quint32 i = answer->first_entry; i < entries.size(); ++i) {
        if (entries[i].kind != EntryKind::FILE)
            continue;
        // The offset belongs to the first entry alone; later files start at 0. It is capped at the
        // file's size because it comes from the peer.
        const quint64 offset =
            i == answer->first_entry ? std::min(answer->offset, entries[i].size) : 0;
        _bytes_done += offset;
        if (!_send_file(i, offset, pacer))
            return cancelled(_stopped());
        ++_files_done;
        _report(false);
    }
    // Forced, since the last files may have finished within the reporting interval.
    _report(true);
    pacer.pause(_timing.end_pause);
    _sock->send_data(encode_folder_end({_folder_id, quint32(_walk.skipped.size())}),
                     wire_type(ExtensionPacketType::FOLDER_END));

    if (_timing.on_wait)
        _timing.on_wait(SendWait::VERDICT, _timing.verdict_timeout);
    const std::optional<FolderSummary> summary = _await(_summary, _timing.verdict_timeout);
    if (!summary) {
        if (const Stop stop = _stopped(); stop != Stop::NONE)
            return cancelled(stop);
        if (_sock->is_closed())
            return {false, QStringLiteral("Connection lost"), details.join(u'\n')};
        return {false, QStringLiteral("Timeout waiting for the receiver's summary"),
                details.join(u'\n')};
    }
    // The skipped count comes from the sender's own walk; the other two are the receiver's.
    QString counts = QStringLiteral("%1 received, %2 skipped, %3 failed")
                         .arg(summary->received)
                         .arg(_walk.skipped.size())
                         .arg(summary->failed);
    if (!summary->text.isEmpty())
        details.prepend(summary->text);
    // Prepended last, so the details read: counts, the receiver's text, then one line for each
    // skipped entry.
    details.prepend(counts);
    // Skipped entries do not prevent success; a failed file or an incomplete summary does.
    if (summary->complete && summary->failed == 0)
        return {true, {}, details.join(u'\n')};
    return {false, counts, details.join(u'\n')};
}

void FolderSender::run()
{
    FolderSendEnd end;
    try {
        end = _run();
    } catch (const std::exception &error) {
        // An exception while the socket is closed is shown as a lost connection, not by its own
        // text.
        end = {false, _sock->is_closed() ? QStringLiteral("Connection lost") : describe(error), {}};
    }
    print_line(QStringLiteral("FOLDER SEND: ended: %1")
                   .arg(end.success ? QStringLiteral("complete") : end.message));
    // Reached after a normal return and after a caught exception alike, so listeners get one end
    // for the run.
    emit ended(end);
}
