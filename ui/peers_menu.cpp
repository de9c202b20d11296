/*
 * Fills a menu from the peer directory and emits a chosen entry as a signal with its peer. Changes
 * in the directory, in the claim checks and in the trust store all meet in one slot, which marks
 * the list stale and queues a single rebuild on a zero timer. Opening the menu or asking for its
 * entries rebuilds a stale list at once, and the queued timer then finds nothing left to do.
 */
#include "ui/peers_menu.h"

#include <algorithm>
#include <tuple>

#include <QAction>
#include <QTimer>

#include "connection/trust_store.h"
#include "discovery/claim_check.h"
#include "discovery/local_discovery.h"

namespace {

// A nickname fit for a menu entry: ampersands shown, not taken as a mnemonic, and cut short.
QString entry_name(const FoundPeer &peer)
{
    QString name = found_peer_name(peer);
    if (name.size() > PeersMenu::SHOWN_NICKNAME_CHARS)
        name = name.left(PeersMenu::SHOWN_NICKNAME_CHARS - 1) + QStringLiteral("…");
    // Doubled only after the cut, so that no pair is split. A name of 41 characters is cut to 39
    // and the ellipsis, 40 in all; doubling may then make the string longer, but not what is
    // shown.
    return name.replace(u'&', QStringLiteral("&&"));
}

} // namespace

PeersMenu::PeersMenu(LocalDiscovery &discovery, TrustStore &trust, QWidget *parent)
    : QMenu(QStringLiteral("&Peers"), parent)
    , _discovery(discovery)
    , _trust(trust)
{
    setObjectName(QStringLiteral("peers_menu"));
    setAccessibleName(QStringLiteral("Peers on this network"));
    setToolTipsVisible(true);
    PeerDirectory &directory = discovery.directory();
    connect(&directory, &PeerDirectory::availability_changed, this, &PeersMenu::_changed);
    connect(&directory, &PeerDirectory::peer_found, this, &PeersMenu::_changed);
    connect(&directory, &PeerDirectory::peer_changed, this, &PeersMenu::_changed);
    connect(&directory, &PeerDirectory::peer_lost, this, &PeersMenu::_changed);
    connect(&discovery, &LocalDiscovery::claim_checked, this, &PeersMenu::_changed);
    connect(&trust, &TrustStore::changed, this, &PeersMenu::_changed);
    connect(this, &QMenu::aboutToShow, this, [this] {
        if (_dirty)
            _rebuild();
    });
    _rebuild();
}

QList<QAction *> PeersMenu::entries()
{
    if (_dirty)
        _rebuild();
    return actions();
}

void PeersMenu::_changed()
{
    // Set before the early return, so that a change that comes while a rebuild is queued still
    // counts. Ten changes in one turn thus queue one timer.
    _dirty = true;
    if (_rebuild_queued)
        return;
    _rebuild_queued = true;
    QTimer::singleShot(0, this, [this] {
        _rebuild_queued = false;
        if (_dirty)
            _rebuild();
    });
}

void PeersMenu::_rebuild()
{
    _dirty = false;
    // Deletes the actions this menu owns, so pointers got from entries() do not outlive the next
    // rebuild.
    clear();
    const PeerDirectory &directory = _discovery.directory();
    auto note = [this](const QString &text) {
        QAction *line = addAction(text);
        line->setEnabled(false);
        line->setObjectName(QStringLiteral("peers_note"));
    };
    if (!directory.is_available()) {
        const QString reason = directory.unavailable_reason();
        note(reason.isEmpty() ? QStringLiteral("Looking for peers on this network...")
                              : QStringLiteral("Peers cannot be found automatically: ")
                                    + QString(reason).replace(u'&', QStringLiteral("&&")));
        return;
    }
    QList<FoundPeer> peers = directory.peers();
    if (peers.isEmpty()) {
        note(QStringLiteral("No peers found on this network yet"));
        return;
    }
    // Address and port break ties between equal nicknames, so that such peers keep their order
    // from one rebuild to the next.
    std::sort(peers.begin(), peers.end(), [](const FoundPeer &a, const FoundPeer &b) {
        const int by_name = found_peer_name(a).localeAwareCompare(found_peer_name(b));
        return by_name != 0 ? by_name < 0
                            : std::tie(a.address, a.port) < std::tie(b.address, b.port);
    });
    const QSet<QString> trusted = trusted_key_ids(_trust);
    for (const FoundPeer &peer : std::as_const(peers)) {
        // A disproved claim outranks trust: a peer that announces a trusted key but failed to
        // prove it is not shown as trusted.
        const bool disproved = _discovery.claim_not_proved(peer);
        const bool claims_trusted = !disproved && trusted.contains(peer.claimed_key_id);
        const QString standing = disproved        ? QStringLiteral("⚠ key not proved")
                                 : claims_trusted ? QStringLiteral("trusted")
                                                  : QStringLiteral("new");
        const QString address = peer.address + u':' + QString::number(peer.port);
        QAction *entry =
            addAction(QStringLiteral("%1 — %2 — %3").arg(entry_name(peer), address, standing));
        entry->setObjectName(QStringLiteral("found_peer"));
        entry->setData(QVariant::fromValue(peer));
        QString tip = peer.claimed_key_id.isEmpty()
                          ? QStringLiteral("Announces no key")
                          : QStringLiteral("Announces key %1; the link checks it when you "
                                           "connect")
                                .arg(claimed_fingerprint(peer.claimed_key_id));
        if (disproved)
            tip = QStringLiteral("Its link did not prove the key it announces");
        entry->setToolTip(tip);
        // The peer is captured by value, since the list it comes from ends with this method.
        connect(entry, &QAction::triggered, this, [this, peer] { emit peer_chosen(peer); });
    }
}
