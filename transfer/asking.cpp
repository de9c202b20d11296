/*
 * Lets the user decide on an incoming file before any of it is taken. hold_offer either lets the
 * file through at once, because asking is off or the sender is trusted, or parks the offer in
 * incoming->offer and signals the prompt. answer_offer or withdraw_offer then takes it out again,
 * so an offer is settled once. After an acceptance await_start arms a timer, and start_not_seen
 * ends the transfer if the sender stays silent. Comparing link_generation keeps a rejection off a
 * link the offer did not come on.
 */
#include "connection/session.h"

#include <QTimer>

#include "app/format.h"
#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/diagnostics.h"
#include "net/file_identity.h"

QString Session::sender_address() const
{
    if (!current_peer_socket)
        return {};
    const std::optional<PeerAddress> address = current_peer_socket->peer_address();
    return address ? address->ip : QString();
}

// A trusted key counts only once proven on this link; an address is trusted for whoever is there.
bool Session::trusted(const PendingOffer &offer) const
{
    return (!offer.verified_key.isEmpty() && trust_store->is_trusted_key(offer.verified_key))
           || (!offer.address.isEmpty() && trust_store->is_trusted_address(offer.address));
}

// A proven key wins over the address: the address is stored only when the offer carries no
// verified key, so a sender with a key is not also trusted by where it connects from.
void Session::remember_sender(const PendingOffer &offer)
{
    const QString label = _peer_nickname.left(TrustStore::MAX_LABEL);
    if (!offer.verified_key.isEmpty()) {
        trust_store->trust_key(offer.verified_key, label);
        print_line(QStringLiteral("TRUST: Always accepting from key %1")
                       .arg(key_fingerprint(offer.verified_key)));
    } else if (trust_store->trust_address(offer.address, label)) {
        print_line(QStringLiteral("TRUST: Always accepting from address %1").arg(offer.address));
    }
}

// Returns true when the file must wait for answer_offer, false when the caller is to take it now.
// Needs incoming to be set, since its name and size are read without a test.
bool Session::hold_offer()
{
    if (!ask_before_receiving)
        return false;
    PendingOffer offer;
    offer.arrived = std::chrono::steady_clock::now();
    offer.address = sender_address();
    offer.verified_key = peer_proven_key();
    if (trusted(offer)) {
        print_line(QStringLiteral("FILE RECEIVE: Sender is trusted, taking the file"));
        return false;
    }

    ReceiveOffer shown;
    shown.nickname = _peer_nickname;
    shown.address = offer.address.isEmpty() ? QStringLiteral("an unknown address") : offer.address;
    shown.file_name = incoming->name();
    shown.size = incoming->size();
    shown.verified_key = offer.verified_key;
    incoming->offer = std::move(offer);
    incoming->enter(IncomingTransfer::Phase::OFFERED);

    update_transfer_progress(incoming->id(), 0, incoming->size(),
                             QStringLiteral("Waiting for your OK..."));
    print_line(QStringLiteral("FILE RECEIVE: Waiting for the user's OK"));
    // Emitted last, with the offer stored and the phase entered, so that a slot answering at once
    // gets past the guard in answer_offer.
    emit offer_waiting(incoming->id(), shown);
    return true;
}

void Session::answer_offer(TransferId transfer_id, OfferAnswer answer, bool always)
{
    if (!incoming || incoming->id() != transfer_id || !incoming->offer)
        return;
    // Emptying the slot first makes a repeated answer stop at the guard above. The copy keeps the
    // address and key the question was asked about for remember_sender.
    const PendingOffer offer = *std::exchange(incoming->offer, std::nullopt);
    switch (answer) {
    case OfferAnswer::ACCEPTED:
        // The link the offer came on is the only one its FILE_ACK means anything on.
        if (incoming->link_generation() != link_generation || !current_peer_socket) {
            print_line(QStringLiteral("FILE RECEIVE: Accepted too late, the offer is gone"));
            incoming->enter(IncomingTransfer::Phase::ENDED);
            complete_transfer(transfer_id, false, QStringLiteral("Connection lost"));
            return;
        }
        // Past the sender's whole wait, even counted from the arrival, it has surely stopped.
        if (std::chrono::steady_clock::now() - offer.arrived >= OFFER_SENDER_WAIT) {
            print_line(QStringLiteral("FILE RECEIVE: Accepted after the sender stopped waiting"));
            reject_incoming(RejectReason::LAPSED);
            incoming->enter(IncomingTransfer::Phase::ENDED);
            complete_transfer(transfer_id, false, QStringLiteral("Not answered in time"));
            return;
        }
        print_line(QStringLiteral("FILE RECEIVE: The user accepted"));
        if (always)
            remember_sender(offer);
        update_transfer_progress(transfer_id, 0, incoming->size(), QStringLiteral("Starting..."));
        take_offered_file();
        // This has to come after the taking: the wait is picked from incoming->resume and
        // receiving(), which show how the taking went.
        await_start(transfer_id);
        return;
    case OfferAnswer::DECLINED:
        print_line(QStringLiteral("FILE RECEIVE: The user declined"));
        // After a reconnect the generations differ and no rejection goes out, as it would land on
        // a link the offer did not come on.
        if (incoming->link_generation() == link_generation)
            reject_incoming(RejectReason::DECLINED);
        incoming->enter(IncomingTransfer::Phase::ENDED);
        complete_transfer(transfer_id, false, QStringLiteral("Declined"));
        return;
    case OfferAnswer::LAPSED:
        print_line(QStringLiteral("FILE RECEIVE: No answer in time, the offer lapsed"));
        if (incoming->link_generation() == link_generation)
            reject_incoming(RejectReason::LAPSED);
        incoming->enter(IncomingTransfer::Phase::ENDED);
        complete_transfer(transfer_id, false, QStringLiteral("Not answered in time"));
        return;
    }
}

// An empty message is the user's own cancel from cancel_transfer: the prompt goes, but
// complete_transfer is left out. Any other text also closes the transfer as failed.
void Session::withdraw_offer(const QString &message)
{
    if (!incoming || !incoming->offer)
        return;
    incoming->offer.reset();
    incoming->enter(IncomingTransfer::Phase::ENDED);
    print_line(QStringLiteral("FILE RECEIVE: Offer withdrawn: %1")
                   .arg(message.isEmpty() ? QStringLiteral("cancelled") : message));
    emit offer_withdrawn(incoming->id());
    if (!message.isEmpty())
        complete_transfer(incoming->id(), false, message);
}

namespace {

// The row of an accepted offer that never got a byte.
const QString NOT_STARTED = QStringLiteral("Sender did not start after your OK");

} // namespace

void Session::await_start(TransferId transfer_id)
{
    std::chrono::milliseconds wait = sender_start_wait;
    bool resume = false;
    if (incoming->resume) {
        // The sender first re-reads its prefix, as long as it takes.
        resume = true;
        wait = resume_ack_timeout(wait, incoming->resume->record.offset);
    } else if (!incoming->receiving()) {
        return; // no FILE_ACK went out: the row has its end already
    }
    incoming->awaiting_start = true;
    incoming->awaiting_resume = resume;
    // The timer is not stopped when data arrives; start_not_seen finds out from the id and the
    // flags whether it still matters. With this as context it does not fire after the Session is
    // destroyed.
    QTimer::singleShot(wait, this, [this, transfer_id] { start_not_seen(transfer_id, false); });
}

// With replaced set, no rejection is sent and a resume is abandoned rather than cancelled; the
// timer passes false.
void Session::start_not_seen(TransferId transfer_id, bool replaced)
{
    if (!incoming || incoming->id() != transfer_id || !incoming->awaiting_start)
        return;
    incoming->awaiting_start = false;
    if (incoming->awaiting_resume) {
        // A sender that answers the resume offer is there; one that stopped never answers.
        if (!incoming->resume || incoming->resume->accepted)
            return;
        const bool lost =
            incoming->resume->link_generation != link_generation || !current_peer_socket;
        print_line(QStringLiteral("FILE RECEIVE: The sender did not answer the resume offer"));
        if (replaced)
            abandon_resume();
        else
            cancel_resume_check(transfer_id);
        complete_transfer(transfer_id, false,
                          lost ? QStringLiteral("Connection lost") : NOT_STARTED);
        return;
    }
    if (!incoming->receiving() || incoming->data_seen)
        return;
    const bool lost = incoming->link_generation() != link_generation || !current_peer_socket;
    print_line(QStringLiteral("FILE RECEIVE: Nothing came from the sender after the OK"));
    if (!lost && !replaced)
        reject_incoming(RejectReason::LAPSED);
    end_receive();
    drop_unstarted_file();
    complete_transfer(transfer_id, false, lost ? QStringLiteral("Connection lost") : NOT_STARTED);
}

void Session::drop_unstarted_file()
{
    if (incoming->data_seen)
        return;
    // Made for an accepted offer and never written: nobody will fill it.
    if (incoming->identity && remove_if_empty(incoming->path, *incoming->identity))
        print_line(QStringLiteral("FILE RECEIVE: Removed the empty %1")
                       .arg(escape_controls(incoming->path)));
    // Forgotten whether or not the file was removed, so a later call has nothing left to delete.
    incoming->identity.reset();
}

// For a receive that ended some other way, such as by cancel_transfer: clearing awaiting_start
// turns the pending timer into a no-op, and a file that never got a byte is dropped.
void Session::unstarted_ended(TransferId transfer_id)
{
    if (!incoming || incoming->id() != transfer_id || !incoming->awaiting_start)
        return;
    incoming->awaiting_start = false;
    drop_unstarted_file();
}
