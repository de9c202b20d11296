/*
 * Judges a found peer's claimed key against what its link proved, and words the outcome for the
 * user. Announcements carry key ids while the trust store holds whole keys in hex, so stored keys
 * are turned back into bytes and hashed by key_id before comparing.
 */
#include "discovery/claim_check.h"

#include "connection/identity.h"
#include "connection/trust_store.h"

QSet<QString> trusted_key_ids(const TrustStore &trust)
{
    QSet<QString> ids;
    for (const TrustedPeer &peer : trust.list())
        if (peer.kind == TrustedPeer::Kind::KEY)
            ids.insert(key_id(QByteArray::fromHex(peer.value.toLatin1())));
    return ids;
}

QString trusted_label(const TrustStore &trust, const QString &key_id_text)
{
    // Without a claim there is nothing to look up, and empty means not trusted to the caller.
    if (key_id_text.isEmpty())
        return {};
    // A trusted key without a label still needs a non-empty answer, or it would read as not
    // trusted.
    for (const TrustedPeer &peer : trust.list())
        if (peer.kind == TrustedPeer::Kind::KEY
            && key_id(QByteArray::fromHex(peer.value.toLatin1())) == key_id_text)
            return peer.label.isEmpty() ? QStringLiteral("a trusted peer") : peer.label;
    return {};
}

QString claimed_fingerprint(const QString &key_id_text)
{
    return QStringList{key_id_text.mid(0, 4), key_id_text.mid(4, 4), key_id_text.mid(8, 4),
                       key_id_text.mid(12, 4)}
        .join(u' ');
}

QString found_peer_name(const FoundPeer &peer)
{
    return peer.nickname.isEmpty() ? peer.service_name : peer.nickname;
}

ClaimCheck check_claim(const FoundPeer &peer, const LinkSecurity &security,
                       const QString &claimed_label)
{
    // The arguments are given in one call on purpose: chained calls would replace a "%2" found
    // inside a nickname.
    const QString who = QStringLiteral("%1 at %2:%3")
                            .arg(found_peer_name(peer), peer.address, QString::number(peer.port));
    // The claimed key as the user knows it: by the label it was trusted under, else its start.
    const QString claimed =
        claimed_label.isEmpty()
            ? QStringLiteral("key %1").arg(claimed_fingerprint(peer.claimed_key_id))
            : QStringLiteral("trusted peer \"%1\"").arg(claimed_label);
    if (security.state == LinkSecurity::State::ENCRYPTED) {
        // No claim, no verdict: a proved key alone says nothing about the announcement.
        if (peer.claimed_key_id.isEmpty())
            return {};
        if (key_id(security.peer_key) == peer.claimed_key_id)
            return {ClaimVerdict::PROVED, {}};
        return {ClaimVerdict::DISPROVED,
                QStringLiteral("⚠ %1 claims the %2 but proved another key: not trusted")
                    .arg(who, claimed)};
    }
    // A link that is still pending falls through to NONE, so a caller should ask once it has
    // settled.
    if (security.state == LinkSecurity::State::PLAIN && !peer.claimed_key_id.isEmpty())
        return {ClaimVerdict::UNPROVEN,
                QStringLiteral("⚠ %1 claims the %2, but the link is not encrypted (%3): the "
                               "claim is unproven")
                    .arg(who, claimed,
                         security.reason.isEmpty() ? QStringLiteral("no reason given")
                                                   : security.reason)};
    return {};
}
