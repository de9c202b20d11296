#pragma once

#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class LinkCertificate;

// One side of a TLS 1.3 session over memory buffers: OpenSSL never touches the socket, so the
// link's single I/O owner drives it. Feed it what the wire brought, send what it hands out,
// write and read plaintext. Not thread-safe: one thread at a time, as one OpenSSL connection
// must be used.
//
// TLS 1.3 only, OpenSSL's default TLS 1.3 suites, no session tickets, resumption, session
// cache, compression or renegotiation. Both sides present a certificate and require the
// peer's; any self-signed certificate whose key is Ed25519 passes, anything else fails the
// handshake. Which key to trust is the caller's decision (peer_public_key()).
//
// After feed(), read() and write(), what take_outgoing() holds must reach the peer: OpenSSL
// may answer from inside any of them (a handshake flight, a key update, an alert).
class TlsChannel
{
public:
    enum class Role {
        CLIENT,
        SERVER, // the side that accepted the TCP connection
    };
    enum class State {
        HANDSHAKING,
        ESTABLISHED,
        CLOSED, // the peer sent close_notify
        FAILED,
    };

    // Wire bytes the engine holds before it decrypts them; feed() takes no more. Since
    // plaintext is decrypted only in read(), the unread plaintext the engine holds is at most
    // this plus one record that OpenSSL has opened (16 KiB): MAX_UNREAD_PLAINTEXT.
    static constexpr qsizetype MAX_BUFFERED_INPUT = 256 * 1024;
    static constexpr qsizetype MAX_UNREAD_PLAINTEXT = MAX_BUFFERED_INPUT + 16 * 1024;

    // A client writes its ClientHello at once (take_outgoing()); a server waits for it.
    TlsChannel(Role role, const LinkCertificate &certificate);
    ~TlsChannel();
    // OpenSSL's callbacks find the engine by its address, which stays put behind the pointer;
    // a link that moves its channel holds it in a unique_ptr.
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    Role role() const;
    State state() const;
    // Why the channel is where it is, for a person: "handshake not finished", the failure (the
    // OpenSSL error, "peer sent an alert: ...", or what was wrong with the peer's certificate),
    // or that the peer closed; empty when established.
    QString reason() const;

    // Takes up to input_room() bytes and returns how many; the caller keeps the rest for
    // later. During the handshake they drive it on. Once closed or failed, input is dropped
    // (and counted as taken).
    qsizetype feed(QByteArrayView wire);
    qsizetype input_room() const;
    // The peer ended the TCP stream. What was fed before still reads; then a stream that did
    // not end with close_notify fails the channel ("unexpected eof while reading").
    void end_of_input();

    // Bytes for the wire, up to `max` (everything when negative). The form with a buffer
    // copies into the caller's and returns how many, for an owner that reuses its buffers.
    QByteArray take_outgoing(qsizetype max = -1);
    qsizetype take_outgoing(char *into, qsizetype max);
    qsizetype outgoing_size() const;

    // Encrypts all of `plaintext` at once, never a part: one packet stays whole. Refused
    // (false) unless established and neither side has closed. An empty write sends nothing.
    bool write(QByteArrayView plaintext);
    // Decrypts up to `max` bytes of what was fed; empty when a record needs more input, or
    // when the peer closed or the channel failed (state() tells which).
    QByteArray read(qsizetype max = 64 * 1024);
    qsizetype read(char *into, qsizetype max);
    // Sends close_notify; write() is refused from then on, read() goes on.
    void close();

    // Once established: the peer's raw 32-byte Ed25519 key from the certificate the handshake
    // proved, the negotiated version ("TLSv1.3"), and RFC 8446's exporter. Empty before.
    QByteArray peer_public_key() const;
    QString version() const;
    // The negotiated suite by its IANA name, "TLS_AES_256_GCM_SHA384" between two copies.
    QString cipher_suite() const;
    QByteArray export_keying_material(QByteArrayView label, QByteArrayView context,
                                      qsizetype length) const;

private:
    struct Engine;
    std::unique_ptr<Engine> _engine;
};
