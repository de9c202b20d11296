#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class TlsChannel;

// What both sides of an encrypted link compute alike, to check the upgrade after the
// handshake. docs/tls.md describes both.

inline constexpr QByteArrayView HELLO_DIGEST_CONTEXT = "quillmoor hello digest v1";
inline constexpr QByteArrayView CODE_CONTEXT = "quillmoor comparison code v1";
// RFC 8446's exporter label for the code; labels that begin "EXPERIMENTAL" are for private
// use (RFC 5705).
inline constexpr QByteArrayView CODE_EXPORTER_LABEL = "EXPERIMENTAL quillmoor comparison code";
inline constexpr qsizetype CODE_EXPORTER_SIZE = 32;

// SHA-256 over HELLO_DIGEST_CONTEXT, the TLS client's HELLO and the TLS server's HELLO, each
// as u32 big-endian length and bytes. Each side passes the HELLO packet it sent and the one it
// received, header included, in client-then-server order, so that an edit on the way makes the
// two digests differ.
QByteArray hello_digest(QByteArrayView client_hello, QByteArrayView server_hello);

// Eight digits in two groups of four ("0123 4567"): the first 8 bytes, big-endian, of SHA-256
// over CODE_CONTEXT, the exporter output, the client's and the server's raw public keys (each
// length-prefixed as above), modulo 100,000,000. The exporter binds the session; the keys are
// hashed in as well since TLS 1.3's exporter secret is fixed before the client's certificate
// is sent.
QString comparison_code(QByteArrayView exporter, QByteArrayView client_key,
                        QByteArrayView server_key);
// The code of an established channel, given this side's own public key; empty before.
QString comparison_code(const TlsChannel &channel, QByteArrayView own_key);
