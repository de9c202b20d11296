#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QVariant>

class QCompleter;
class QLineEdit;
class QSettings;
class QStandardItemModel;

// One peer that a link was made with, as the completer offers it.
struct RecentPeer {
    QString address;
    quint16 port = 0;
    QString nickname;

    bool operator==(const RecentPeer &) const = default;
};

// The last few peers that linked, most recent first, kept in the settings under `recent_peers`
// and offered by a completer on the peer address field. Everything here came from a peer or
// from the settings file, so every entry is checked and bounded when it is taken in.
class PeerHistory
{
public:
    static constexpr qsizetype MAX_PEERS = 8;
    static constexpr qsizetype MAX_ADDRESS = 253; // the longest host name
    static constexpr qsizetype MAX_NICKNAME = 50;
    static constexpr int ADDRESS_ROLE = Qt::UserRole + 1;
    static constexpr int PORT_ROLE = Qt::UserRole + 2;

    explicit PeerHistory(QSettings &settings);
    ~PeerHistory();
    PeerHistory(const PeerHistory &) = delete;
    PeerHistory &operator=(const PeerHistory &) = delete;

    // Puts a completer on `address_input`; choosing an entry also fills `port_input`.
    void attach(QLineEdit *address_input, QLineEdit *port_input);

    // A link was made; this peer goes first, and later nicknames are its own.
    void record(const QString &address, quint16 port);
    // The peer of the current link announced its nickname.
    void set_nickname(const QString &nickname);

    const std::vector<RecentPeer> &peers() const { return _peers; }

    // The list with `peer` first, its earlier entry for the same address and port gone, and
    // no more than MAX_PEERS entries.
    static std::vector<RecentPeer> remember(std::vector<RecentPeer> peers, RecentPeer peer);
    // The settings value read back; malformed entries are dropped.
    static std::vector<RecentPeer> from_setting(const QVariant &value);
    static QVariant to_setting(const std::vector<RecentPeer> &peers);
    // The line the completer shows: "192.168.1.20 — Alice".
    static QString shown(const RecentPeer &peer);

private:
    void save();
    void refill();

    QSettings &_settings;
    std::vector<RecentPeer> _peers;
    std::optional<RecentPeer> _current;
    QStandardItemModel *_model = nullptr; // owned by the completer, once attached
};
