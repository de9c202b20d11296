#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include "net/link_counters.h"
#include "net/packet.h"
#include "net/socket_error.h"
#include "net/unique_fd.h"

class TlsChannel;

// The encrypted link failed: its handshake, a record, an alert of the peer's, or the checks
// that follow the handshake. Nothing from inside it is handed on.
class TlsFailure : public SocketError
{
public:
    explicit TlsFailure(const QString &reason)
        : SocketError(SocketErrorKind::LinkFailure,
                      QStringLiteral("Encrypted link failed: ") + reason)
        , _reason(reason)
    {}
    const QString &reason() const { return _reason; }

private:
    QString _reason;
};

// A receive ended by stop_receiving(): the reader was told to stop, the link is not lost.
class ReceiveStopped
{
};

struct PeerAddress {
    QString ip;
    quint16 port = 0;
};

// The connected IPv4 TCP socket of the peer link, shared by the window, the packet listener
// and the sending workers. Packets are written whole, one at a time, in the order they were
// handed over: by a thread of the socket's own, or by a sending worker on its turn when
// nothing waits before its packet. One thread receives. The window only posts, and so never
// waits for a link that takes no data.
//
// A failed send ends the link: the socket is shut down, and the listener's receive reports
// the loss. close() shuts the link down and marks it closed, but the descriptor is released
// only by the destructor, when the last holder lets go: a thread still inside a call can never
// reach a descriptor number that the system has since handed to another file or socket.
//
// An encrypted link (start_tls) has one owner of its I/O: the socket's own thread polls the
// descriptor, drives the TlsChannel, encrypts each packet whole and decrypts into a bounded
// plaintext buffer. The receiving thread and the senders only hand packets over and take
// plaintext, under the lock; none of them touches OpenSSL or the descriptor.
class DirectSocket
{
public:
    static constexpr std::chrono::milliseconds LINK_TIMEOUT = std::chrono::seconds(7200);
    // The bound on data that waits for acknowledgement, as long as the keepalive takes to
    // give an idle link up (30 s, then 9 probes 10 s apart).
    static constexpr std::chrono::milliseconds USER_TIMEOUT = std::chrono::seconds(120);
    // Posted packets not yet written, header and payload, past which post_data refuses more;
    // one packet is always taken when none waits.
    static constexpr qsizetype MAX_POSTED_BYTES = 4 * 1024 * 1024;
    static constexpr int BUFFER_SIZE = 2097152;
    static constexpr qsizetype RECEIVE_PIECE = 65536;
    // The most a wait asks to have arrived before it wakes: well inside the receive buffer,
    // which must hold that much for the wait to end.
    static constexpr quint64 MAX_RECEIVE_MARK = quint64(BUFFER_SIZE) / 2;
    // Encrypted link: decrypted bytes not yet taken by the receiving thread past which the I/O
    // thread stops reading the socket, and records not yet written past which it encrypts no
    // further packet (so that a sender's pace follows the link).
    static constexpr qsizetype MAX_UNTAKEN_PLAINTEXT = qsizetype(MAX_RECEIVE_MARK) + 256 * 1024;
    static constexpr qsizetype MAX_UNSENT_RECORDS = 512 * 1024;

    // Takes a connected stream socket and configures it.
    explicit DirectSocket(UniqueFd socket);
    DirectSocket(const DirectSocket &) = delete;
    DirectSocket &operator=(const DirectSocket &) = delete;
    ~DirectSocket();

    // The descriptor, for address queries; -1 when none is held.
    int raw_socket() const { return _fd.get(); }
    std::optional<PeerAddress> peer_address() const;

    // Returns once the packet is handed to the system whole; throws its failure. For the
    // sending workers, whose pacing follows the link.
    void send_data(QByteArrayView data, DataPacketType data_type);
    // Queues a copy of the packet behind those handed over before, and returns at once. Throws
    // only when the link has failed or is closed, or when too much waits already.
    void post_data(QByteArrayView data, DataPacketType data_type);
    // The system's counts for the link; none when it keeps none.
    std::optional<LinkCounters> counters() const { return link_counters(_fd.get()); }
    QByteArray recv_all(quint64 n);
    // The same into `buffer`, which is replaced and whose memory is reused when it is not shared.
    void recv_all_into(QByteArray &buffer, quint64 n);
    // Called between packets. Returns at once when anything is waiting to be read. Otherwise
    // waits until `bytes` have arrived (at most MAX_RECEIVE_MARK), the header of a packet other
    // than FILE_CHUNK has arrived, the stream ends or fails, close() is called, or `at_most`
    // has passed (never longer than a receive's deadline). Reads nothing; times out silently.
    void wait_for_more(quint64 bytes, std::chrono::milliseconds at_most);
    // A receive and a send that waits for room end at once; what was posted still goes out
    // when the system takes it without waiting.
    void close() noexcept;
    bool is_closed() const { return _closed.load(); }
    // For whoever stops the receiving thread: its receive and waits end at once (a receive
    // throws ReceiveStopped) without touching the link, so the peer sees nothing of it.
    void stop_receiving() noexcept;
    bool receive_stopped() const { return _receive_stopped.load(); }

    // The upgrade (net/direct_socket_tls.cpp). From hold_writes() on, the packets handed over
    // wait; those handed over before still go. Senders wait, bounded by the link's time-out.
    void hold_writes();
    // The held packets go out as they are, in order. For the receiving thread.
    void release_plain();
    // For the receiving thread, right after the packet that agreed the upgrade and before it
    // reads any more: this socket's thread runs the handshake on `channel`, sends
    // `first_packet` (a whole wire packet) as the first inside TLS, then the held packets.
    // The handshake and the peer's first packet must come by `deadline` (see tls_verified);
    // from here on every receive takes plaintext.
    void start_tls(std::unique_ptr<TlsChannel> channel, QByteArray first_packet,
                   std::chrono::steady_clock::time_point deadline, QByteArray own_key);
    // What the handshake established: the peer's key, the comparison code, version and suite.
    struct TlsSummary {
        QByteArray peer_key;
        QString code;
        QString version;
        QString cipher_suite;
    };
    // The receiving thread checked the peer's first packet: the deadline no longer applies.
    // Returns what the handshake established.
    TlsSummary tls_verified();
    bool encrypted() const { return _encrypted.load(); }
    // For the receiving thread between packets: waits until a byte can be read, the stream
    // ends, close() is called or `deadline` passes (false then).
    bool wait_readable(std::chrono::steady_clock::time_point deadline);

    // Tests shorten the two-hour wait of each receive and each packet's send through this.
    void set_timeout(std::chrono::milliseconds timeout) { _timeout.store(timeout); }
    // Tests take the path of kernels without a TCP peek offset (SO_PEEK_OFF) through this.
    void set_peek_offsets(bool use) { _peek_offsets = use; }

private:
    struct Outgoing {
        QByteArray header;
        QByteArray copy;        // a posted packet's own payload
        QByteArrayView payload; // `copy`, or the bytes of a caller that waits
        bool posted = false;
        bool owned_by_sender = false; // written on the sender's own turn, not by the writer
        size_t sent = 0;              // of header and payload together
        bool done = false;
        std::optional<SocketError> failure;

        size_t size() const { return size_t(header.size()) + size_t(payload.size()); }
    };
    using OutgoingPtr = std::shared_ptr<Outgoing>;

    void _configure_socket_for_large_transfers();
    void _check_open() const;
    std::optional<SocketError> _send_failure();
    void _write_loop();
    // Writes a packet taken from the queue, or by a sender on its own turn; `guard` is
    // unlocked on entry and locked on return.
    void _finish_write(std::unique_lock<std::mutex> &guard, const OutgoingPtr &packet);
    // Writes what is left of `packet`; without a deadline only what goes without waiting
    // (false when some is left). Throws the send's failure.
    bool _write(Outgoing &packet, std::optional<std::chrono::steady_clock::time_point> deadline);
    void _flush_without_waiting();
    void _end_writes(const std::optional<SocketError> &failure);
    void _wake_when_readable(quint64 missing);
    std::optional<PacketHeader> _peek_header(quint64 at);

    enum class Mode {
        PLAIN,
        HOLDING, // only the first `_may_write` packets of the queue go
        TLS,
    };
    bool _plain_writable() const;
    bool _tls_ready() const;
    void _wake_io();
    // The encrypted link's I/O loop, on the socket's own thread; `guard` is locked on entry
    // and on return, which is when the link has ended.
    void _run_tls(std::unique_lock<std::mutex> &guard);
    void _tls_receive(QByteArray &buffer, quint64 n);
    void _tls_wait_for_more(quint64 bytes, std::chrono::milliseconds at_most);
    // Takes `n` bytes off the front of the plaintext; under the lock.
    void _take_plaintext(char *into, qsizetype n);
    std::optional<PacketHeader> _plaintext_header(qsizetype at) const;

    const UniqueFd _fd;
    const UniqueFd _wake;         // written by close() to end the writer's wait for room
    const UniqueFd _receive_wake; // written by stop_receiving() to end a plain receive's wait
    std::atomic<bool> _receive_stopped{false};
    // The writer's queue and state; never held across a wait for the link.
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<OutgoingPtr> _queue;
    qsizetype _posted_bytes = 0;
    bool _writing = false; // a write is under way, outside the lock: one at a time
    bool _writes_ended = false;
    bool _stopping = false;
    std::optional<SocketError> _failure;
    std::thread _writer;
    std::atomic<bool> _closed{false};
    std::atomic<std::chrono::milliseconds> _timeout{LINK_TIMEOUT};
    // The upgrade's state, under `_lock`.
    Mode _mode = Mode::PLAIN;
    qsizetype _may_write = 0;
    std::atomic<bool> _encrypted{false};
    std::unique_ptr<TlsChannel> _channel; // handed to the I/O thread, which owns it from then on
    QByteArray _first_packet;
    QByteArray _own_key;
    std::chrono::steady_clock::time_point _tls_deadline;
    bool _tls_verified = false;
    bool _tls_done = false;
    std::optional<TlsSummary> _summary;
    // Decrypted bytes from `_plaintext_head` on wait for the receiving thread.
    QByteArray _plaintext;
    qsizetype _plaintext_head = 0;
    std::condition_variable _readable;
    QString _tls_failure;     // why the encrypted link failed
    bool _peer_ended = false; // the peer closed the encrypted link
    bool _io_polling = false; // the I/O thread is in (or about to enter) poll()
    bool _io_read_paused = false;
    // What the waiting receive still needs: the I/O thread wakes it only once that much came.
    qsizetype _plaintext_wanted = 1;
    // Only the receiving thread uses these.
    int _receive_mark = 1; // SO_RCVLOWAT as last set
    bool _peek_offsets = true;
    bool _peek_offset_set = false;
    QByteArray _peek_copy; // what a peek without an offset copies, up to the header it wants
};

using DirectSocketPtr = std::shared_ptr<DirectSocket>;
Q_DECLARE_METATYPE(DirectSocketPtr)
