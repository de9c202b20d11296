/*
 * Ties the peer directory to the session: announces the listening port once it is known, and
 * checks the claim of a peer the user chose. A chosen peer moves from `_chosen` to `_linked` when
 * the matching outgoing link comes up, and is taken out of `_linked` when that link settles, which
 * is when the check runs. Claims that were not proved are remembered for as long as this object
 * lives.
 */
#include "discovery/local_discovery.h"

#include "connection/identity.h"
#include "connection/session.h"
#include "net/diagnostics.h"
#include "net/extensions.h"

namespace {

// The claimed id is part of the key, so the same service name claiming another key starts with no
// mark against it.
QString claim_key(const FoundPeer &peer)
{
    return peer.service_name + u'\n' + peer.claimed_key_id;
}

} // namespace

LocalDiscovery::LocalDiscovery(Session &session, const QDBusConnection &system_bus,
                               const QByteArray &own_public_key, QObject *parent)
    : QObject(parent)
    , _session(session)
    , _directory(std::make_unique<PeerDirectory>(system_bus))
    , _own_key_id(own_public_key.isEmpty() ? QString() : key_id(own_public_key))
{
    connect(_directory.get(), &PeerDirectory::availability_changed, this,
            [](bool available, const QString &reason) {
                if (available)
                    print_line(QStringLiteral("🔎 Looking for peers on this network"));
                else
                    print_line(QStringLiteral("🔎 ") + reason);
            });
    connect(_directory.get(), &PeerDirectory::published, this, [](const QString &name) {
        print_line(QStringLiteral("🔎 Announced on this network as \"%1\"").arg(name));
    });
    _port_look.setSingleShot(true);
    _port_look.setInterval(PORT_LOOK);
    connect(&_port_look, &QTimer::timeout, this, &LocalDiscovery::update_announcement);
    connect(&session, &Session::server_failed, &_port_look, &QTimer::stop);
    connect(&session, &Session::link_up, this, &LocalDiscovery::_on_link_up);
    // Dropping the peer here keeps a later link from answering for this one's claim.
    connect(&session, &Session::link_lost, this, [this] { _linked.reset(); });
    connect(&session, &Session::link_secured, this, &LocalDiscovery::_on_link_secured);
}

LocalDiscovery::~LocalDiscovery() = default;

void LocalDiscovery::start()
{
    update_announcement();
    _directory->start();
}

void LocalDiscovery::update_announcement()
{
    const quint16 port = _session.listening_port();
    // Without a key there is no name to announce under; without a port nothing to reach.
    if (port == 0 || _own_key_id.isEmpty()) {
        _directory->withdraw();
        // Each look that finds no port arms the single-shot timer again. 100 looks 50 ms apart
        // give the server about five seconds.
        if (!_own_key_id.isEmpty() && _port_looks++ < PORT_LOOKS)
            _port_look.start();
        return;
    }
    _directory->announce({port, EXTENSIONS_VERSION, _session.local_nickname(), _own_key_id});
}

void LocalDiscovery::choose(const FoundPeer &peer)
{
    _chosen = peer;
}

bool LocalDiscovery::claim_not_proved(const FoundPeer &peer) const
{
    return _not_proved.contains(claim_key(peer));
}

void LocalDiscovery::_on_link_up(const QString &ip, quint16 port, bool incoming)
{
    // Only the link made by choosing the peer answers for its claim.
    _linked.reset();
    // Address and port must both match: a link to the same host on another port does not answer
    // for the claim.
    if (!incoming && _chosen && _chosen->address == ip && _chosen->port == port)
        _linked = _chosen;
    // Whatever link came up uses the choice up, even one that did not match.
    _chosen.reset();
    // The link may have settled before this slot ran, and its link_secured would then have found
    // no peer to check.
    if (_linked && _session.link_security().state != LinkSecurity::State::PENDING)
        _on_link_secured(_session.link_security());
}

void LocalDiscovery::_on_link_secured(const LinkSecurity &security)
{
    if (!_linked)
        return;
    // Taken out as it is read, so a repeated signal does not check the claim twice.
    const FoundPeer peer = *std::exchange(_linked, std::nullopt);
    const ClaimCheck check =
        check_claim(peer, security, trusted_label(_session.trust(), peer.claimed_key_id));
    // Recorded before the signal below, so a slot that asks claim_not_proved gets the new answer.
    // A later proof does not erase it.
    if (check.verdict == ClaimVerdict::DISPROVED || check.verdict == ClaimVerdict::UNPROVEN)
        _not_proved.insert(claim_key(peer));
    if (!check.text.isEmpty())
        print_line(check.text);
    emit claim_checked(peer, check);
}
