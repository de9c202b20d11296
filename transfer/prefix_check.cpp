/*
 * Feeds a file's first bytes piece by piece into a hash on a separate thread. run() fills the hash
 * and the read's outcome before it emits checked(), and the owner may take either only after that
 * signal.
 */
#include "transfer/prefix_check.h"

#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "transfer/file_transfer_manager.h"

PrefixCheck::PrefixCheck(QString path, quint64 length, PrefixReader::Cache cache)
    : _path(std::move(path))
    , _length(length)
    , _cache(cache)
{}

PrefixCheck::~PrefixCheck() = default;

void PrefixCheck::run()
{
    using Clock = std::chrono::steady_clock;
    try {
        _hash.emplace();
        qint64 shown = -1;
        auto reported = Clock::now();
        quint64 done = 0;
        _result.read = PrefixReader::read(
            _path, _length,
            [&](QByteArrayView piece) {
                _hash->update(piece);
                done += quint64(piece.size());
                const qint64 percent = whole_percent(done, _length);
                const auto now = Clock::now();
                // The clock matters for large files: one percent of 100 GB is 1 GB, five seconds
                // at 200 MB/s, and reports still go out about each second in between.
                if (percent != shown || now - reported >= REPORT_EVERY) {
                    shown = percent;
                    reported = now;
                    emit progress(done, _length);
                }
            },
            _cancel, _cache);
        // A cancelled or short read gets no digest, so the status must be looked at first.
        if (_result.read.status == PrefixRead::DONE)
            _result.digest = _hash->digest_so_far();
    } catch (const Failure &error) {
        _result.read = {PrefixRead::FAILED, 0, error.description()};
    }
    // Comes after a cancelled or failed read too.
    emit checked();
}
