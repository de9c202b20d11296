#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "net/prefix_reader.h"

struct evp_md_ctx_st;

// Incremental SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA extensions
// where there are any (bench/sha256_bench measures it against QCryptographicHash).
class Sha256
{
public:
    static constexpr qsizetype SIZE = 32;

    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;

    void update(QByteArrayView data);
    // The digest of everything so far; the hash goes on from there.
    QByteArray digest_so_far() const;
    quint64 bytes_hashed() const { return _bytes; }

    static QByteArray of(QByteArrayView data);
    // Lower-case hexadecimal, as sha256sum prints it.
    static QString hex(QByteArrayView digest);

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _context;
    quint64 _bytes = 0;
};

struct PrefixHash {
    PrefixRead read;
    QByteArray digest; // of the first `length` bytes, when read.status is DONE
};

// Feeds a file's first `length` bytes into `hash`, which then goes on with the bytes after
// them. `progress` gets the bytes done after each piece. Blocking: for a worker thread. On any
// status but DONE, `hash` holds part of the prefix and is of no further use.
PrefixHash hash_file_prefix(const QString &path, quint64 length, Sha256 &hash,
                            const std::atomic<bool> &cancel,
                            const std::function<void(quint64 done)> &progress = {});
