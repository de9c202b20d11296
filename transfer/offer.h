#pragma once

#include <chrono>

#include <QByteArray>
#include <QString>

using TransferId = qint64;

enum class OfferAnswer { ACCEPTED, DECLINED, LAPSED };

// What a sender offers, as the prompt shows it.
struct ReceiveOffer {
    QString nickname;
    QString address;
    QString file_name;
    quint64 size = 0;
    // The key its program proved on this link. Empty for a base-only peer, or one whose proof
    // failed: such a peer can be trusted only by its address.
    QByteArray verified_key;
    // The encrypted link's comparison code (empty on a plain link); what speaks against trusting
    // the link, for a person (empty when nothing does); whether "Always accept" may be offered.
    QString link_code;
    QString doubt;
    bool may_trust = true;
};

// The sender gives up after its own 90 s wait for FILE_ACK, which began before the offer
// arrived. An unanswered offer lapses earlier, so that a FILE_ACK sent at its last moment still
// finds the sender waiting, and a sender of this program hears of the lapse.
inline constexpr std::chrono::milliseconds OFFER_SENDER_WAIT = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds OFFER_ANSWER_MARGIN = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds OFFER_LAPSE_AFTER =
    OFFER_SENDER_WAIT - OFFER_ANSWER_MARGIN;
