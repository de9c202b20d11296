// Peers on this network: the window's part of it.
#include "app/quillmoor.h"

#include <QLineEdit>
#include <QMenuBar>

#include "connection/trust_store.h"
#include "discovery/local_discovery.h"
#include "ui/peers_menu.h"

void Quillmoor::start_discovery(const QByteArray &own_public_key)
{
    // The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names: how tests give their own.
    discovery =
        std::make_unique<LocalDiscovery>(*_session, QDBusConnection::systemBus(), own_public_key);
    found_peers_menu = new PeersMenu(*discovery, _session->trust(), this);
    menuBar()->addMenu(found_peers_menu);
    connect(found_peers_menu, &PeersMenu::peer_chosen, this, &Quillmoor::connect_to_found_peer);
    connect(discovery.get(), &LocalDiscovery::claim_checked, this,
            [this](const FoundPeer &, const ClaimCheck &check) {
                if (!check.text.isEmpty())
                    show_notice(NoticeTone::WARNING, check.text);
            });
    discovery->start();
}

void Quillmoor::connect_to_found_peer(const FoundPeer &peer)
{
    peer_ip_input->setText(peer.address);
    peer_port_input->setText(QString::number(peer.port));
    discovery->choose(peer);
    connect_to_peer();
}
