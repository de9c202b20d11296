/*
 * Keeps a received file's phase moving forward and closes its file, handing back the first error
 * that the sync or the close brings out.
 */
#include "transfer/incoming_transfer.h"

#include "net/file_system.h"
#include "net/socket_error.h"

IncomingTransfer::IncomingTransfer(TransferId id, QString name, quint64 size,
                                   quint64 link_generation)
    : _id(id)
    , _name(std::move(name))
    , _size(size)
    , _link_generation(link_generation)
{}

IncomingTransfer::~IncomingTransfer() = default;

namespace {

// Phases may be skipped but not taken back: OFFERED to RECEIVING passes, RECEIVING to
// CHECKING_PREFIX does not. ENDED may follow itself, so ending twice is allowed.
bool allowed(IncomingTransfer::Phase from, IncomingTransfer::Phase to)
{
    using enum IncomingTransfer::Phase;
    switch (from) {
    case ANNOUNCED:
        return to != ANNOUNCED;
    case OFFERED:
        return to == CHECKING_PREFIX || to == RECEIVING || to == ENDED;
    case CHECKING_PREFIX:
        return to == RECEIVING || to == ENDED;
    case RECEIVING:
        return to == ENDED;
    case ENDED:
        return to == ENDED;
    }
    return false;
}

} // namespace

void IncomingTransfer::enter(Phase next)
{
    Q_ASSERT_X(allowed(_phase, next), "IncomingTransfer::enter", "no such change of phase");
    _phase = next;
    if (next == Phase::ENDED)
        offer.reset();
}

std::optional<QString> IncomingTransfer::close_file(bool sync)
{
    if (!file || !file->isOpen())
        return std::nullopt;
    std::optional<QString> error;
    // Comes before the close, since the sync needs the open handle.
    if (const int failed = sync ? sync_to_disk(file->handle()) : 0)
        error = system_error_text(failed);
    // Closing can bring out an error of its own, so the file is asked afterwards; a sync error
    // found earlier is kept instead.
    file->close();
    if (!error && file->error() != QFileDevice::NoError)
        error = file->errorString();
    return error;
}
