#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "net/file_identity.h"
#include "net/file_system.h"
#include "transfer/offer.h"
#include "transfer/partial_store.h"
#include "transfer/resume.h"
#include "transfer/verification.h"

// A FILE_START held back until the user answers: no file and no FILE_ACK yet.
struct PendingOffer {
    QString address;         // the sender's IPv4 address, for trust by address
    QByteArray verified_key; // the key the sender proved on this link; empty for none
    // When its FILE_START was handled: the sender's wait began no later.
    std::chrono::steady_clock::time_point arrived;
};

// One received file, from its FILE_START on. Packets carry no transfer id, so only the latest
// FILE_START's transfer takes chunks; it stays the latest, with what it knows, until the next.
class IncomingTransfer
{
public:
    // Where the transfer is. Every change of phase goes through enter().
    enum class Phase {
        ANNOUNCED,       // its FILE_START came; nothing is decided yet
        OFFERED,         // waits for the user's answer; no file, no FILE_ACK
        CHECKING_PREFIX, // a partial file is re-read before a resume is offered or taken
        RECEIVING,       // the file is open and FILE_ACK went out: chunks go into it
        ENDED,           // nothing more goes into the file
    };

    IncomingTransfer(TransferId id, QString name, quint64 size, quint64 link_generation);
    ~IncomingTransfer();
    IncomingTransfer(const IncomingTransfer &) = delete;
    IncomingTransfer &operator=(const IncomingTransfer &) = delete;

    TransferId id() const { return _id; }
    const QString &name() const { return _name; }
    quint64 size() const { return _size; }
    quint64 link_generation() const { return _link_generation; }
    Phase phase() const { return _phase; }
    bool receiving() const { return _phase == Phase::RECEIVING; }
    void enter(Phase next);

    // The file it writes, once made: its descriptor, where it is and which file that is.
    std::unique_ptr<QFile> file;
    WriteBehind write_behind;
    QString path;
    std::optional<FileIdentity> identity;
    quint64 bytes_received = 0;
    // A chunk came, or its FILE_END: a real sender was there.
    bool data_seen = false;

    IncomingExtensions extensions;
    // The partial file's record its checkpoints update, and where the next one falls.
    std::optional<PartialRecord> record;
    quint64 next_checkpoint = 0;

    // While OFFERED: what the prompt asks about.
    std::optional<PendingOffer> offer;
    // While CHECKING_PREFIX: the resume offered for it.
    std::optional<IncomingResume> resume;
    // An accepted offer whose sender has sent nothing yet: its FILE_ACK may have come late.
    // `awaiting_resume` when answered with RESUME_OFFER in place of FILE_ACK.
    bool awaiting_start = false;
    bool awaiting_resume = false;

    // Closes the file; with `sync`, first makes sure its bytes are on disk, so that a deferred
    // write error is seen before the transfer is called complete. Closing a closed file does
    // nothing.
    std::optional<QString> close_file(bool sync);

private:
    const TransferId _id;
    const QString _name;
    const quint64 _size;
    const quint64 _link_generation;
    Phase _phase = Phase::ANNOUNCED;
};
