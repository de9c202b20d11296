#pragma once

#include <atomic>
#include <chrono>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "net/chunk_budget.h"
#include "net/direct_socket.h"
#include "net/extensions.h"

// The one reader of the peer link: decodes each packet and reports it by its own signal.
class SocketListener : public QThread
{
    Q_OBJECT

public:
    explicit SocketListener(DirectSocketPtr sock, QObject *parent = nullptr);
    ~SocketListener() override;

    // After each chunk the next packets are read once a few chunks have come, a packet other
    // than a chunk has begun to arrive, or GATHER_WAIT has passed: a paced sender's chunks then
    // wake the window once per few chunks rather than once each. Only chunks wait: a packet
    // already read is never held back, nor is any other packet once its header is here. This
    // thread still wakes at each chunk's header to look at it; what the gather saves is the
    // window's wake-ups, so it is longer than the 40 ms it was before it looked.
    static constexpr std::chrono::milliseconds GATHER_WAIT{80};
    static constexpr quint64 GATHER_BYTES = DirectSocket::MAX_RECEIVE_MARK;

    // Tests set another wait here, before start().
    void set_gather_wait(std::chrono::milliseconds wait) { _gather_wait = wait; }

    // Ends the loop between packets; a blocked receive is ended only by closing the socket.
    void stop();

    // The packets emitted but not yet handled: whoever handles a signal other than
    // connection_lost releases held_bytes() of its arguments here, and the listener stops
    // reading while too much is waiting.
    const std::shared_ptr<ChunkBudget> &chunk_budget() const { return _chunk_budget; }

signals:
    void new_message(const QByteArray &payload);
    void peer_nickname_received(const QByteArray &payload);
    // `payload` is the whole FILE_START payload, for the extensions' trailer after the name.
    void file_start_received(const QString &filename, quint64 filesize, const QByteArray &payload);
    void file_chunk_received(const QByteArray &chunk);
    void file_end_received();
    void file_cancel_received();
    void file_ack_received();
    // Extension packets, decoded and within their bounds; a malformed one is dropped with a line.
    void hello_received(const Hello &hello);
    void file_digest_received(const FileDigest &digest);
    void file_verdict_received(const FileVerdict &verdict);
    void file_reject_received(const FileReject &reject);
    void verify_progress_received(const VerifyProgress &progress);
    void identity_proof_received(const QByteArray &payload);
    // Their bounds depend on the transfer they answer, so the window decodes them.
    void resume_offer_received(const QByteArray &payload);
    void resume_accept_received(const QByteArray &payload);
    void resume_refuse_received(const QByteArray &payload);
    void connection_lost(const QString &reason);

protected:
    void run() override;

private:
    void _relay_extension(const Packet &packet);
    void _hold(qint64 bytes);

    DirectSocketPtr sock;
    std::atomic<bool> running{true};
    std::chrono::milliseconds _gather_wait = GATHER_WAIT;
    const std::shared_ptr<ChunkBudget> _chunk_budget = std::make_shared<ChunkBudget>();
};
