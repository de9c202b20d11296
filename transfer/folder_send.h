#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <QString>
#include <QThread>

#include "net/direct_socket.h"
#include "net/beneath_folder.h"
#include "net/tree_walk.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/folder_packets.h"

// How a folder send ended, for its row and the chat.
struct FolderSendEnd {
    bool success = false;
    QString message; // the row's text: empty on success
    QString details; // the receiver's summary and what the walk left out, one a line
};

// Sends one walked folder on the peer link: the manifest in parts and FOLDER_OFFER, the wait
// for the receiver's answer, then every file from where the answer says, each as FOLDER_DATA
// and FOLDER_FILE_END, then FOLDER_END and the wait for the receiver's summary. The pacing of
// `timing` applies to the chunks; its end pause comes once, before FOLDER_END. Reports only
// through its signals.
class FolderSender : public QThread
{
    Q_OBJECT

public:
    // `root` is the folder the walk listed, as the user picked it.
    FolderSender(DirectSocketPtr sock, QString root, TreeWalk walk, quint32 folder_id,
                 SendTiming timing);
    ~FolderSender() override;

    quint32 folder_id() const { return _folder_id; }
    const DirectSocketPtr &link() const { return _sock; }

    // Any thread; each only sets a flag or hands over an answer, and wakes the worker's wait.
    void cancel();
    // For a closing window: as cancel, without telling the peer.
    void abandon();
    void answer_received(const FolderAnswer &answer);
    void summary_received(const FolderSummary &summary);
    void cancelled_by_peer(quint8 reason);

signals:
    // Bytes of the folder's files sent so far (a resume counts what the receiver had).
    void progress(quint64 bytes_done, quint64 bytes_total, quint32 files_done, quint32 files);
    void ended(const FolderSendEnd &end);

protected:
    void run() override;

private:
    enum class Stop { NONE, CANCELLED, ABANDONED, PEER_CANCELLED };
    // The answer or the summary, once it came; none when stopped or timed out.
    template <class T>
    std::optional<T> _await(std::optional<T> &slot, std::chrono::milliseconds timeout);
    Stop _stopped() const;
    // Sends one file entry from `offset`; false once the send has stopped.
    bool _send_file(quint32 index, quint64 offset, Pacer &pacer);
    void _report(bool force);
    FolderSendEnd _run();

    const DirectSocketPtr _sock;
    const QString _root;
    const TreeWalk _walk;
    const quint32 _folder_id;
    const SendTiming _timing;
    std::optional<BeneathFolder> _source;

    std::mutex _lock;
    std::condition_variable _changed;
    std::optional<FolderAnswer> _answer;
    std::optional<FolderSummary> _summary;
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _abandoned{false};
    std::atomic<int> _peer_cancel{-1};

    quint64 _bytes_total = 0;
    quint64 _bytes_done = 0;
    quint32 _files = 0;
    quint32 _files_done = 0;
    quint64 _chunks = 0;
    std::chrono::steady_clock::time_point _last_report{};
};

Q_DECLARE_METATYPE(FolderSendEnd)

// The row's name for a folder: its name and how many files it holds.
QString folder_row_name(const QString &name, quint64 files);
