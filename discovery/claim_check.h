#pragma once

#include <QSet>
#include <QString>

#include "connection/session.h"
#include "discovery/peer_directory.h"

class TrustStore;

// What a settled link says about the key a found peer's announcement claimed.
enum class ClaimVerdict {
    NONE,      // nothing was claimed, or the link is not settled
    PROVED,    // the handshake proved the claimed key
    DISPROVED, // the handshake proved another key
    UNPROVEN,  // a key was claimed, but the link is not encrypted
};

struct ClaimCheck {
    ClaimVerdict verdict = ClaimVerdict::NONE;
    QString text; // for the chat log; empty for NONE and PROVED
};

Q_DECLARE_METATYPE(ClaimCheck)

// The key ids (key_id of each key) the user trusts, to tell a found peer's claim by.
QSet<QString> trusted_key_ids(const TrustStore &trust);
// The label the user trusted `key_id` under, or empty when it is not trusted.
QString trusted_label(const TrustStore &trust, const QString &key_id);

// Compares what `peer` claimed with what the link to it proved. `claimed_label` is the trusted
// label of the claimed key, empty when that key is not trusted.
ClaimCheck check_claim(const FoundPeer &peer, const LinkSecurity &security,
                       const QString &claimed_label);

// A claimed key id shown as the program shows every key: its first 16 hex digits in fours, as
// key_fingerprint gives them for a key ("5a99 e198 c510 1f31").
QString claimed_fingerprint(const QString &key_id);

// How a found peer is named in what the user reads: its nickname, or its service name.
QString found_peer_name(const FoundPeer &peer);
