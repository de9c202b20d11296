#include "connection/session.h"

#include <QTimer>

#include "app/format.h"
#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/diagnostics.h"
#include "net/file_identity.h"

namespace {

// The sender's dotted address as the socket sees it; empty when it cannot tell.
} // namespace

QString Session::sender_address(const Session &session)
{
    if (!session.current_peer_socket)
        return {};
    const std::optional<PeerAddress> address = session.current_peer_socket->peer_address();
    return address ? address->ip : QString();
}

namespace {

// A trusted key counts only once proven on this link; an address is trusted for whoever is there.
} // namespace

bool Session::trusted(const Session &session, const PendingOffer &offer)
{
    return (!offer.verified_key.isEmpty()
            && session.trust_store->is_trusted_key(offer.verified_key))
           || (!offer.address.isEmpty() && session.trust_store->is_trusted_address(offer.address));
}

void Session::remember_sender(Session &session, const PendingOffer &offer)
{
    const QString label = session._peer_nickname.left(TrustStore::MAX_LABEL);
    if (!offer.verified_key.isEmpty()) {
        session.trust_store->trust_key(offer.verified_key, label);
        print_line(QStringLiteral("TRUST: Always accepting from key %1")
                       .arg(key_fingerprint(offer.verified_key)));
    } else if (session.trust_store->trust_address(offer.address, label)) {
        print_line(QStringLiteral("TRUST: Always accepting from address %1").arg(offer.address));
    }
}

bool Session::hold_offer(TransferId transfer_id)
{
    if (!ask_before_receiving)
        return false;
    PendingOffer offer;
    offer.transfer_id = transfer_id;
    offer.link_generation = link_generation;
    offer.arrived = std::chrono::steady_clock::now();
    offer.address = sender_address(*this);
    if (link_identity)
        offer.verified_key = link_identity->verified_key();
    if (trusted(*this, offer)) {
        print_line(QStringLiteral("FILE RECEIVE: Sender is trusted, taking the file"));
        return false;
    }

    ReceiveOffer shown;
    shown.nickname = _peer_nickname;
    shown.address = offer.address.isEmpty() ? QStringLiteral("an unknown address") : offer.address;
    shown.file_name = incoming_filename;
    shown.size = incoming_filesize;
    shown.verified_key = offer.verified_key;
    pending_offer = std::move(offer);

    update_transfer_progress(transfer_id, 0, incoming_filesize,
                             QStringLiteral("Waiting for your OK..."));
    print_line(QStringLiteral("FILE RECEIVE: Waiting for the user's OK"));
    emit offer_waiting(transfer_id, shown);
    return true;
}

void Session::answer_offer(TransferId transfer_id, OfferAnswer answer, bool always)
{
    if (!pending_offer || pending_offer->transfer_id != transfer_id)
        return;
    const PendingOffer offer = *std::exchange(pending_offer, std::nullopt);
    switch (answer) {
    case OfferAnswer::ACCEPTED:
        // The link the offer came on is the only one its FILE_ACK means anything on.
        if (offer.link_generation != link_generation || !current_peer_socket
            || current_transfer_id != transfer_id) {
            print_line(QStringLiteral("FILE RECEIVE: Accepted too late, the offer is gone"));
            complete_transfer(transfer_id, false, QStringLiteral("Connection lost"));
            return;
        }
        // Past the sender's whole wait, even counted from the arrival, it has surely stopped.
        if (std::chrono::steady_clock::now() - offer.arrived >= OFFER_SENDER_WAIT) {
            print_line(QStringLiteral("FILE RECEIVE: Accepted after the sender stopped waiting"));
            reject_incoming(RejectReason::LAPSED);
            complete_transfer(transfer_id, false, QStringLiteral("Not answered in time"));
            return;
        }
        print_line(QStringLiteral("FILE RECEIVE: The user accepted"));
        if (always)
            remember_sender(*this, offer);
        update_transfer_progress(transfer_id, 0, incoming_filesize, QStringLiteral("Starting..."));
        take_offered_file(transfer_id);
        await_start(*this, transfer_id);
        return;
    case OfferAnswer::DECLINED:
        print_line(QStringLiteral("FILE RECEIVE: The user declined"));
        if (offer.link_generation == link_generation)
            reject_incoming(RejectReason::DECLINED);
        complete_transfer(transfer_id, false, QStringLiteral("Declined"));
        return;
    case OfferAnswer::LAPSED:
        print_line(QStringLiteral("FILE RECEIVE: No answer in time, the offer lapsed"));
        if (offer.link_generation == link_generation)
            reject_incoming(RejectReason::LAPSED);
        complete_transfer(transfer_id, false, QStringLiteral("Not answered in time"));
        return;
    }
}

void Session::withdraw_offer(const QString &message)
{
    if (!pending_offer)
        return;
    const PendingOffer offer = *std::exchange(pending_offer, std::nullopt);
    print_line(QStringLiteral("FILE RECEIVE: Offer withdrawn: %1")
                   .arg(message.isEmpty() ? QStringLiteral("cancelled") : message));
    emit offer_withdrawn(offer.transfer_id);
    if (!message.isEmpty())
        complete_transfer(offer.transfer_id, false, message);
}

namespace {

// The row of an accepted offer that never got a byte.
const QString NOT_STARTED = QStringLiteral("Sender did not start after your OK");

} // namespace

void Session::await_start(Session &session, TransferId transfer_id)
{
    AwaitedStart awaited{transfer_id, false};
    std::chrono::milliseconds wait = session.sender_start_wait;
    if (session.incoming_resume && session.incoming_resume->transfer_id == transfer_id) {
        // The sender first re-reads its prefix, as long as it takes.
        awaited.resume = true;
        wait = resume_ack_timeout(wait, session.incoming_resume->record.offset);
    } else if (!session.receiving_file || session.current_transfer_id != transfer_id) {
        return; // no FILE_ACK went out: the row has its end already
    }
    session.awaited_start = awaited;
    QTimer::singleShot(wait, &session,
                       [&session, transfer_id] { start_not_seen(session, transfer_id, false); });
}

void Session::start_not_seen(Session &session, TransferId transfer_id, bool replaced)
{
    if (!session.awaited_start || session.awaited_start->transfer_id != transfer_id)
        return;
    const AwaitedStart awaited = *std::exchange(session.awaited_start, std::nullopt);
    if (awaited.resume) {
        // A sender that answers the resume offer is there; one that stopped never answers.
        if (!session.incoming_resume || session.incoming_resume->transfer_id != transfer_id
            || session.incoming_resume->accepted)
            return;
        const bool lost = session.incoming_resume->link_generation != session.link_generation
                          || !session.current_peer_socket;
        print_line(QStringLiteral("FILE RECEIVE: The sender did not answer the resume offer"));
        if (replaced)
            session.abandon_resume();
        else
            session.cancel_resume_check(transfer_id);
        session.complete_transfer(transfer_id, false,
                                  lost ? QStringLiteral("Connection lost") : NOT_STARTED);
        return;
    }
    if (session.current_transfer_id != transfer_id || !session.receiving_file
        || session.incoming_data_seen)
        return;
    const bool lost =
        session.incoming_link_generation != session.link_generation || !session.current_peer_socket;
    print_line(QStringLiteral("FILE RECEIVE: Nothing came from the sender after the OK"));
    if (!lost && !replaced)
        session.reject_incoming(RejectReason::LAPSED);
    end_receive(session);
    drop_unstarted_file(session);
    session.complete_transfer(transfer_id, false,
                              lost ? QStringLiteral("Connection lost") : NOT_STARTED);
}

void Session::drop_unstarted_file(Session &session)
{
    if (session.incoming_data_seen)
        return;
    // Made for an accepted offer and never written: nobody will fill it.
    if (session.incoming_identity
        && remove_if_empty(session.incoming_path, *session.incoming_identity))
        print_line(QStringLiteral("FILE RECEIVE: Removed the empty %1")
                       .arg(escape_controls(session.incoming_path)));
    session.incoming_identity.reset();
}

void Session::unstarted_ended(Session &session, TransferId transfer_id)
{
    if (!session.awaited_start || session.awaited_start->transfer_id != transfer_id)
        return;
    session.awaited_start.reset();
    drop_unstarted_file(session);
}
