/*
 * Keeps a long-term Ed25519 key pair in a PEM file and uses it to prove this side's identity on a
 * link and check the peer's. load_identity reads the stored key or makes a new one, and a
 * LinkIdentity holds a copy of it with one nonce per link. On a link the calls run in the order
 * announce, on_peer_hello, on_peer_proof, since the proof can be checked only against the key and
 * nonce kept from the HELLO. OpenSSL calls that should not fail throw Failure, while bad file
 * contents and bad peer data come back as ordinary results.
 */
#include "connection/identity.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <QFileInfo>
#include <QSettings>

#include "app/constants.h"
#include "net/diagnostics.h"
#include "net/extensions.h"
#include "net/private_file.h"
#include "net/socket_error.h"
#include "transfer/sha256.h"

namespace {

[[noreturn]] void openssl_failed(const char *call)
{
    throw Failure(QStringLiteral("OpenSSL %1 failed").arg(QString::fromLatin1(call)));
}

// Lets a unique_ptr free the context on every way out, including the throw in openssl_failed.
struct FreeContext {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, FreeContext>;

struct FreeBio {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

// Takes over the caller's reference, so a raw key may be passed here only once; a second call
// would free it twice.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY *key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Overwrites the bytes before freeing them, as clear() alone would leave the secret in released
// heap memory. The array must be the buffer's only owner: data() detaches a shared one, and then
// just the new copy would be wiped.
void wipe(QByteArray &secret)
{
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    secret.clear();
}

QString source_line(const LoadedIdentity &identity)
{
    const QString fingerprint = key_fingerprint(identity.key.public_key());
    switch (identity.source) {
    case IdentitySource::LOADED:
        return QStringLiteral("Identity key loaded: %1").arg(fingerprint);
    case IdentitySource::CREATED:
        return QStringLiteral("Identity key created: %1").arg(fingerprint);
    case IdentitySource::REPLACED_CORRUPT:
        return QStringLiteral("Identity key file held no key, replaced by a new key: %1")
            .arg(fingerprint);
    case IdentitySource::REPLACED_EXPOSED:
        return QStringLiteral("Identity key file was not private, replaced by a new key: %1")
            .arg(fingerprint);
    case IdentitySource::NOT_SAVED:
        return QStringLiteral("Identity key could not be saved (%1), used for this run only: %2")
            .arg(system_error_text(identity.error), fingerprint);
    }
    // Reached only by a value outside the enum, since the cases above cover all five sources.
    return {};
}

} // namespace

// Reads the raw public key out once, so that public_key() needs no OpenSSL call and cannot fail
// later.
IdentityKey::IdentityKey(std::shared_ptr<evp_pkey_st> key)
    : _key(std::move(key))
    , _public_key(ED25519_PUBLIC_KEY_SIZE, Qt::Uninitialized)
{
    // In and out: the room in the buffer before the call, the bytes written after it. That is why
    // it is compared with the key size again.
    size_t length = size_t(_public_key.size());
    if (EVP_PKEY_get_raw_public_key(_key.get(),
                                    reinterpret_cast<unsigned char *>(_public_key.data()), &length)
            != 1
        || length != size_t(ED25519_PUBLIC_KEY_SIZE))
        openssl_failed("EVP_PKEY_get_raw_public_key");
}

IdentityKey IdentityKey::generate()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        openssl_failed("EVP_PKEY_Q_keygen");
    return IdentityKey(owned(key));
}

// Unusable contents give nullopt, which load_identity takes as a reason to replace the file; only
// a failed BIO allocation throws.
std::optional<IdentityKey> IdentityKey::from_pem(QByteArrayView pem)
{
    // The upper bound also keeps the narrowing of the size to int below lossless.
    if (pem.isEmpty() || pem.size() > MAX_KEY_FILE)
        return std::nullopt;
    // The BIO reads the caller's bytes in place without copying them, so pem must stay alive until
    // parsing is done.
    const Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio)
        openssl_failed("BIO_new_mem_buf");
    // An empty passphrase as user data makes an encrypted key fail to load instead of asking
    // on the terminal.
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(""));
    if (!key)
        return std::nullopt;
    // Owned before the type check, so that a valid key of another kind, such as RSA, is freed on
    // the early return.
    std::shared_ptr<EVP_PKEY> held = owned(key);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        return std::nullopt;
    return IdentityKey(std::move(held));
}

// The null cipher argument writes the private key unencrypted, so the result has to be wiped after
// use, as load_identity does.
QByteArray IdentityKey::to_pem() const
{
    // Secure heap memory where OpenSSL has one; the copy out is wiped by its users.
    const Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio
        || PEM_write_bio_PrivateKey(bio.get(), _key.get(), nullptr, nullptr, 0, nullptr, nullptr)
               != 1)
        openssl_failed("PEM_write_bio_PrivateKey");
    char *data = nullptr;
    // data points into the BIO's own memory, which goes away with bio at the return; the
    // QByteArray built from it is a deep copy.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(length));
}

// Returns a full-size signature or throws, so callers need not check the length.
QByteArray IdentityKey::sign(QByteArrayView message) const
{
    const Context context(EVP_MD_CTX_new());
    QByteArray signature(ED25519_SIGNATURE_SIZE, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    // Ed25519 hashes inside the signature: no digest, and one call over the whole message.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, _key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()),
                          &length, reinterpret_cast<const unsigned char *>(message.data()),
                          size_t(message.size()))
               != 1
        || length != size_t(ED25519_SIGNATURE_SIZE))
        openssl_failed("EVP_DigestSign");
    return signature;
}

// Anything wrong with the peer's input gives false; an exception means that OpenSSL itself could
// not set up the check.
bool IdentityKey::verify(QByteArrayView public_key, QByteArrayView message,
                         QByteArrayView signature)
{
    if (public_key.size() != ED25519_PUBLIC_KEY_SIZE || signature.size() != ED25519_SIGNATURE_SIZE)
        return false;
    EVP_PKEY *raw = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(public_key.data()),
        size_t(public_key.size()));
    if (!raw)
        return false; // not a point on the curve
    const std::shared_ptr<EVP_PKEY> key = owned(raw);
    const Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, raw) != 1)
        openssl_failed("EVP_DigestVerifyInit");
    // Only 1 means a valid signature. A mismatch gives 0 and other errors may give a negative
    // value, which would count as true if converted to bool directly.
    return EVP_DigestVerify(
               context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
               size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.data()),
               size_t(message.size()))
           == 1;
}

QString settings_folder()
{
    // The QSettings object serves only to learn where the platform puts the settings file; nothing
    // is read from it or written to it.
    return QFileInfo(QSettings(ORG_NAME, APP_NAME).fileName()).absolutePath();
}

QString key_file_path(const QString &folder)
{
    return folder + u'/' + APP_NAME + QStringLiteral("_identity.pem");
}

// Tries the stored key first and falls through to a new one. A nonzero error from the folder, the
// read or the removal skips the write, so the new key then lives in memory only.
LoadedIdentity load_identity(const QString &folder)
{
    const QString path = key_file_path(folder);
    // Stands when the file is missing; the other read results below replace it or set error.
    IdentitySource source = IdentitySource::CREATED;
    int error = make_private_folder(folder);
    if (error == 0) {
        PrivateRead read = read_private_file(path, MAX_KEY_FILE);
        switch (read.status) {
        case PrivateReadStatus::OK: {
            std::optional<IdentityKey> key = IdentityKey::from_pem(read.bytes);
            // Wiped before the result is looked at, so the PEM text is cleared whether or not it
            // held a key.
            wipe(read.bytes);
            if (key) {
                LoadedIdentity loaded{std::move(*key), IdentitySource::LOADED, path};
                print_line(source_line(loaded));
                return loaded;
            }
            source = IdentitySource::REPLACED_CORRUPT;
            break;
        }
        case PrivateReadStatus::MISSING:
            break;
        case PrivateReadStatus::TOO_LARGE:
            source = IdentitySource::REPLACED_CORRUPT;
            break;
        case PrivateReadStatus::NOT_PRIVATE:
            source = IdentitySource::REPLACED_EXPOSED;
            // Its place is taken by a new file, never written through a link.
            error = remove_entry(path);
            break;
        case PrivateReadStatus::FAILED:
            // With error set nothing is written below, so a file that merely could not be read
            // this time keeps its key for a later start.
            error = read.error;
            break;
        }
    }
    LoadedIdentity made{IdentityKey::generate(), source, path};
    if (error == 0) {
        QByteArray pem = made.key.to_pem();
        error = write_private_file(path, pem);
        wipe(pem);
    }
    // A failed save overrides the earlier source: an exposed file whose removal failed is reported
    // as NOT_SAVED, not as REPLACED_EXPOSED.
    if (error != 0) {
        made.source = IdentitySource::NOT_SAVED;
        made.error = error;
    }
    print_line(source_line(made));
    return made;
}

QString unsaved_key_warning(const LoadedIdentity &identity)
{
    if (identity.source != IdentitySource::NOT_SAVED)
        return {};
    return QStringLiteral("Identity key could not be saved to %1 (%2): it lasts for this run only, "
                          "and peers that trust it by its key will not know the next one")
        .arg(identity.path, system_error_text(identity.error));
}

QString key_id(QByteArrayView public_key)
{
    return Sha256::hex(Sha256::of(public_key));
}

// For people to compare by eye: 16 of the 64 hex digits carry 64 of the hash's 256 bits. Code that
// needs the whole identity should use key_id.
QString key_fingerprint(QByteArrayView public_key)
{
    const QString id = key_id(public_key);
    return QStringList{id.mid(0, 4), id.mid(4, 4), id.mid(8, 4), id.mid(12, 4)}.join(u' ');
}

QByteArray fresh_nonce()
{
    QByteArray nonce(NONCE_SIZE, Qt::Uninitialized);
    // The array starts uninitialized, so a failure must throw instead of handing out predictable
    // bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), int(nonce.size())) != 1)
        openssl_failed("RAND_bytes");
    return nonce;
}

LinkIdentity::LinkIdentity(IdentityKey own, QByteArray nonce)
    : _own(std::move(own))
    , _own_nonce(std::move(nonce))
{
    // The peer's on_peer_hello ignores a nonce of any other length, so a wrong one is caught here
    // and not as silence on the link.
    if (_own_nonce.size() != NONCE_SIZE)
        throw Failure(QStringLiteral("identity nonce is not 32 bytes"));
}

// Has to run before the HELLO is encoded, as in set_up_link. A second call on the same HELLO does
// not list the extension twice.
void LinkIdentity::announce(Hello &hello) const
{
    if (!hello.speaks(EXT_IDENTITY))
        hello.extensions.append(EXT_IDENTITY.toByteArray());
    hello.public_key = _own.public_key();
    hello.nonce = _own_nonce;
}

std::optional<QByteArray> LinkIdentity::on_peer_hello(const Hello &hello)
{
    // Marked as seen before any check, so a HELLO turned down below still uses up the link's only
    // one.
    if (std::exchange(_hello_seen, true))
        return std::nullopt;
    if (!hello.speaks(EXT_IDENTITY) || hello.nonce.size() != NONCE_SIZE)
        return std::nullopt;
    if (hello.nonce == _own_nonce || hello.public_key == _own.public_key())
        return std::nullopt;
    _peer_key = hello.public_key;
    _peer_nonce = hello.nonce;
    // A key of the wrong size still gets this side's proof in return, but the peer's own proof
    // will then be UNEXPECTED.
    _usable = _peer_key.size() == ED25519_PUBLIC_KEY_SIZE;
    // The signer's key and nonce come first. Both nonces go in, so a proof made for a link with
    // other nonces does not fit this one.
    const QByteArray transcript =
        identity_transcript(_own.public_key(), _own_nonce, _peer_key, _peer_nonce);
    return encode_identity_proof({KEY_ALGORITHM_ED25519, _own.sign(transcript)});
}

// The first well-formed proof decides for the whole link. A malformed payload followed by a good
// proof gives MALFORMED, then VERIFIED; a bad signature followed by a good proof gives
// BAD_SIGNATURE, then UNEXPECTED.
ProofCheck LinkIdentity::on_peer_proof(QByteArrayView payload)
{
    if (!_usable || _proof_seen)
        return ProofCheck::UNEXPECTED;
    const Decoded<IdentityProof> decoded = decode_identity_proof(payload);
    const IdentityProof *proof = std::get_if<IdentityProof>(&decoded);
    // A malformed payload counts as never received.
    if (!proof)
        return ProofCheck::MALFORMED;
    // Set before the signature is checked, so that a peer gets one attempt and cannot go on trying
    // after a failure.
    _proof_seen = true;
    // The peer's transcript, as the peer built it: its own key and nonce first.
    const QByteArray transcript =
        identity_transcript(_peer_key, _peer_nonce, _own.public_key(), _own_nonce);
    // From here on verified_key() returns the peer's key if the check passed; until then it is
    // empty, even though peer_key() already has the announced one.
    _verified = IdentityKey::verify(_peer_key, transcript, proof->signature);
    return _verified ? ProofCheck::VERIFIED : ProofCheck::BAD_SIGNATURE;
}
