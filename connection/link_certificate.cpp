/*
 * Builds the self-signed certificate for the encrypted link and turns it into DER. `make` fills a
 * fresh X509 step by step through the helpers and signs last, because the signature covers the
 * serial, names, dates and public key set before it. A step that reports failure throws, so no
 * half-built certificate gets out.
 */
#include "connection/link_certificate.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "net/socket_error.h"

namespace {

inline constexpr int SERIAL_BITS = 127;                // positive, and within RFC 5280's 20 octets
inline constexpr long VALID_BEFORE_NOW = 24 * 60 * 60; // a peer's clock may run behind ours

[[noreturn]] void openssl_failed(const char *call)
{
    throw Failure(QStringLiteral("OpenSSL %1 failed").arg(QString::fromLatin1(call)));
}

struct FreeBignum {
    void operator()(BIGNUM *number) const { BN_free(number); }
};

void set_random_serial(X509 *certificate)
{
    // BN_RAND_TOP_ONE sets the highest of the 127 bits, so the serial lies between 2^126 and 2^127
    // - 1 and fits 16 octets with the sign bit clear.
    const std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
    // A zero serial is not allowed; BN_RAND_TOP_ONE keeps it clear of that.
    if (!serial || BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1
        || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)))
        openssl_failed("BN_rand");
}

void set_name(X509 *certificate)
{
    // This points into the certificate, so the entry is added in place; the same name is then set
    // as issuer.
    X509_NAME *name = X509_get_subject_name(certificate);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("quillmoor"), -1, -1, 0)
            != 1
        || X509_set_issuer_name(certificate, name) != 1)
        openssl_failed("X509_NAME_add_entry_by_txt");
}

} // namespace

LinkCertificate::LinkCertificate(IdentityKey key, std::shared_ptr<x509_st> certificate)
    : _key(std::move(key))
    , _certificate(std::move(certificate))
{}

LinkCertificate LinkCertificate::make(const IdentityKey &key)
{
    X509 *raw = X509_new();
    if (!raw)
        openssl_failed("X509_new");
    // Owned from here on, so a throw in a later step frees it.
    std::shared_ptr<X509> certificate(raw, X509_free);
    set_random_serial(raw);
    set_name(raw);
    // Ed25519 signs the certificate whole, with no separate digest (RFC 8410).
    if (X509_set_version(raw, X509_VERSION_3) != 1
        || !X509_gmtime_adj(X509_getm_notBefore(raw), -VALID_BEFORE_NOW)
        || ASN1_TIME_set_string_X509(X509_getm_notAfter(raw), "99991231235959Z") != 1
        || X509_set_pubkey(raw, key.openssl_key()) != 1
        || X509_sign(raw, key.openssl_key(), nullptr) <= 0)
        openssl_failed("X509_sign");
    return LinkCertificate(key, std::move(certificate));
}

QByteArray LinkCertificate::to_der() const
{
    // With a null pointer i2d_X509 allocates the buffer itself; the bytes are copied out before it
    // is freed.
    unsigned char *der = nullptr;
    const int length = i2d_X509(_certificate.get(), &der);
    if (length <= 0)
        openssl_failed("i2d_X509");
    QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return bytes;
}
