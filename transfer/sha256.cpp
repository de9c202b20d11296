/*
 * Computes SHA-256 digests in pieces over one OpenSSL context and reports a failed OpenSSL call as
 * a Failure. A digest can be taken midway, which lets a transfer record its state and continue,
 * and hash_file_prefix brings a hash up to a point inside a file.
 */
#include "transfer/sha256.h"

#include <openssl/evp.h>

#include "net/socket_error.h"

namespace {

[[noreturn]] void openssl_failed(const char *call)
{
    throw Failure(QStringLiteral("OpenSSL %1 failed").arg(QString::fromLatin1(call)));
}

} // namespace

// Defined here because the header only declares the context type; freeing it needs OpenSSL's own
// header.
void Sha256::Free::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : _context(EVP_MD_CTX_new())
{
    if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
        openssl_failed("EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;
// A moved-from object has no context left and must not be updated or asked for a digest, though
// its byte count stays.
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(QByteArrayView data)
{
    if (EVP_DigestUpdate(_context.get(), data.data(), size_t(data.size())) != 1)
        openssl_failed("EVP_DigestUpdate");
    // Counted only after OpenSSL took the data, so a throw leaves the count unchanged.
    _bytes += quint64(data.size());
}

QByteArray Sha256::digest_so_far() const
{
    // Finishing a copy leaves the running state as it was.
    const std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), _context.get()) != 1)
        openssl_failed("EVP_MD_CTX_copy_ex");
    QByteArray digest(SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.get(), reinterpret_cast<unsigned char *>(digest.data()), &length)
            != 1
        || length != SIZE)
        openssl_failed("EVP_DigestFinal_ex");
    return digest;
}

QByteArray Sha256::of(QByteArrayView data)
{
    Sha256 hash;
    hash.update(data);
    return hash.digest_so_far();
}

QString Sha256::hex(QByteArrayView digest)
{
    return QString::fromLatin1(digest.toByteArray().toHex());
}

PrefixHash hash_file_prefix(const QString &path, quint64 length, Sha256 &hash,
                            const std::atomic<bool> &cancel,
                            const std::function<void(quint64 done)> &progress)
{
    quint64 done = 0;
    PrefixHash result;
    result.read = PrefixReader::read(
        path, length,
        [&](QByteArrayView piece) {
            hash.update(piece);
            done += quint64(piece.size());
            if (progress)
                progress(done);
        },
        cancel);
    // On a cancelled or failed read the digest stays empty, so check the status first.
    if (result.read.status == PrefixRead::DONE)
        result.digest = hash.digest_so_far();
    return result;
}
