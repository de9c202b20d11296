/*
 * Judges a link once it has settled as encrypted or plain, and keeps a reason against it in
 * `doubt`. An encrypted link's key is compared with those last seen under the peer's address and
 * nickname; a plain link is refused when encryption is required, or else checked for signs that
 * the peer encrypted before. A doubt carries its link's generation, so it lapses once
 * link_generation moves on.
 */
#include "connection/session.h"

#include <QTimer>

#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/diagnostics.h"
#include "net/extensions.h"

namespace {

// The name every copy starts with: many peers share it, so it tells no one apart.
const QString DEFAULT_NICKNAME = QStringLiteral("Anonymous");

QString who_is(const QString &nickname, const QString &address)
{
    if (nickname.isEmpty())
        return address;
    // Cut before escaping, so the cut cannot split an escape. Both values go into one arg call, so
    // a "%2" inside the peer's name stays text.
    const QString name = escape_controls(nickname.left(TrustStore::MAX_LABEL));
    return address.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, address);
}

} // namespace

bool Session::link_trustworthy() const
{
    return !doubt || doubt->generation != link_generation;
}

QString Session::link_doubt() const
{
    return link_trustworthy() ? QString() : doubt->text;
}

void Session::apply_link_policy(const LinkSecurity &security)
{
    // The exchange comes last, so a signal that is still PENDING or finds no socket does not use
    // up the link's one turn; a second signal for the same generation stops here.
    if (!current_peer_socket || security.state == LinkSecurity::State::PENDING
        || std::exchange(settled_generation, link_generation) == link_generation)
        return;
    doubt.reset();
    const QString address = sender_address();
    if (security.state == LinkSecurity::State::PLAIN) {
        if (require_encrypted) {
            refuse_plain_link(security);
            return;
        }
        doubt_plain_link();
        return;
    }

    const QByteArray &key = security.peer_key;
    const QString nickname = _peer_nickname == DEFAULT_NICKNAME ? QString() : _peer_nickname;
    // Both lookups come before the new key is remembered, so they tell what was known earlier. The
    // nickname is asked only when the address is unknown or agrees: an address last seen with key
    // A that brings A again is still doubted if the nickname last came with B.
    QByteArray before = trust_store->last_key(TrustStore::SeenBy::ADDRESS, address);
    if (before.isEmpty() || before == key)
        before = nickname.isEmpty() ? QByteArray()
                                    : trust_store->last_key(TrustStore::SeenBy::NICKNAME, nickname);
    trust_store->remember_encrypted_link(key, address, nickname);
    if (before.isEmpty() || before == key)
        return;
    doubt = Doubt{link_generation,
                  QStringLiteral("The key of %1 changed: it was %2, now it is %3. That can be a "
                                 "reinstalled program, or someone in the middle: compare the link "
                                 "code %4 with the peer's screen before you trust it.")
                      .arg(who_is(nickname, address), key_fingerprint(before), key_fingerprint(key),
                           security.code)};
    print_line(QStringLiteral("⚠ Peer key changed: %1 had %2, now %3")
                   .arg(who_is(nickname, address), key_fingerprint(before), key_fingerprint(key)));
    emit notice(NoticeTone::WARNING, doubt->text);
}

void Session::doubt_plain_link()
{
    // A side that offered no encryption could not have been talked out of it on the way.
    if (!identity_key || !own_extensions.contains(EXT_TLS13.toByteArray()))
        return;
    // Empty until the HELLO is handled, which leaves only the address to go by; the hello_received
    // hook runs this again if no doubt was found. An unproved claim is enough, since it can only
    // raise a doubt here.
    const QByteArray claimed = peer_announced_key();
    QString why;
    if (!claimed.isEmpty() && trust_store->encrypted_before(claimed))
        why = QStringLiteral("the key it claims (%1) linked encrypted before")
                  .arg(key_fingerprint(claimed));
    else if (!claimed.isEmpty() && trust_store->is_trusted_key(claimed))
        why = QStringLiteral("the key it claims (%1) is trusted").arg(key_fingerprint(claimed));
    else if (const QString address = sender_address();
             !trust_store->last_key(TrustStore::SeenBy::ADDRESS, address).isEmpty())
        why = QStringLiteral("%1 linked encrypted before").arg(address);
    if (why.isEmpty())
        return;
    doubt = Doubt{link_generation,
                  QStringLiteral("This link is not encrypted, yet %1: someone on the path may "
                                 "have removed the encryption. Nothing from this link is "
                                 "trusted: no file is taken without asking, none resumes.")
                      .arg(why)};
    print_line(QStringLiteral("⚠ Plain link not trusted: %1").arg(why));
    emit notice(NoticeTone::WARNING, doubt->text);
}

// Whatever the plain link's listener has queued goes stale at once; the link itself ends on the
// next turn, since the link's own code may still be on its way out of the signal.
void Session::refuse_plain_link(const LinkSecurity &security)
{
    // If link 7 is refused, the counter becomes 8 and packets queued with 7 are ignored. So is the
    // listener's own report of a loss, which leaves ending the link to the timer below.
    const quint64 stale = ++link_generation;
    const QString reason =
        QStringLiteral("Refused, not encrypted (%1): encrypted links are required")
            .arg(security.reason);
    // A link made in the meantime has raised the counter again and must not be ended for this
    // reason.
    QTimer::singleShot(0, this, [this, stale, reason, link = current_peer_socket] {
        if (link_generation == stale && current_peer_socket == link)
            handle_connection_lost(reason);
    });
}
