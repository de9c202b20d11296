#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QString>
#include <QThread>

#include "net/direct_socket.h"

using PauseLength = std::chrono::steady_clock::duration;

// Sleeps for `wanted`, the pause `asked` less what earlier sleeps overshot (zero when that was
// more), and returns how long the sleep took.
using PauseSleeper = std::function<PauseLength(PauseLength asked, PauseLength wanted)>;

// The program's sleeper: sleeps on the calling thread, not at all for a zero wait.
PauseLength sleep_for_pause(PauseLength asked, PauseLength wanted);

// The waits of a send. The defaults are the program's; tests shorten them, or record the
// pauses through `sleep` instead of sleeping.
struct SendTiming {
    std::chrono::milliseconds ack_timeout{90000};
    std::chrono::milliseconds chunk_pause{10};
    std::chrono::milliseconds batch_pause{150}; // after every BATCH_CHUNKS-th chunk
    std::chrono::milliseconds end_pause{200};   // before FILE_END
    PauseSleeper sleep = sleep_for_pause;
};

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
    void pause(PauseLength asked);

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

    FileTransferManager(DirectSocketPtr sock, QString filepath, SendTiming timing = {});
    ~FileTransferManager() override;

    // Both only set a flag or an event; neither waits or wakes a send in progress.
    void cancel();
    void acknowledge_received();
    // For a closing window: cancels without a line and ends the acknowledgement wait, so that
    // the thread ends promptly instead of sitting out its wait.
    void abandon();
    // The link this send runs on; one send at a time is the rule per link.
    const DirectSocketPtr &link() const { return sock; }

signals:
    void progress_update(quint64 bytes_sent, quint64 total);
    void transfer_complete();
    void transfer_error(const QString &message);
    void thread_finished();

protected:
    void run() override;

private:
    // The last act of every run.
    void _finish();

    DirectSocketPtr sock;
    const QString filepath;
    const SendTiming timing;
    std::atomic<bool> is_cancelled{false};
    std::atomic<bool> _abandoned{false};
    qint64 last_progress_percent = -1;
    OneShotEvent ack_received;
};
