#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include "net/packet.h"
#include "net/tls_channel.h"

// How long a link whose HELLO offered the upgrade holds its writes before it takes the peer
// for a base one, and how long the handshake may take. Tests shorten them through
// Session::set_link_waits.
struct LinkWaits {
    // A peer that sends no NICKNAME at all is no copy of this program, which sends one at once.
    static constexpr std::chrono::milliseconds NICKNAME_WAIT = std::chrono::seconds(10);
    // A copy posts its HELLO right behind its NICKNAME: toward a base peer only what is sent in
    // this first half second waits.
    static constexpr std::chrono::milliseconds HELLO_WAIT = std::chrono::milliseconds(500);
    // The handshake and the peer's HELLO_DIGEST, from the peer's HELLO on.
    static constexpr std::chrono::milliseconds HANDSHAKE_WAIT = std::chrono::seconds(10);

    std::chrono::milliseconds nickname = NICKNAME_WAIT;
    std::chrono::milliseconds hello = HELLO_WAIT;
    std::chrono::milliseconds handshake = HANDSHAKE_WAIT;
};

// What the packets a peer sends before its HELLO make of a link that offered the upgrade.
// Pure: it is fed each packet as it was read, and tells whether to go on holding.
class UpgradeRule
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict {
        HOLD,    // the peer's first NICKNAME: its HELLO should follow at once
        PLAIN,   // a HELLO without the upgrade, a malformed one, or any other packet
        UPGRADE, // a HELLO that names EXT_TLS13
    };

    UpgradeRule(const LinkWaits &waits, Clock::time_point start);
    Verdict on_packet(const Packet &packet, Clock::time_point now);
    // Past this, with no packet read, the link is plain.
    Clock::time_point deadline() const { return _deadline; }

private:
    LinkWaits _waits;
    Clock::time_point _deadline;
    bool _nickname_seen = false;
};

// What a side whose HELLO named EXT_TLS13 hands its listener.
struct TlsOffer {
    TlsChannel::Role role = TlsChannel::Role::CLIENT;
    // The channel with this installation's certificate, made once the upgrade is agreed.
    std::function<std::unique_ptr<TlsChannel>()> make_channel;
    QByteArray own_hello; // this side's HELLO packet as sent, header included
    QByteArray own_key;   // this side's raw public key, for the comparison code
    LinkWaits waits;
};

// What the listener found the link to be, once.
struct LinkSettlement {
    bool encrypted = false;
    // Plain: why, for a person ("the peer speaks only the base protocol", "the upgrade failed:
    // ..."). Encrypted: empty.
    QString reason;
    QByteArray peer_key; // the key the handshake proved
    QString code;        // the comparison code
    QString version;     // "TLSv1.3"
    QString cipher_suite;

    static LinkSettlement plain(const QString &why)
    {
        LinkSettlement settlement;
        settlement.reason = why;
        return settlement;
    }
};
Q_DECLARE_METATYPE(LinkSettlement)

inline const QString BASE_PEER_REASON = QStringLiteral("the peer speaks only the base protocol");
