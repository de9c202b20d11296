// The sender's side of a resume: its wait for FILE_ACK also takes a RESUME_OFFER, which it
// answers after hashing its own prefix on this worker thread.
#include "transfer/file_transfer_manager.h"

#include "net/diagnostics.h"
#include "net/extensions.h"
#include "net/socket_error.h"
#include "transfer/resume.h"
#include "transfer/sha256.h"

namespace {

// Offers held until the worker looks; a peer that floods them loses the rest.
constexpr std::size_t MAX_HELD_OFFERS = 4;

} // namespace

// Only queues the raw payload; _negotiate_start decodes it on the worker. The lock is let go
// before the notify, so the woken waiter need not block on it.
void FileTransferManager::offer_received(const QByteArray &payload)
{
    {
        std::lock_guard guard(_answer_lock);
        if (_offers.size() >= MAX_HELD_OFFERS) {
            print_line(QStringLiteral("⚠ RESUME_OFFER dropped: too many unanswered"));
            return;
        }
        _offers.push_back(payload);
    }
    _answer_changed.notify_all();
}

// A withdrawal does not end the wait: _await_answer's test ignores _withdrawn, and
// _negotiate_start reads it once an ACK arrives. It must therefore be set before that ACK is
// counted.
void FileTransferManager::resume_refused(quint8 reason)
{
    // The receiving user cancelled during the check: the same as its FILE_REJECT.
    if (reason == quint8(RefuseReason::CANCELLED)) {
        reject_received(quint8(RejectReason::CANCELLED));
        return;
    }
    {
        std::lock_guard guard(_answer_lock);
        _withdrawn = true;
    }
    _answer_changed.notify_all();
}

// Without the lock, flag and notify could both fall between the waiter's test and its sleep, and
// the wait would then run on to its deadline.
void FileTransferManager::_wake_answer_wait()
{
    // Taking the lock orders the flag set before it with the waiter's test of it.
    {
        std::lock_guard guard(_answer_lock);
    }
    _answer_changed.notify_all();
}

// Waits for a cancel, an ACK or, with take_offers, an offer, and consumes what it returns. `offer`
// is written only when the answer is OFFER.
FileTransferManager::Answer FileTransferManager::_await_answer(Clock::time_point deadline,
                                                               bool take_offers, QByteArray &offer)
{
    std::unique_lock guard(_answer_lock);
    // On a timeout this returns the test's last value, so an ACK that came just at the deadline
    // still counts.
    const bool woken = _answer_changed.wait_until(guard, deadline, [&] {
        return is_cancelled.load() || _acks > 0 || (take_offers && !_offers.empty());
    });
    // Such offers do not end the wait; they are cleared once something else does, a timeout
    // included.
    if (!take_offers && !_offers.empty()) {
        print_line(QStringLiteral("⚠ RESUME_OFFER dropped: this transfer answered one already"));
        _offers.clear();
    }
    if (!woken)
        return Answer::TIMEOUT;
    if (is_cancelled)
        return Answer::STOPPED;
    // An offer comes in place of FILE_ACK, so one that is there came first.
    if (take_offers && !_offers.empty()) {
        offer = _offers.front();
        _offers.pop_front();
        return Answer::OFFER;
    }
    --_acks;
    return Answer::ACK;
}

// Settles the byte to send from and leaves `hash` matching it. At most one valid offer for this
// transfer is answered; after that only an ACK, a stop or a timeout ends the loop.
FileTransferManager::Start FileTransferManager::_negotiate_start(quint64 filesize,
                                                                 std::optional<Sha256> &hash)
{
    auto deadline = Clock::now() + timing.ack_timeout;
    _note_wait(SendWait::ACK, timing.ack_timeout);
    bool answered = false;
    bool accepted = false;
    quint64 offset = 0;
    for (;;) {
        QByteArray payload;
        switch (_await_answer(deadline, !answered, payload)) {
        case Answer::TIMEOUT:
            return {Start::TIMED_OUT, 0};
        case Answer::STOPPED:
            return {Start::STOPPED, 0};
        case Answer::ACK: {
            std::lock_guard guard(_answer_lock);
            if (accepted && !_withdrawn)
                return {Start::FROM, offset};
            // With an offer at 128 MiB accepted and then withdrawn, `hash` already covers those
            // 128 MiB. Sending from byte 0 needs a fresh one, or they would be counted twice.
            if (accepted) {
                print_line(QStringLiteral("FILE SEND: Receiver withdrew the resume; from byte 0"));
                hash.emplace();
            }
            return {Start::FROM, 0};
        }
        case Answer::OFFER:
            break;
        }
        auto decoded = decode_resume_offer(payload, filesize);
        if (auto *error = std::get_if<ExtensionError>(&decoded)) {
            print_line(QStringLiteral("⚠ RESUME_OFFER dropped: %1").arg(describe(*error)));
            // A dropped offer leaves `answered` and the deadline as they were, so a run of bad
            // offers cannot stretch the wait.
            continue;
        }
        const ResumeOffer resume = std::get<ResumeOffer>(decoded);
        if (resume.transfer_id != wire_id()) {
            print_line(QStringLiteral("⚠ RESUME_OFFER for transfer %1 dropped: not this transfer")
                           .arg(resume.transfer_id));
            continue;
        }
        // Set before the outcome is known: a refusal uses up the one answer as well.
        answered = true;
        offset = resume.offset;
        print_line(QStringLiteral("FILE SEND: Receiver offers to resume at %1 bytes; verifying")
                       .arg(QString::number(offset)));
        emit verifying(0, offset);
        // Hashed apart from `hash`, which must stay untouched if the resume is refused.
        Sha256 prefix;
        qint64 shown = 0;
        const PrefixHash own =
            hash_file_prefix(filepath, offset, prefix, is_cancelled, [&](quint64 done) {
                const qint64 percent = whole_percent(done, offset);
                if (percent != shown) {
                    shown = percent;
                    emit verifying(done, offset);
                }
            });
        // Whether the prefixes agree is the receiver's to judge: it alone holds the digest.
        RefuseReason refusal = RefuseReason::SOURCE_UNREADABLE;
        // The flag is tested as well, since a cancel may come after the last piece was read.
        if (own.read.status == PrefixRead::CANCELLED || is_cancelled) {
            refusal = RefuseReason::CANCELLED;
        } else if (own.read.status != PrefixRead::DONE) {
            print_line(QStringLiteral("FILE SEND: Could not read the prefix: %1")
                           .arg(own.read.error.isEmpty() ? QStringLiteral("the file is shorter")
                                                         : own.read.error));
        } else {
            const QByteArray proof =
                resume_proof(resume.challenge, resume.transfer_id, offset, own.digest);
            sock->send_data(encode_resume_accept({resume.transfer_id, offset, proof}),
                            wire_type(ExtensionPacketType::RESUME_ACCEPT));
            // The line as benchmarks time it; whether the prefixes match, the receiver judges.
            print_line(QStringLiteral("FILE SEND: Prefix matches; sent RESUME_ACCEPT"));
            accepted = true;
            // Holds bytes 0 to offset - 1, so going on from `offset` yields the digest of the
            // whole file.
            hash = std::move(prefix);
            // Counted afresh from now, because hashing a long prefix may have outlasted the old
            // deadline.
            deadline = Clock::now() + resume_ack_timeout(timing.ack_timeout, offset);
            continue;
        }
        sock->send_data(encode_resume_refuse({resume.transfer_id, quint8(refusal)}),
                        wire_type(ExtensionPacketType::RESUME_REFUSE));
        print_line(QStringLiteral("FILE SEND: Sent RESUME_REFUSE %1").arg(quint8(refusal)));
        if (refusal == RefuseReason::CANCELLED)
            return {Start::STOPPED, 0};
        // After an unreadable source the transfer goes on: `accepted` is still false, so the next
        // ACK starts it at byte 0.
        deadline = Clock::now() + resume_ack_timeout(timing.ack_timeout, offset);
    }
}
