#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include "net/packet.h"
#include "net/unique_fd.h"

struct PeerAddress {
    QString ip;
    quint16 port = 0;
};

// The connected IPv4 TCP socket of the peer link, shared by the window, the packet listener
// and the sending workers. Sends hold `_lock` for one whole packet; one thread receives.
//
// close() shuts the link down and marks it closed, but the descriptor is released only by the
// destructor, when the last holder lets go: a thread still inside a call can never reach a
// descriptor number that the system has since handed to another file or socket.
class DirectSocket
{
public:
    static constexpr std::chrono::milliseconds LINK_TIMEOUT = std::chrono::seconds(7200);
    static constexpr int BUFFER_SIZE = 2097152;
    static constexpr qsizetype RECEIVE_PIECE = 65536;
    // The most a wait asks to have arrived before it wakes: well inside the receive buffer,
    // which must hold that much for the wait to end.
    static constexpr quint64 MAX_RECEIVE_MARK = quint64(BUFFER_SIZE) / 2;

    // Takes a connected stream socket and configures it.
    explicit DirectSocket(UniqueFd socket);
    DirectSocket(const DirectSocket &) = delete;
    DirectSocket &operator=(const DirectSocket &) = delete;

    // The descriptor, for address queries; -1 when none is held.
    int raw_socket() const { return _fd.get(); }
    std::optional<PeerAddress> peer_address() const;

    void send_data(QByteArrayView data, DataPacketType data_type);
    QByteArray recv_all(quint64 n);
    // The same into `buffer`, which is replaced and whose memory is reused when it is not shared.
    void recv_all_into(QByteArray &buffer, quint64 n);
    // Called between packets. Returns at once when anything is waiting to be read. Otherwise
    // waits until `bytes` have arrived (at most MAX_RECEIVE_MARK), the header of a packet other
    // than FILE_CHUNK has arrived, the stream ends or fails, close() is called, or `at_most`
    // has passed (never longer than a receive's deadline). Reads nothing; times out silently.
    void wait_for_more(quint64 bytes, std::chrono::milliseconds at_most);
    void close() noexcept;
    bool is_closed() const { return _closed.load(); }

    // Tests shorten the two-hour wait of each receive and each packet's send through this.
    void set_timeout(std::chrono::milliseconds timeout) { _timeout.store(timeout); }
    // Tests take the path of kernels without a TCP peek offset (SO_PEEK_OFF) through this.
    void set_peek_offsets(bool use) { _peek_offsets = use; }

private:
    void _configure_socket_for_large_transfers();
    void _send_all(struct iovec *parts, int count);
    void _wake_when_readable(quint64 missing);
    std::optional<PacketHeader> _peek_header(quint64 at);

    const UniqueFd _fd;
    std::mutex _lock;
    std::atomic<bool> _closed{false};
    std::atomic<std::chrono::milliseconds> _timeout{LINK_TIMEOUT};
    // Only the receiving thread uses these.
    int _receive_mark = 1; // SO_RCVLOWAT as last set
    bool _peek_offsets = true;
    bool _peek_offset_set = false;
    QByteArray _peek_copy; // what a peek without an offset copies, up to the header it wants
};

using DirectSocketPtr = std::shared_ptr<DirectSocket>;
Q_DECLARE_METATYPE(DirectSocketPtr)
