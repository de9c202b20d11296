/*
 * Sends one file over a connected socket and reports how it ended. run does the whole job: it
 * announces the file with FILE_START, waits for the answer, sends the chunks with pauses kept by a
 * Pacer, then sends FILE_END, and with FEATURE_VERIFY also a digest whose verdict it waits for.
 * The calls that cancel, reject or deliver an answer may come from another thread; they set flags
 * or store the answer under a lock, then wake the wait run may be in. Each way out of run goes
 * through _finish, which emits thread_finished.
 */
#include "transfer/file_transfer_manager.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include "app/format.h"
#include "net/diagnostics.h"
#include "net/file_state.h"
#include "net/file_system.h"
#include "net/packet.h"
#include "net/socket_error.h"
#include "transfer/sha256.h"

// Truncates, so 999 of 1000 bytes is 99 and not 100. An empty file gives 0 instead of a division
// by zero.
qint64 whole_percent(quint64 done, quint64 total)
{
    if (total == 0)
        return 0;
    return qint64(double(done) / double(total) * 100.0);
}

// Adds one second for each full 4 MiB of the file: with a verdict_timeout of 30 s, a 1 GiB file
// gives 30 + 256 = 286 s, and one below 4 MiB gets no extra.
std::chrono::milliseconds verdict_wait_cap(std::chrono::milliseconds verdict_timeout,
                                           quint64 filesize)
{
    return verdict_timeout + std::chrono::seconds(filesize / (4ull * 1024 * 1024));
}

quint64 file_size_of(const QString &path)
{
    // A folder has a size but no bytes to send; refusing it here keeps FILE_START off the link.
    return size_of_file(path);
}

// Returns the time measured, not the time asked for, since sleep_for may run over; Pacer needs the
// real length to take the excess off later pauses. A wanted length of zero returns without
// touching the clock.
PauseLength sleep_for_pause(PauseLength, PauseLength wanted)
{
    if (wanted <= PauseLength::zero())
        return PauseLength::zero();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(wanted);
    return std::chrono::steady_clock::now() - start;
}

Pacer::Pacer(PauseSleeper sleep)
    : _sleep(std::move(sleep))
{}

void Pacer::pause(PauseLength asked, PauseLength spent)
{
    // A send at full speed has no pauses: nothing to sleep, nothing to carry over.
    if (asked <= PauseLength::zero())
        return;
    // With asked 10 ms, spent 3 ms and nothing carried over, this wants 7 ms; if the sleep takes 9
    // ms, _overshoot becomes 3 + 9 - 10 = 2 ms and the same pause next time wants 5 ms. An excess
    // larger than one pause is worked off over several: 25 ms carried into a 10 ms pause with
    // nothing spent skips it and leaves 15 ms.
    const PauseLength wanted = std::max(asked - _overshoot - spent, PauseLength::zero());
    // What this sleep took beyond the pause, or what is left over from before when it was
    // skipped, comes off the next one.
    _overshoot += spent + _sleep(asked, wanted) - asked;
}

void OneShotEvent::set()
{
    {
        std::lock_guard guard(_mutex);
        _set = true;
    }
    _changed.notify_all();
}

// The predicate makes a set that came before the wait count, so an acknowledgment that beats the
// sender to it is not lost. Neither method clears _set: once set, later waits return true at once.
// False means the time ran out.
bool OneShotEvent::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, timeout, [this] { return _set; });
}

FileTransferManager::FileTransferManager(DirectSocketPtr sock, QString filepath, SendTiming timing,
                                         std::optional<FileStartTrailer> trailer)
    : sock(std::move(sock))
    , filepath(std::move(filepath))
    , timing(timing)
    , _trailer(std::move(trailer))
{}

// The reason is a byte from the peer, so a value outside the four cases is possible and gets the
// general text after the switch.
QString rejection_text(quint8 reason)
{
    switch (RejectReason(reason)) {
    case RejectReason::CANCELLED:
        return QStringLiteral("Cancelled by receiver");
    case RejectReason::DECLINED:
        return QStringLiteral("Declined by receiver");
    case RejectReason::LAPSED:
        return QStringLiteral("Receiver did not answer");
    case RejectReason::WRITE_FAILED:
        return QStringLiteral("Receiver could not write the file");
    }
    return QStringLiteral("Rejected by receiver");
}

FileTransferManager::~FileTransferManager() = default;

void FileTransferManager::cancel()
{
    print_line(QStringLiteral("FILE SEND: Cancel requested"));
    is_cancelled = true;
    _wake_verdict_wait();
    _wake_answer_wait();
}

void FileTransferManager::reject_received(quint8 reason)
{
    // The reason comes first: whoever sees the flag reads it.
    int expected = -1;
    // The first reason is kept: the exchange succeeds only while the value is still -1, which no
    // quint8 can equal. run reads a value of 0 or more as a rejection and -1 as a plain cancel.
    _reject_reason.compare_exchange_strong(expected, reason);
    is_cancelled = true;
    // Read after the flag: the send goes on by at most the chunk it is in.
    print_line(QStringLiteral("FILE SEND: Receiver's rejection came at %1 bytes sent")
                   .arg(QString::number(_bytes_sent.load())));
    ack_received.set();
    _wake_verdict_wait();
    _wake_answer_wait();
}

// The first verdict stands and later ones are dropped, so the result cannot change after
// _await_verdict has been woken.
void FileTransferManager::verdict_received(const FileVerdict &verdict)
{
    {
        std::lock_guard guard(_verdict_lock);
        if (!_verdict)
            _verdict = verdict;
    }
    _verdict_changed.notify_all();
}

void FileTransferManager::verify_progress_received(const VerifyProgress &progress)
{
    {
        std::lock_guard guard(_verdict_lock);
        _verify_progress = progress;
    }
    _verdict_changed.notify_all();
}

// Without the empty lock, a flag set between the waiter's test and its sleep would send its
// notification to nobody, and the wait would last to its deadline.
void FileTransferManager::_wake_verdict_wait()
{
    // Taking the lock orders the flag set before it with the waiter's test of it.
    {
        std::lock_guard guard(_verdict_lock);
    }
    _verdict_changed.notify_all();
}

// Serves two waits: the count under _answer_lock with its condition variable, and the one-shot
// event on which run blocks when FEATURE_RESUME is not in use.
void FileTransferManager::acknowledge_received()
{
    {
        std::lock_guard guard(_answer_lock);
        ++_acks;
    }
    _answer_changed.notify_all();
    ack_received.set();
}

void FileTransferManager::abandon()
{
    // The flag comes first: a wait woken by this must find the run cancelled.
    is_cancelled = true;
    // run skips opening the file on this flag, so it must follow is_cancelled: set the other way
    // round, the read loop could start on a file that was never opened.
    _abandoned = true;
    ack_received.set();
    _wake_verdict_wait();
    _wake_answer_wait();
}

// Failures of the announcement, a chunk or the end are caught where they occur to get their own
// message; others, such as a failing open or read, reach the handlers at the bottom. Paths that
// return early call _finish themselves.
void FileTransferManager::run()
{
    try {
        if (!QFileInfo::exists(filepath)) {
            emit transfer_error(QStringLiteral("File not found"));
            _finish();
            return;
        }
        const QString filename = QFileInfo(filepath).fileName();
        // Read once: the declared size is also the loop's bound.
        const quint64 filesize = file_size_of(filepath);
        // The version announced: a file written to during the send is not the one announced.
        const std::optional<qint64> mtime = modification_time_ns(filepath);
        print_line(QStringLiteral("FILE SEND: Starting %1, %2 bytes (%3)")
                       .arg(filename, QString::number(filesize), format_file_size(filesize)));

        // Hashed as read, so that the file is read once; a resume fills it with the prefix.
        std::optional<Sha256> hash;
        if (uses(FEATURE_VERIFY))
            hash.emplace();
        quint64 start_offset = 0;
        try {
            const QByteArray payload =
                _trailer ? encode_file_start_with_trailer(filesize, filename, *_trailer)
                         : encode_file_start(filesize, filename);
            print_line(QStringLiteral("FILE SEND: Packed filesize as %1 bytes").arg(filesize));
            sock->send_data(payload, DataPacketType::FILE_START);
            _enter(Phase::AWAITING_ANSWER);
            print_line(QStringLiteral("FILE SEND: Waiting for receiver acknowledgment..."));
            Start start{Start::FROM, 0};
            if (uses(FEATURE_RESUME)) {
                start = _negotiate_start(filesize, hash);
            } else {
                _note_wait(SendWait::ACK, timing.ack_timeout);
                if (!ack_received.wait(timing.ack_timeout))
                    start.kind = Start::TIMED_OUT;
            }
            start_offset = start.offset;
            // Only a timeout stops here. A run cancelled during the wait goes on with the loop
            // skipped, so that the common end below sends FILE_CANCEL and reports the reason.
            if (start.kind == Start::TIMED_OUT) {
                print_line(QStringLiteral("FILE SEND: Timeout waiting for acknowledgment"));
                emit transfer_error(
                    QStringLiteral("Receiver did not acknowledge - transfer cancelled"));
                _finish();
                return;
            }
            if (!is_cancelled)
                print_line(
                    QStringLiteral("FILE SEND: Acknowledgment received, starting transfer..."));
        } catch (const Failure &error) {
            print_line(
                QStringLiteral("FILE SEND: Failed to send metadata: %1").arg(error.description()));
            emit transfer_error(
                QStringLiteral("Failed to send file info: %1").arg(error.description()));
            _finish();
            return;
        }

        // Counts from the start of the file, not of this run: a 1000 byte file resumed at 400
        // starts here with 400 and sends 600 more.
        quint64 bytes_sent = start_offset;
        _bytes_sent = bytes_sent;
        _enter(Phase::SENDING);
        quint64 chunk_count = 0;
        Pacer pacer(timing.sleep);
        // Why the bytes sent are not the file announced; the receiver must not call it whole.
        QString changed;
        {
            QFile file(filepath);
            if (!_abandoned && !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                throw Failure(file.errorString());
            if (start_offset > 0 && !is_cancelled) {
                if (!file.seek(qint64(start_offset)))
                    throw Failure(file.errorString());
                print_line(QStringLiteral("FILE SEND: Resuming at %1 bytes")
                               .arg(QString::number(start_offset)));
                emit resuming(start_offset);
            }
            // One chunk in memory at a time: the buffer is reused for every read.
            QByteArray chunk(CHUNK_SIZE, Qt::Uninitialized);
            // The flag is tested once a chunk, so a cancel takes effect after the chunk in hand
            // and its pauses. An empty file skips the loop and goes straight to the end.
            while (bytes_sent < filesize && !is_cancelled) {
                // A file that grew since FILE_START still sends only what was announced.
                const qint64 got = file.read(
                    chunk.data(), qint64(std::min<quint64>(CHUNK_SIZE, filesize - bytes_sent)));
                if (got < 0)
                    throw Failure(file.errorString());
                if (got == 0)
                    break;
                const QByteArrayView piece(chunk.constData(), got);
                try {
                    sock->send_data(piece, DataPacketType::FILE_CHUNK);
                } catch (const Failure &error) {
                    print_line(QStringLiteral("FILE SEND: Socket error at %1 bytes: %2")
                                   .arg(QString::number(bytes_sent), error.description()));
                    emit transfer_error(
                        QStringLiteral("Connection lost at %1 bytes").arg(bytes_sent));
                    _finish();
                    return;
                }
                bytes_sent += quint64(got);
                _bytes_sent = bytes_sent;
                ++chunk_count;

                const qint64 progress_percent = whole_percent(bytes_sent, filesize);
                // On a huge file one percent can be many chunks, and the byte limit keeps the
                // progress moving in between. The old percent must stay until the log test below,
                // which prints a multiple of 5 once.
                if (progress_percent != last_progress_percent
                    || bytes_sent - last_progress_bytes >= PROGRESS_BYTES) {
                    emit progress_update(bytes_sent, filesize);
                    last_progress_bytes = bytes_sent;
                    if (progress_percent % 5 == 0 && progress_percent != last_progress_percent)
                        print_line(QStringLiteral("FILE SEND: %1/%2 (%3%)")
                                       .arg(bytes_sent)
                                       .arg(filesize)
                                       .arg(progress_percent));
                    last_progress_percent = progress_percent;
                }
                // The digest of a chunk already sent is worked out inside the pause after it,
                // so a verified send keeps the pacing of a base one.
                PauseLength hashing{};
                if (hash) {
                    const auto began = std::chrono::steady_clock::now();
                    hash->update(piece);
                    hashing = std::chrono::steady_clock::now() - began;
                }
                pacer.pause(timing.chunk_pause, hashing);
                if (chunk_count % BATCH_CHUNKS == 0)
                    pacer.pause(timing.batch_pause);
            }
            if (!is_cancelled) {
                // Asks the open descriptor and not the path, so the state is that of the file
                // actually read even if another now has its name. A file that grew fails the size
                // test although all announced bytes went out; without an mtime from the start only
                // the size is compared.
                const std::optional<FileState> now = state_of_descriptor(file.handle());
                if (bytes_sent < filesize)
                    changed = QStringLiteral("File shrank while being sent");
                else if (!now || now->size != filesize || (mtime && now->mtime_ns != *mtime))
                    changed = QStringLiteral("File changed while being sent");
                if (!changed.isEmpty())
                    print_line(QStringLiteral("FILE SEND: %1: %2 of %3 bytes sent, %4 bytes now")
                                   .arg(changed, QString::number(bytes_sent),
                                        QString::number(filesize),
                                        now ? QString::number(now->size) : QStringLiteral("?")));
            }
        }

        if (!changed.isEmpty() && !is_cancelled) {
            // FILE_CANCEL is the only end a base receiver takes as a failure.
            try {
                sock->send_data({}, DataPacketType::FILE_CANCEL);
            } catch (const Failure &) {
                // The peer learns of the end when the link goes; nothing more to tell.
            }
            emit transfer_error(changed);
        } else if (is_cancelled) {
            try {
                sock->send_data({}, DataPacketType::FILE_CANCEL);
            } catch (const Failure &) {
                // The peer learns of the end when the link goes; nothing more to tell.
            }
            // A value of -1 here means the run was cancelled without a rejection; reject_received
            // stores its reason before the flag, so a rejection is not mistaken for a plain
            // cancel.
            if (const int reason = _reject_reason; reason >= 0) {
                const QString text = rejection_text(quint8(reason));
                print_line(QStringLiteral("FILE SEND: Rejected by receiver at %1 bytes: %2")
                               .arg(QString::number(bytes_sent), text));
                emit rejected_by_receiver(text);
                emit transfer_error(text);
            } else {
                emit transfer_error(QStringLiteral("Transfer cancelled"));
                print_line(QStringLiteral("FILE SEND: Cancelled"));
            }
        } else {
            try {
                pacer.pause(timing.end_pause);
                QByteArray digest;
                if (hash) {
                    digest = hash->digest_so_far();
                    emit digest_ready(digest);
                    sock->send_data(encode_file_digest({_trailer->transfer_id, digest}),
                                    wire_type(ExtensionPacketType::FILE_DIGEST));
                }
                sock->send_data({}, DataPacketType::FILE_END);
                if (hash) {
                    _enter(Phase::AWAITING_VERDICT);
                    emit released();
                    print_line(QStringLiteral("FILE SEND: %1 bytes sent, SHA-256 %2, waiting for "
                                              "the receiver's verdict")
                                   .arg(QString::number(bytes_sent), Sha256::hex(digest)));
                    _await_verdict(digest, filesize);
                } else {
                    // Without verification, success only means that FILE_END was handed to the
                    // socket; no answer from the receiver is awaited.
                    emit transfer_complete();
                    print_line(
                        QStringLiteral("FILE SEND: Complete - %1 bytes sent").arg(bytes_sent));
                }
            } catch (const Failure &error) {
                print_line(QStringLiteral("FILE SEND: Error sending completion: %1")
                               .arg(error.description()));
                emit transfer_error(
                    QStringLiteral("Error completing transfer: %1").arg(error.description()));
            }
        }
    } catch (const Failure &error) {
        print_line(QStringLiteral("FILE SEND ERROR: %1").arg(error.description()));
        emit transfer_error(error.description());
    } catch (const std::exception &error) {
        const QString description = QString::fromLocal8Bit(error.what());
        print_line(QStringLiteral("FILE SEND ERROR: %1").arg(description));
        emit transfer_error(description);
    }
    _finish();
}

void FileTransferManager::_note_wait(SendWait wait, std::chrono::milliseconds length) const
{
    if (timing.on_wait)
        timing.on_wait(wait, length);
}

void FileTransferManager::_await_verdict(const QByteArray &digest, quint64 filesize)
{
    const auto cap = Clock::now() + verdict_wait_cap(timing.verdict_timeout, filesize);
    auto deadline = Clock::now() + timing.verdict_timeout;
    _note_wait(SendWait::VERDICT, timing.verdict_timeout);
    // Only progress that moves on restarts the wait, never past the cap.
    std::optional<quint64> shown;
    // Runs inside the wait's predicate with _verdict_lock held. The transfer id and total must
    // match, and done must pass the last one shown: after 500, another 500 does not extend the
    // wait but 501 does.
    const auto moved = [&] {
        return uses(FEATURE_VERIFY_PROGRESS) && _verify_progress
               && _verify_progress->transfer_id == wire_id() && _verify_progress->total == filesize
               && (!shown || _verify_progress->done > *shown);
    };
    bool arrived = false;
    std::optional<FileVerdict> verdict;
    std::unique_lock guard(_verdict_lock);
    for (;;) {
        arrived = _verdict_changed.wait_until(
            guard, deadline, [&] { return _verdict || is_cancelled.load() || moved(); });
        if (!arrived || _verdict || is_cancelled)
            break;
        // Past the cap, reports that still come in do not count: the wait is over.
        if (Clock::now() >= cap) {
            arrived = false;
            break;
        }
        const VerifyProgress progress = *_verify_progress;
        if (!shown)
            print_line(
                QStringLiteral("FILE SEND: The receiver is re-reading the file from its disk"));
        shown = progress.done;
        // With a 30 s timeout and a cap of 286 s, a report at 270 s moves the deadline to 286 s,
        // not 300 s.
        deadline = std::min(Clock::now() + timing.verdict_timeout, cap);
        // A slot called directly from the signal may take time or call back into this object, and
        // cancel takes the same lock. A verdict that comes meanwhile is stored and found by the
        // predicate before the next sleep.
        guard.unlock();
        emit verifying(progress.done, progress.total);
        guard.lock();
    }
    verdict = _verdict;
    guard.unlock();
    if (const int reason = _reject_reason; reason >= 0) {
        const QString text = rejection_text(quint8(reason));
        print_line(QStringLiteral("FILE SEND: Rejected by receiver after the end: %1").arg(text));
        emit rejected_by_receiver(text);
        emit transfer_error(text);
    } else if (verdict && verdict->matched()) {
        print_line(QStringLiteral("FILE SEND: Complete - receiver's SHA-256 matches"));
        emit transfer_complete();
    } else if (verdict) {
        print_line(QStringLiteral("FILE SEND: Receiver's verdict %1, its SHA-256 %2")
                       .arg(QString::number(verdict->code), Sha256::hex(verdict->receiver_sha256)));
        emit digests_differ(digest, verdict->receiver_sha256);
        emit transfer_error(verdict->code == quint8(Verdict::NOT_KEPT)
                                ? QStringLiteral("Receiver could not keep the file")
                                : QStringLiteral("Checksum mismatch"));
    } else {
        // Woken by a cancel, or not at all.
        if (!arrived)
            print_line(QStringLiteral("FILE SEND: Timeout waiting for the receiver's verdict"));
        // Having arrived without a verdict or a rejection means a cancel. Past the cap arrived was
        // set to false, so that end reads as a timeout.
        emit transfer_error(arrived ? QStringLiteral("Transfer cancelled")
                                    : QStringLiteral("Receiver did not confirm the checksum"));
    }
}

// Entering the same phase twice passes too. Q_ASSERT is normally compiled out of release builds,
// where the order rests on the callers alone.
void FileTransferManager::_enter(Phase next)
{
    // Forward only: a send never goes back to an earlier phase.
    Q_ASSERT(next >= _phase.load());
    _phase = next;
}

void FileTransferManager::_finish()
{
    _enter(Phase::ENDED);
    print_line(QStringLiteral("FILE SEND: Thread finishing, emitting cleanup signal"));
    emit thread_finished();
}
