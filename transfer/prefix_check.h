#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include <QString>
#include <QThread>

#include "transfer/sha256.h"

// Hashes the first `length` bytes of a file on its own thread: for a resume, the receiver's
// re-read of its partial file; with verify_written_file, its re-read of a whole received file
// from the disk. Reports only through its signals; cancel() stops it before its next piece.
class PrefixCheck : public QThread
{
    Q_OBJECT

public:
    // A progress report at least this often while it reads, whatever the percentage does: a
    // sender that waits for the end hears that the read still moves.
    static constexpr std::chrono::milliseconds REPORT_EVERY{1000};

    PrefixCheck(QString path, quint64 length, PrefixReader::Cache cache = PrefixReader::Cache::USE);
    ~PrefixCheck() override;

    void cancel() { _cancel = true; }
    quint64 length() const { return _length; }
    // Once checked() came: what the read found, and the hash, which then holds the prefix.
    const PrefixHash &result() const { return _result; }
    Sha256 take_hash() { return std::move(*_hash); }

signals:
    // At each whole percent, and after REPORT_EVERY without one.
    void progress(quint64 done, quint64 total);
    void checked();

protected:
    void run() override;

private:
    const QString _path;
    const quint64 _length;
    const PrefixReader::Cache _cache;
    std::atomic<bool> _cancel{false};
    std::optional<Sha256> _hash;
    PrefixHash _result;
};
