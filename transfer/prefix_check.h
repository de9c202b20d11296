#pragma once

#include <atomic>
#include <optional>

#include <QString>
#include <QThread>

#include "transfer/sha256.h"

// Hashes the first `length` bytes of a file on its own thread, for a resume: the receiver's
// re-read of its partial file. Reports only through its signals; cancel() stops it before its
// next piece.
class PrefixCheck : public QThread
{
    Q_OBJECT

public:
    PrefixCheck(QString path, quint64 length);
    ~PrefixCheck() override;

    void cancel() { _cancel = true; }
    quint64 length() const { return _length; }
    // Once checked() came: what the read found, and the hash, which then holds the prefix.
    const PrefixHash &result() const { return _result; }
    Sha256 take_hash() { return std::move(*_hash); }

signals:
    // At each whole percent.
    void progress(quint64 done, quint64 total);
    void checked();

protected:
    void run() override;

private:
    const QString _path;
    const quint64 _length;
    std::atomic<bool> _cancel{false};
    std::optional<Sha256> _hash;
    PrefixHash _result;
};
