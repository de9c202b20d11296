#pragma once

#include <QList>
#include <QMenu>

#include "discovery/peer_directory.h"

class LocalDiscovery;
class QAction;
class TrustStore;

// The "Peers" menu: the peers found on this network, each with its nickname, address and
// whether the key it claims is trusted; or one disabled line that says why none can be shown.
// Choosing a peer says so by peer_chosen. Rebuilt at most once per turn of the event loop, so
// that a flood of announcements costs the GUI thread one rebuild of a bounded list.
class PeersMenu : public QMenu
{
    Q_OBJECT

public:
    static constexpr qsizetype SHOWN_NICKNAME_CHARS = 40;

    PeersMenu(LocalDiscovery &discovery, TrustStore &trust, QWidget *parent = nullptr);

    // The entries as they are now (rebuilt first when something changed), for tests and
    // observers; each found peer's action carries its FoundPeer as data.
    QList<QAction *> entries();

signals:
    void peer_chosen(const FoundPeer &peer);

private:
    void _changed();
    void _rebuild();

    LocalDiscovery &_discovery;
    TrustStore &_trust;
    bool _dirty = true;
    bool _rebuild_queued = false;
};
