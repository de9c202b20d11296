#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>

#include "net/packet.h"
#include "net/tls_channel.h"

class IdentityKey;

struct RawPacket {
    quint8 type = 0;
    QByteArray payload;
    bool is(DataPacketType t) const { return type == quint8(t); }
};

// A peer in the test that speaks the wire format byte for byte over loopback: it sends what a
// well-behaved or a broken peer would, and reads what the program sends. Every wait processes
// Qt events, so the program under test keeps running on the same thread.
class ScriptedPeer
{
public:
    ScriptedPeer() = default;
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // Listens on 127.0.0.1 with a port of the system's choosing.
    quint16 listen();
    bool accept(int timeout_ms = 5000);
    // Whether a connection is waiting to be accepted at this moment; never waits.
    bool connection_waiting() const;
    bool connect_to(quint16 port, const char *ip = "127.0.0.1");
    // Takes over a connected descriptor, such as one end of loopback_pair().
    void adopt(int fd);

    // From here on the link goes inside TLS, as a copy of the program's does after both
    // HELLOs: the handshake in `role` with a certificate of `key`, until this side's part of
    // it is done. send_raw and the reads then carry plaintext. False if it failed or timed out.
    bool start_tls(TlsChannel::Role role, const IdentityKey &key, int timeout_ms = 5000);
    // The channel once start_tls ran; none on a plain link.
    const TlsChannel *tls() const { return _tls.get(); }

    bool send_raw(const QByteArray &bytes);
    bool send_packet(quint8 type, const QByteArray &payload = {});
    bool send_packet(DataPacketType type, const QByteArray &payload = {})
    {
        return send_packet(quint8(type), payload);
    }

    // The next whole packet, or nothing if none came in time or the link closed.
    std::optional<RawPacket> read_packet(int timeout_ms = 5000);
    // Reads packets until one of `type` comes; the others are dropped.
    std::optional<RawPacket> read_until(DataPacketType type, int timeout_ms = 5000);
    // True once the program has closed its end (everything it sent is read and dropped).
    bool wait_closed(int timeout_ms = 5000);
    // Bytes that arrive within the wait, without framing.
    QByteArray read_available(int timeout_ms);

    void close();
    // Closes with a reset instead of an orderly shutdown.
    void reset();
    int fd() const { return _fd; }
    bool connected() const { return _fd >= 0; }

private:
    bool _read_exact(char *into, qsizetype n, int timeout_ms);
    bool _send_wire(const QByteArray &bytes);
    // Reads what has come from the wire into the channel; false once the link ended.
    bool _pump_tls(class QDeadlineTimer &deadline);

    std::unique_ptr<TlsChannel> _tls;
    QByteArray _plaintext; // decrypted, not yet read

    int _listen_fd = -1;
    int _fd = -1;
};

// Bytes that have come to the socket `fd` and wait for its reader; -1 if it cannot be told.
int unread_bytes(int fd);
// Bytes the socket `fd` has sent that its peer has not yet taken in; -1 if it cannot be told.
int unsent_bytes(int fd);

// Two connected loopback stream sockets: (client, server).
std::pair<int, int> loopback_pair();

// A packet as the wire carries it: header and payload.
QByteArray wire_packet(quint8 type, const QByteArray &payload = {});
