#pragma once

#include <memory>

#include <QByteArray>

#include "connection/identity.h"

struct x509_st;

// A self-signed X.509 certificate that carries this installation's Ed25519 identity key, for
// the encrypted link. Made fresh at each start and never stored: it holds nothing secret of
// its own, and the key is what a peer pins, not the certificate. Copies share one certificate.
class LinkCertificate
{
public:
    // Subject and issuer CN=quillmoor, a random 127-bit serial, valid from a day before now to
    // the end of 9999 (RFC 5280's "no expiration"), signed with `key`.
    static LinkCertificate make(const IdentityKey &key);

    const IdentityKey &key() const { return _key; }
    // The OpenSSL certificate; it lives as long as this object or a copy of it.
    x509_st *openssl_certificate() const { return _certificate.get(); }
    QByteArray to_der() const;

private:
    LinkCertificate(IdentityKey key, std::shared_ptr<x509_st> certificate);

    IdentityKey _key;
    std::shared_ptr<x509_st> _certificate;
};
