#pragma once

#include <memory>
#include <optional>

#include "transfer/partial_store.h"
#include "transfer/prefix_check.h"
#include "transfer/sha256.h"

// Bytes received between two checkpoints of a resumable file: each one syncs the file and
// rewrites the partial file's record, so that after a crash at most this much comes again.
inline constexpr quint64 CHECKPOINT_BYTES = 64ull * 1024 * 1024;

// The receiver's side of a resume, from its RESUME_OFFER until its FILE_ACK: the sender's
// answer and its own re-read of the partial file, which both must pass.
struct IncomingResume {
    qint64 transfer_id = 0; // the row
    quint32 wire_id = 0;
    quint64 link_generation = 0;
    PartialRecord record;
    std::shared_ptr<PrefixCheck> check;
    QByteArray challenge;       // the offer's, fresh: the sender's proof must be keyed with it
    bool accepted = false;      // the sender's RESUME_ACCEPT came
    bool proof_ok = false;      // and proved the same prefix as the record's
    std::optional<bool> own_ok; // the re-read's verdict, once it ended
};

// The sender's wait for FILE_ACK after a resume answer: the receiver may still be re-reading a
// large prefix on a slower disk.
std::chrono::milliseconds resume_ack_timeout(std::chrono::milliseconds ack_timeout, quint64 offset);
