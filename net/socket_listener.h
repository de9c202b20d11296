#pragma once

#include <atomic>
#include <chrono>

#include <QByteArray>
#include <QString>
#include <QThread>

#include "net/chunk_budget.h"
#include "net/direct_socket.h"
#include "net/packet.h"
#include "net/tls_settle.h"

// The one reader of the peer link: reads each packet, its length checked before its body, and
// reports it.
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
    // Before start(), for a link whose own HELLO offered the upgrade and whose socket holds its
    // writes: the packets up to the peer's HELLO settle the link (UpgradeRule), on this thread
    // before any byte after them is read, and link_settled tells how.
    void set_upgrade(TlsOffer offer) { _offer = std::move(offer); }

    // Ends the loop, and a receive or wait under way, at once; the link itself is left as it
    // is, for its owner to close.
    void stop();

    // The packets emitted but not yet handled: whoever handles a signal other than
    // connection_lost releases held_bytes() of its arguments here, and the listener stops
    // reading while too much is waiting.
    const std::shared_ptr<ChunkBudget> &chunk_budget() const { return _chunk_budget; }

signals:
    // Every packet as it was read, in order; whoever handles it routes it by its type, and
    // releases held_bytes(packet) in the budget once done.
    void packet_received(const Packet &packet);
    void connection_lost(const QString &reason);
    // Once, for a link given an upgrade: before any packet read inside TLS, or before the
    // packet that showed the link plain.
    void link_settled(const LinkSettlement &settlement);

protected:
    void run() override;

private:
    void _hold(qint64 bytes);
    Packet _read_one();
    void _hand_on(const Packet &packet);
    void _settle();

    DirectSocketPtr sock;
    std::atomic<bool> running{true};
    std::chrono::milliseconds _gather_wait = GATHER_WAIT;
    std::optional<TlsOffer> _offer;
    bool _settled = false;
    const std::shared_ptr<ChunkBudget> _chunk_budget = std::make_shared<ChunkBudget>();
};
