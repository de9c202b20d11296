#include "transfer/prefix_check.h"

#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "transfer/file_transfer_manager.h"

PrefixCheck::PrefixCheck(QString path, quint64 length)
    : _path(std::move(path))
    , _length(length)
{}

PrefixCheck::~PrefixCheck() = default;

void PrefixCheck::run()
{
    try {
        _hash.emplace();
        qint64 shown = -1;
        _result = hash_file_prefix(_path, _length, *_hash, _cancel, [&](quint64 done) {
            const qint64 percent = whole_percent(done, _length);
            if (percent != shown) {
                shown = percent;
                emit progress(done, _length);
            }
        });
    } catch (const Failure &error) {
        _result.read = {PrefixRead::FAILED, 0, error.description()};
    }
    emit checked();
}
