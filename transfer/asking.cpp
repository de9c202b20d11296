#include "app/quillmoor.h"

#include <QAction>
#include <QTimer>

#include "app/constants.h"
#include "app/format.h"
#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/diagnostics.h"
#include "net/file_identity.h"
#include "ui/notifier.h"
#include "ui/receive_prompt.h"
#include "ui/trusted_peers_dialog.h"

namespace {

// The sender's dotted address as the socket sees it; empty when it cannot tell.
} // namespace

QString Quillmoor::sender_address(const Quillmoor &window)
{
    if (!window.current_peer_socket)
        return {};
    const std::optional<PeerAddress> address = window.current_peer_socket->peer_address();
    return address ? address->ip : QString();
}

namespace {

// A trusted key counts only once proven on this link; an address is trusted for whoever is there.
} // namespace

bool Quillmoor::trusted(const Quillmoor &window, const PendingOffer &offer)
{
    return (!offer.verified_key.isEmpty() && window.trust_store->is_trusted_key(offer.verified_key))
           || (!offer.address.isEmpty() && window.trust_store->is_trusted_address(offer.address));
}

void Quillmoor::remember_sender(Quillmoor &window, const PendingOffer &offer)
{
    const QString label = window.peer_nickname.left(TrustStore::MAX_LABEL);
    if (!offer.verified_key.isEmpty()) {
        window.trust_store->trust_key(offer.verified_key, label);
        print_line(QStringLiteral("TRUST: Always accepting from key %1")
                       .arg(key_fingerprint(offer.verified_key)));
    } else if (window.trust_store->trust_address(offer.address, label)) {
        print_line(QStringLiteral("TRUST: Always accepting from address %1").arg(offer.address));
    }
}

void Quillmoor::set_ask_before_receiving(bool ask)
{
    ask_before_receiving = ask;
    settings.setValue(ASK_BEFORE_RECEIVING_KEY, ask);
    if (ask_action && ask_action->isChecked() != ask)
        ask_action->setChecked(ask);
}

void Quillmoor::show_trusted_peers()
{
    if (!trusted_peers_dialog)
        trusted_peers_dialog = new TrustedPeersDialog(*trust_store, this);
    trusted_peers_dialog->show();
    trusted_peers_dialog->raise();
    trusted_peers_dialog->activateWindow();
}

bool Quillmoor::hold_offer(TransferId transfer_id)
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
    shown.nickname = peer_nickname;
    shown.address = offer.address.isEmpty() ? QStringLiteral("an unknown address") : offer.address;
    shown.file_name = incoming_filename;
    shown.size = incoming_filesize;
    shown.verified_key = offer.verified_key;
    auto *prompt = new ReceivePrompt(shown, this, offer_lapse);
    connect(prompt, &ReceivePrompt::accepted, this, [this, transfer_id](bool always) {
        answer_offer(transfer_id, OfferAnswer::ACCEPTED, always);
    });
    connect(prompt, &ReceivePrompt::declined, this,
            [this, transfer_id] { answer_offer(transfer_id, OfferAnswer::DECLINED, false); });
    connect(prompt, &ReceivePrompt::lapsed, this,
            [this, transfer_id] { answer_offer(transfer_id, OfferAnswer::LAPSED, false); });
    offer.prompt = prompt;
    pending_offer = std::move(offer);

    update_transfer_progress(transfer_id, 0, incoming_filesize,
                             QStringLiteral("Waiting for your OK..."));
    print_line(QStringLiteral("FILE RECEIVE: Waiting for the user's OK"));
    notifier->file_offered(peer_nickname, incoming_filename, format_file_size(incoming_filesize));
    prompt->show();
    return true;
}

void Quillmoor::answer_offer(TransferId transfer_id, OfferAnswer answer, bool always)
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
        if (std::chrono::steady_clock::now() - offer.arrived >= ReceivePrompt::SENDER_WAIT) {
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

void Quillmoor::withdraw_offer(const QString &message)
{
    if (!pending_offer)
        return;
    const PendingOffer offer = *std::exchange(pending_offer, std::nullopt);
    print_line(QStringLiteral("FILE RECEIVE: Offer withdrawn: %1")
                   .arg(message.isEmpty() ? QStringLiteral("cancelled") : message));
    if (offer.prompt)
        offer.prompt->withdraw();
    if (!message.isEmpty())
        complete_transfer(offer.transfer_id, false, message);
}

namespace {

// The row of an accepted offer that never got a byte.
const QString NOT_STARTED = QStringLiteral("Sender did not start after your OK");

} // namespace

void Quillmoor::await_start(Quillmoor &window, TransferId transfer_id)
{
    AwaitedStart awaited{transfer_id, false};
    std::chrono::milliseconds wait = window.sender_start_wait;
    if (window.incoming_resume && window.incoming_resume->transfer_id == transfer_id) {
        // The sender first re-reads its prefix, as long as it takes.
        awaited.resume = true;
        wait = resume_ack_timeout(wait, window.incoming_resume->record.offset);
    } else if (!window.receiving_file || window.current_transfer_id != transfer_id) {
        return; // no FILE_ACK went out: the row has its end already
    }
    window.awaited_start = awaited;
    QTimer::singleShot(wait, &window,
                       [&window, transfer_id] { start_not_seen(window, transfer_id, false); });
}

void Quillmoor::start_not_seen(Quillmoor &window, TransferId transfer_id, bool replaced)
{
    if (!window.awaited_start || window.awaited_start->transfer_id != transfer_id)
        return;
    const AwaitedStart awaited = *std::exchange(window.awaited_start, std::nullopt);
    if (awaited.resume) {
        // A sender that answers the resume offer is there; one that stopped never answers.
        if (!window.incoming_resume || window.incoming_resume->transfer_id != transfer_id
            || window.incoming_resume->accepted)
            return;
        const bool lost = window.incoming_resume->link_generation != window.link_generation
                          || !window.current_peer_socket;
        print_line(QStringLiteral("FILE RECEIVE: The sender did not answer the resume offer"));
        if (replaced)
            window.abandon_resume();
        else
            window.cancel_resume_check(transfer_id);
        window.complete_transfer(transfer_id, false,
                                 lost ? QStringLiteral("Connection lost") : NOT_STARTED);
        return;
    }
    if (window.current_transfer_id != transfer_id || !window.receiving_file
        || window.incoming_data_seen)
        return;
    const bool lost =
        window.incoming_link_generation != window.link_generation || !window.current_peer_socket;
    print_line(QStringLiteral("FILE RECEIVE: Nothing came from the sender after the OK"));
    if (!lost && !replaced)
        window.reject_incoming(RejectReason::LAPSED);
    end_receive(window);
    drop_unstarted_file(window);
    window.complete_transfer(transfer_id, false,
                             lost ? QStringLiteral("Connection lost") : NOT_STARTED);
}

void Quillmoor::drop_unstarted_file(Quillmoor &window)
{
    if (window.incoming_data_seen)
        return;
    // Made for an accepted offer and never written: nobody will fill it.
    if (window.incoming_identity
        && remove_if_empty(window.incoming_path, *window.incoming_identity))
        print_line(QStringLiteral("FILE RECEIVE: Removed the empty %1")
                       .arg(escape_controls(window.incoming_path)));
    window.incoming_identity.reset();
}

void Quillmoor::unstarted_ended(Quillmoor &window, TransferId transfer_id)
{
    if (!window.awaited_start || window.awaited_start->transfer_id != transfer_id)
        return;
    window.awaited_start.reset();
    drop_unstarted_file(window);
}
