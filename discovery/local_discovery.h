#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include "discovery/claim_check.h"
#include "discovery/peer_directory.h"

class Session;

// This program on the local network: announces the session's listening port, nickname and key
// through a PeerDirectory and browses for others; and, for a found peer the user chose, checks
// the key its announcement claimed against what the link's handshake proved.
class LocalDiscovery : public QObject
{
    Q_OBJECT

public:
    // `system_bus` is where the Avahi daemon lives (tests pass one of their own);
    // `own_public_key` is this installation's key, whose id the announcement carries.
    LocalDiscovery(Session &session, const QDBusConnection &system_bus,
                   const QByteArray &own_public_key, QObject *parent = nullptr);
    ~LocalDiscovery() override;

    // Browses, and announces while the session listens.
    void start();
    // Announces the session's current nickname and port again (after a change).
    void update_announcement();

    PeerDirectory &directory() { return *_directory; }
    const PeerDirectory &directory() const { return *_directory; }

    // The found peer the next link out goes to; its claim is checked once that link settles.
    // Kept until a link comes up: a failed connect leaves it for the next link to that address.
    void choose(const FoundPeer &peer);
    // Whether a link this run failed to prove the key `peer`'s announcement claims: it proved
    // another, or it was not encrypted.
    bool claim_not_proved(const FoundPeer &peer) const;

signals:
    // A chosen peer's claim was checked on its link (PROVED and NONE carry no text).
    void claim_checked(const FoundPeer &peer, const ClaimCheck &check);

private:
    void _on_link_up(const QString &ip, quint16 port, bool incoming);
    void _on_link_secured(const LinkSecurity &security);

    // The server binds on a thread of its own and tells no one when it has: until its port is
    // known, look again now and then, for a bounded time.
    static constexpr std::chrono::milliseconds PORT_LOOK = std::chrono::milliseconds(50);
    static constexpr int PORT_LOOKS = 100;

    Session &_session;
    QTimer _port_look;
    int _port_looks = 0;
    std::unique_ptr<PeerDirectory> _directory;
    QString _own_key_id;
    std::optional<FoundPeer> _chosen; // waiting for its link to come up
    std::optional<FoundPeer> _linked; // the chosen peer the current link goes to
    QSet<QString> _not_proved;        // service name and claimed key id of each
};
