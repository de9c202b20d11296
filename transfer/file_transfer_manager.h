#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <QString>
#include <QThread>

#include "net/direct_socket.h"
#include "net/extensions.h"
#include "transfer/sha256.h"

using PauseLength = std::chrono::steady_clock::duration;

// Sleeps for `wanted`, the pause `asked` less what earlier sleeps overshot (zero when that was
// more), and returns how long the sleep took.
using PauseSleeper = std::function<PauseLength(PauseLength asked, PauseLength wanted)>;

// The program's sleeper: sleeps on the calling thread, not at all for a zero wait.
PauseLength sleep_for_pause(PauseLength asked, PauseLength wanted);

// The two waits of a send for the receiver's answer.
enum class SendWait { ACK, VERDICT };

// The waits of a send. The defaults are the program's; tests shorten them, or record the
// pauses through `sleep` instead of sleeping.
struct SendTiming {
    std::chrono::milliseconds ack_timeout{90000};
    std::chrono::milliseconds chunk_pause{10};
    std::chrono::milliseconds batch_pause{150};       // after every BATCH_CHUNKS-th chunk
    std::chrono::milliseconds end_pause{200};         // before FILE_END
    std::chrono::milliseconds verdict_timeout{90000}; // after FILE_END of a verified transfer,
                                                      // again after each VERIFY_PROGRESS
    PauseSleeper sleep = sleep_for_pause;
    // Told on the worker's thread, as a wait for the receiver begins, how long it is: how a
    // test sees the program's own waits without sitting them out.
    std::function<void(SendWait, std::chrono::milliseconds)> on_wait = nullptr;
};

// The longest a sender waits for the verdict on a file of `filesize` however often the
// receiver's re-read reports progress: a disk that reads 4 MiB/s, with one wait to spare.
std::chrono::milliseconds verdict_wait_cap(std::chrono::milliseconds verdict_timeout,
                                           quint64 filesize);

// A share of `total` as a whole percentage: the quotient in double precision, times 100,
// truncated; 0 for a total of 0. Above 100 when more was done than declared.
qint64 whole_percent(quint64 done, quint64 total);

// The size of the file at `path` (links followed); throws Failure with the system's reason,
// also for a folder.
quint64 file_size_of(const QString &path);

// Sleeps for the pauses of a send so that, taken together, they last what was asked: the timer's
// overshoot on one pause is taken off the next, instead of adding up over thousands of chunks
// and slowing every transfer below the pacing's own ceiling.
class Pacer
{
public:
    explicit Pacer(PauseSleeper sleep = sleep_for_pause);
    // `spent`: how much of this pause has passed already, in work done inside it.
    void pause(PauseLength asked, PauseLength spent = PauseLength::zero());

private:
    PauseSleeper _sleep;
    PauseLength _overshoot{};
};

// A one-shot event: once set it stays set, so a set before the wait is not lost.
class OneShotEvent
{
public:
    void set();
    // True if the event was set within the timeout.
    bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _set = false;
};

// Sends one file on the peer link: FILE_START, the wait for FILE_ACK, paced FILE_CHUNKs, then
// FILE_END, or FILE_CANCEL once cancelled. Reports only through its signals.
class FileTransferManager : public QThread
{
    Q_OBJECT

public:
    static constexpr int BATCH_CHUNKS = 50;
    // A progress report at least this often in bytes, besides one per percent: at full speed a
    // percent of a big file takes seconds, and the window's rate would move in jumps.
    static constexpr quint64 PROGRESS_BYTES = quint64(64) << 20;

    // Where the send is. The worker changes it, through _enter() alone; any thread may read it.
    enum class Phase {
        STARTING,         // not yet announced
        AWAITING_ANSWER,  // FILE_START went out; waits for FILE_ACK or a resume offer
        SENDING,          // chunks go out
        AWAITING_VERDICT, // FILE_END went out; a verified send waits for the receiver's verdict
        ENDED,
    };
    Phase phase() const { return _phase.load(); }

    // With a trailer, FILE_START carries it and the send keeps the promises of its features.
    FileTransferManager(DirectSocketPtr sock, QString filepath, SendTiming timing = {},
                        std::optional<FileStartTrailer> trailer = std::nullopt);
    ~FileTransferManager() override;

    // Both only set a flag or an event; neither waits or wakes a send in progress.
    void cancel();
    void acknowledge_received();
    // The receiver's answers to a transfer with a trailer (any thread): a FILE_REJECT stops the
    // send before its next chunk, a FILE_VERDICT ends the wait after FILE_END.
    void reject_received(quint8 reason);
    void verdict_received(const FileVerdict &verdict);
    // The receiver's re-read of the written file moved on: with FEATURE_VERIFY_PROGRESS, the
    // wait for the verdict starts again.
    void verify_progress_received(const VerifyProgress &progress);
    // Resume (transfer/resume_send.cpp): a RESUME_OFFER's payload, decoded by the worker
    // against its file's size; a RESUME_REFUSE's reason.
    void offer_received(const QByteArray &payload);
    void resume_refused(quint8 reason);
    // The id of the trailer; 0 for a base transfer.
    quint32 wire_id() const { return _trailer ? _trailer->transfer_id : 0; }
    bool uses(TransferFeature feature) const { return _trailer && _trailer->has(feature); }
    // For a closing window: cancels without a line and ends the acknowledgement wait, so that
    // the thread ends promptly instead of sitting out its wait.
    void abandon();
    // The link this send runs on; one send at a time is the rule per link.
    const DirectSocketPtr &link() const { return sock; }

signals:
    void progress_update(quint64 bytes_sent, quint64 total);
    void transfer_complete();
    void transfer_error(const QString &message);
    // A verified send: the digest of the bytes sent, before FILE_DIGEST goes out; and, when the
    // receiver's differs, both, before transfer_error.
    void digest_ready(const QByteArray &sha256);
    void digests_differ(const QByteArray &sent, const QByteArray &received);
    // The receiver refused the rest of the file, before transfer_error with the same text.
    void rejected_by_receiver(const QString &message);
    // A resume: the worker's check of its own prefix, then where the file goes on from.
    void verifying(quint64 done, quint64 total);
    void resuming(quint64 offset);
    // A verified send's FILE_END went: it only waits for the verdict, and sends nothing more.
    void released();
    void thread_finished();

protected:
    void run() override;

private:
    void _enter(Phase next);
    // The last act of every run.
    void _finish();
    // After FILE_END of a verified send: the receiver's verdict, or a failure's text.
    void _await_verdict(const QByteArray &digest, quint64 filesize);
    void _wake_verdict_wait();
    void _note_wait(SendWait wait, std::chrono::milliseconds length) const;
    using Clock = std::chrono::steady_clock;
    enum class Answer { ACK, OFFER, STOPPED, TIMEOUT };
    struct Start {
        enum Kind { FROM, STOPPED, TIMED_OUT } kind;
        quint64 offset;
    };
    // The wait for FILE_ACK of a transfer that takes a RESUME_OFFER in its place; `hash` then
    // holds the prefix the send goes on from.
    Start _negotiate_start(quint64 filesize, std::optional<Sha256> &hash);
    Answer _await_answer(Clock::time_point deadline, bool take_offers, QByteArray &offer);
    void _wake_answer_wait();

    DirectSocketPtr sock;
    const QString filepath;
    const SendTiming timing;
    std::atomic<bool> is_cancelled{false};
    std::atomic<bool> _abandoned{false};
    std::atomic<Phase> _phase{Phase::STARTING};
    qint64 last_progress_percent = -1;
    quint64 last_progress_bytes = 0;
    OneShotEvent ack_received;
    const std::optional<FileStartTrailer> _trailer;
    // -1 until a FILE_REJECT came, then its reason.
    std::atomic<int> _reject_reason{-1};
    // The run's count, for the line that tells where a rejection met the send.
    std::atomic<quint64> _bytes_sent{0};
    std::mutex _verdict_lock;
    std::condition_variable _verdict_changed;
    std::optional<FileVerdict> _verdict;
    std::optional<VerifyProgress> _verify_progress; // the latest

    std::mutex _answer_lock;
    std::condition_variable _answer_changed;
    int _acks = 0;
    std::deque<QByteArray> _offers;
    bool _withdrawn = false; // a RESUME_REFUSE after this side's RESUME_ACCEPT
};

// The sender's row text for a FILE_REJECT's reason.
QString rejection_text(quint8 reason);
