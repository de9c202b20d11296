#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct evp_pkey_st;
struct Hello;

// This installation's long-term Ed25519 key pair. Copies share one OpenSSL key, which every
// link of the program signs with.
class IdentityKey
{
public:
    static IdentityKey generate();
    // The key from its PKCS#8 PEM form; nothing when the bytes hold no Ed25519 private key.
    static std::optional<IdentityKey> from_pem(QByteArrayView pem);
    // The secret, for the key file alone.
    QByteArray to_pem() const;

    // The 32 raw bytes a HELLO carries.
    const QByteArray &public_key() const { return _public_key; }
    // A pure Ed25519 signature, 64 bytes.
    QByteArray sign(QByteArrayView message) const;
    // False for a key or signature of the wrong size as for a wrong signature.
    static bool verify(QByteArrayView public_key, QByteArrayView message, QByteArrayView signature);
    // The OpenSSL key itself, for the link's certificate and handshake; it lives as long as
    // this object or a copy of it.
    evp_pkey_st *openssl_key() const { return _key.get(); }

private:
    explicit IdentityKey(std::shared_ptr<evp_pkey_st> key);

    std::shared_ptr<evp_pkey_st> _key;
    QByteArray _public_key;
};

// How the key came to be, so that the program can say so once at start.
enum class IdentitySource {
    LOADED,
    CREATED,
    REPLACED_CORRUPT, // the file held no key
    REPLACED_EXPOSED, // the file was a link, not ours, or readable by others: no secret any more
    NOT_SAVED,        // the key could not be stored; it lasts for this run only
};

struct LoadedIdentity {
    IdentityKey key;
    IdentitySource source;
    QString path;
    int error = 0; // for NOT_SAVED
};

inline constexpr qsizetype MAX_KEY_FILE = 4096;

// The folder of the settings file, where the key file lives.
QString settings_folder();
// The key file in `folder`, made first if there is none. A file that is not a private key of
// this user's alone is replaced by a new key, since a secret that others could read, or that
// someone could have put there, proves nothing. Writes one diagnostic line, never the secret.
LoadedIdentity load_identity(const QString &folder);
QString key_file_path(const QString &folder);
// What the user is told once at start when the key could not be stored: peers that trust it by
// its key will see another at the next start. Empty when the key was kept.
QString unsaved_key_warning(const LoadedIdentity &identity);

// The SHA-256 of a public key: the peer's identity, in full hex.
QString key_id(QByteArrayView public_key);
// Its first 16 hex digits in groups of four, for display: "3f2a 9b1c 04de 77aa".
QString key_fingerprint(QByteArrayView public_key);

// 32 bytes from OpenSSL's random generator.
QByteArray fresh_nonce();

enum class ProofCheck {
    VERIFIED,
    BAD_SIGNATURE,
    MALFORMED,
    UNEXPECTED, // no usable HELLO before it, or a proof was already checked on this link
};

// What one link knows of the peer's identity. The link set-up announces through it, feeds it
// the peer's HELLO and IDENTITY_PROOF, and sends what it returns.
class LinkIdentity
{
public:
    explicit LinkIdentity(IdentityKey own, QByteArray nonce = fresh_nonce());

    // Puts this side's extension name, key and nonce into its HELLO.
    void announce(Hello &hello) const;
    const QByteArray &own_nonce() const { return _own_nonce; }

    // The IDENTITY_PROOF payload to send back, or nothing: the peer does not speak identity,
    // sent no nonce, this is not the link's first HELLO, or the HELLO echoes this side's own
    // key or nonce (a proof over it could be reflected back as the peer's).
    std::optional<QByteArray> on_peer_hello(const Hello &hello);
    // Only the first proof on a link counts.
    ProofCheck on_peer_proof(QByteArrayView payload);

    bool verified() const { return _verified; }
    // The key the peer announced, proven or not; empty when none.
    const QByteArray &peer_key() const { return _peer_key; }
    // The peer's key once its proof checked out, else empty.
    QByteArray verified_key() const { return _verified ? _peer_key : QByteArray(); }

private:
    IdentityKey _own;
    QByteArray _own_nonce;
    QByteArray _peer_key;
    QByteArray _peer_nonce;
    bool _hello_seen = false;
    bool _usable = false; // the HELLO named identity, with a key and a nonce of its own
    bool _proof_seen = false;
    bool _verified = false;
};
