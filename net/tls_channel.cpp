#include "net/tls_channel.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "connection/link_certificate.h"
#include "net/socket_error.h"

namespace {

struct FreeContext {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct FreeSsl {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct FreeBio {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

[[noreturn]] void openssl_failed(const char *call)
{
    ERR_clear_error();
    throw Failure(QStringLiteral("OpenSSL %1 failed").arg(QString::fromLatin1(call)));
}

// The oldest error on this thread's queue is the cause; later ones are its consequences.
QString queued_error()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return QStringLiteral("TLS failed without an OpenSSL error");
    if (const char *reason = ERR_reason_error_string(error))
        return QString::fromLatin1(reason);
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return QString::fromLatin1(text);
}

// What is wrong with the certificate the peer sent; empty when it passes. Any self-signed
// certificate with an Ed25519 key passes: the caller pins the key, so neither names nor dates
// mean anything here (two machines on a LAN need not agree on the time).
QString problem_with(X509_STORE_CTX *store, int &error)
{
    X509 *certificate = X509_STORE_CTX_get0_cert(store);
    const STACK_OF(X509) *chain = X509_STORE_CTX_get0_untrusted(store);
    if (!certificate) {
        error = X509_V_ERR_UNSPECIFIED;
        return QStringLiteral("the peer sent no certificate");
    }
    // The chain OpenSSL hands over starts with the peer's own certificate.
    if (chain && sk_X509_num(chain) > 1) {
        error = X509_V_ERR_CERT_REJECTED;
        return QStringLiteral("the peer sent a certificate chain, not one self-signed certificate");
    }
    EVP_PKEY *key = X509_get0_pubkey(certificate);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        error = X509_V_ERR_CERT_REJECTED;
        return QStringLiteral("the peer's certificate key is not Ed25519");
    }
    if (X509_check_issued(certificate, certificate) != X509_V_OK
        || X509_verify(certificate, key) != 1) {
        error = X509_V_ERR_CERT_SIGNATURE_FAILURE;
        return QStringLiteral("the peer's certificate is not self-signed");
    }
    return {};
}

} // namespace

struct TlsChannel::Engine {
    Role role;
    State state = State::HANDSHAKING;
    QString reason = QStringLiteral("handshake not finished");
    QString certificate_problem; // set while the handshake checks the peer's certificate
    QString alert;               // the last alert the peer sent, close_notify aside
    bool closing = false;
    QByteArray peer_key;
    std::unique_ptr<SSL_CTX, FreeContext> context;
    std::unique_ptr<SSL, FreeSsl> ssl;
    BIO *input = nullptr;  // owned by ssl
    BIO *output = nullptr; // owned by ssl

    static Engine *of(const SSL *ssl) { return static_cast<Engine *>(SSL_get_app_data(ssl)); }

    // Replaces OpenSSL's chain building, which would look for a trusted issuer.
    static int verify_peer(X509_STORE_CTX *store, void *)
    {
        const auto *ssl = static_cast<const SSL *>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        int error = X509_V_OK;
        const QString problem = problem_with(store, error);
        if (problem.isEmpty())
            return 1;
        if (ssl)
            of(ssl)->certificate_problem = problem;
        X509_STORE_CTX_set_error(store, error);
        return 0;
    }

    static void note_alert(const SSL *ssl, int where, int value)
    {
        if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT
            || (value & 0xff) == SSL3_AD_CLOSE_NOTIFY)
            return;
        // OpenSSL 3.0 has no text for TLS 1.3's own alert, a server's answer to a client
        // without a certificate.
        of(ssl)->alert = (value & 0xff) == TLS13_AD_CERTIFICATE_REQUIRED
                             ? QStringLiteral("certificate required")
                             : QString::fromLatin1(SSL_alert_desc_string_long(value));
    }

    Engine(Role role, const LinkCertificate &certificate);

    void fail()
    {
        if (!certificate_problem.isEmpty())
            reason = certificate_problem;
        else if (!alert.isEmpty())
            reason = QStringLiteral("peer sent an alert: %1").arg(alert);
        else
            reason = queued_error();
        ERR_clear_error();
        state = State::FAILED;
        closing = true;
    }

    void advance()
    {
        if (state != State::HANDSHAKING)
            return;
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl.get());
        if (result == 1) {
            established();
            return;
        }
        if (SSL_get_error(ssl.get(), result) == SSL_ERROR_WANT_READ)
            return;
        fail();
    }

    void established()
    {
        // Verification made sure of an Ed25519 key; the handshake's CertificateVerify proved
        // that the peer holds its secret half.
        X509 *certificate = SSL_get0_peer_certificate(ssl.get());
        EVP_PKEY *key = certificate ? X509_get0_pubkey(certificate) : nullptr;
        QByteArray raw(32, Qt::Uninitialized);
        size_t length = size_t(raw.size());
        if (!key
            || EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()),
                                           &length)
                   != 1
            || length != size_t(raw.size())) {
            ERR_clear_error();
            reason = QStringLiteral("the peer's certificate key is not Ed25519");
            state = State::FAILED;
            closing = true;
            return;
        }
        peer_key = raw;
        reason.clear();
        state = State::ESTABLISHED;
    }
};

TlsChannel::Engine::Engine(Role role_, const LinkCertificate &certificate)
    : role(role_)
    , context(SSL_CTX_new(TLS_method()))
{
    SSL_CTX *raw = context.get();
    if (!raw)
        openssl_failed("SSL_CTX_new");
    // No tickets and no cache: every link makes a full handshake, so every link proves the
    // peer's key anew. TLS 1.3 has neither compression nor renegotiation; the options make
    // sure of it.
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1
        || SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1
        || SSL_CTX_set_num_tickets(raw, 0) != 1)
        openssl_failed("SSL_CTX_set_min_proto_version");
    if (SSL_CTX_use_certificate(raw, certificate.openssl_certificate()) != 1
        || SSL_CTX_use_PrivateKey(raw, certificate.key().openssl_key()) != 1
        || SSL_CTX_check_private_key(raw) != 1)
        openssl_failed("SSL_CTX_use_certificate");
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, &Engine::verify_peer, nullptr);

    ssl.reset(SSL_new(raw));
    Bio in(BIO_new(BIO_s_mem()));
    Bio out(BIO_new(BIO_s_mem()));
    if (!ssl || !in || !out)
        openssl_failed("SSL_new");
    // An empty input buffer means "more to come" until the peer ends the stream.
    BIO_set_mem_eof_return(in.get(), -1);
    input = in.release();
    output = out.release();
    SSL_set_bio(ssl.get(), input, output);
    SSL_set_app_data(ssl.get(), this);
    SSL_set_info_callback(ssl.get(), &Engine::note_alert);
    if (role == Role::CLIENT)
        SSL_set_connect_state(ssl.get());
    else
        SSL_set_accept_state(ssl.get());
}

TlsChannel::TlsChannel(Role role, const LinkCertificate &certificate)
    : _engine(std::make_unique<Engine>(role, certificate))
{
    _engine->advance();
}

TlsChannel::~TlsChannel() = default;

TlsChannel::Role TlsChannel::role() const
{
    return _engine->role;
}

TlsChannel::State TlsChannel::state() const
{
    return _engine->state;
}

QString TlsChannel::reason() const
{
    return _engine->reason;
}

qsizetype TlsChannel::input_room() const
{
    return std::max<qsizetype>(0, MAX_BUFFERED_INPUT - qsizetype(BIO_ctrl_pending(_engine->input)));
}

qsizetype TlsChannel::feed(QByteArrayView wire)
{
    if (_engine->state == State::CLOSED || _engine->state == State::FAILED)
        return wire.size();
    const qsizetype taken = std::min(wire.size(), input_room());
    if (taken > 0 && BIO_write(_engine->input, wire.data(), int(taken)) != int(taken))
        openssl_failed("BIO_write");
    _engine->advance();
    return taken;
}

void TlsChannel::end_of_input()
{
    // From now on the drained buffer reads as the end of the stream, which OpenSSL 3 reports
    // as an unexpected EOF unless close_notify came first.
    BIO_set_mem_eof_return(_engine->input, 0);
    _engine->advance();
}

QByteArray TlsChannel::take_outgoing(qsizetype max)
{
    const qsizetype pending = outgoing_size();
    QByteArray bytes(max < 0 ? pending : std::min(max, pending), Qt::Uninitialized);
    bytes.truncate(take_outgoing(bytes.data(), bytes.size()));
    return bytes;
}

qsizetype TlsChannel::take_outgoing(char *into, qsizetype max)
{
    const qsizetype size = std::min(max, outgoing_size());
    if (size <= 0)
        return 0;
    if (BIO_read(_engine->output, into, int(size)) != int(size))
        openssl_failed("BIO_read");
    return size;
}

qsizetype TlsChannel::outgoing_size() const
{
    return qsizetype(BIO_ctrl_pending(_engine->output));
}

bool TlsChannel::write(QByteArrayView plaintext)
{
    if (_engine->state != State::ESTABLISHED || _engine->closing)
        return false;
    if (plaintext.isEmpty())
        return true;
    ERR_clear_error();
    size_t written = 0;
    // A memory BIO takes everything, and without SSL_MODE_ENABLE_PARTIAL_WRITE OpenSSL
    // reports success only once all of it is in records.
    if (SSL_write_ex(_engine->ssl.get(), plaintext.data(), size_t(plaintext.size()), &written) == 1
        && written == size_t(plaintext.size()))
        return true;
    _engine->fail();
    return false;
}

QByteArray TlsChannel::read(qsizetype max)
{
    // The plaintext waiting is never more than the ciphertext fed plus what OpenSSL holds of
    // an opened record; a buffer of that size spares a large allocation on every read.
    const qsizetype available =
        qsizetype(BIO_ctrl_pending(_engine->input)) + qsizetype(SSL_pending(_engine->ssl.get()));
    QByteArray plaintext(std::min(max, std::max<qsizetype>(available, 1)), Qt::Uninitialized);
    plaintext.truncate(read(plaintext.data(), plaintext.size()));
    return plaintext;
}

qsizetype TlsChannel::read(char *into, qsizetype max)
{
    if (_engine->state != State::ESTABLISHED || max <= 0)
        return 0;
    qsizetype filled = 0;
    while (filled < max) {
        ERR_clear_error();
        size_t got = 0;
        const int result =
            SSL_read_ex(_engine->ssl.get(), into + filled, size_t(max - filled), &got);
        if (result == 1) {
            filled += qsizetype(got);
            continue;
        }
        switch (SSL_get_error(_engine->ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            break;
        case SSL_ERROR_ZERO_RETURN:
            _engine->state = State::CLOSED;
            _engine->reason = QStringLiteral("the peer closed the encrypted link (close_notify)");
            _engine->closing = true;
            break;
        default:
            _engine->fail();
            break;
        }
        break;
    }
    return filled;
}

void TlsChannel::close()
{
    if (std::exchange(_engine->closing, true) || _engine->state != State::ESTABLISHED)
        return;
    ERR_clear_error();
    // 0 means sent and the peer's close_notify not yet seen, which is all a half close needs.
    if (SSL_shutdown(_engine->ssl.get()) < 0)
        _engine->fail();
}

QByteArray TlsChannel::peer_public_key() const
{
    return _engine->peer_key;
}

QString TlsChannel::version() const
{
    if (_engine->peer_key.isEmpty())
        return {};
    return QString::fromLatin1(SSL_get_version(_engine->ssl.get()));
}

QString TlsChannel::cipher_suite() const
{
    if (_engine->peer_key.isEmpty())
        return {};
    return QString::fromLatin1(
        SSL_CIPHER_standard_name(SSL_get_current_cipher(_engine->ssl.get())));
}

QByteArray TlsChannel::export_keying_material(QByteArrayView label, QByteArrayView context,
                                              qsizetype length) const
{
    if (_engine->peer_key.isEmpty() || length <= 0)
        return {};
    QByteArray material(length, Qt::Uninitialized);
    if (SSL_export_keying_material(
            _engine->ssl.get(), reinterpret_cast<unsigned char *>(material.data()), size_t(length),
            label.data(), size_t(label.size()),
            reinterpret_cast<const unsigned char *>(context.data()), size_t(context.size()), 1)
        != 1)
        openssl_failed("SSL_export_keying_material");
    return material;
}
