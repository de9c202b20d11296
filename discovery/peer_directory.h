#pragma once

#include <deque>
#include <memory>

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "discovery/announcement.h"

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// A peer announced on this network, as far as its announcement can be trusted: the address
// and port come from the daemon's resolution, the rest is the announcer's claim.
struct FoundPeer {
    QString service_name; // cleaned DNS-SD instance name; the peer's key in the directory
    QString nickname;
    QString address; // IPv4, dotted quad
    quint16 port = 0;
    QString claimed_key_id; // 64 hex digits or empty; only the link's handshake proves it
    quint16 version = 0;

    friend bool operator==(const FoundPeer &, const FoundPeer &) = default;
};

Q_DECLARE_METATYPE(FoundPeer)

// Our own announcement: the listening port and the TXT record's content.
struct OwnAnnouncement {
    quint16 port = 0;
    quint16 version = 0;
    QString nickname;
    QString key_id; // key_id() of our public key, which also names the service
};

// Publishes this instance and browses for others through the Avahi daemon on the given system
// bus (IPv4 only), keeping a bounded list of what it found. Without a daemon it says so and
// does nothing else; it starts over when the daemon comes back.
class PeerDirectory : public QObject
{
    Q_OBJECT

public:
    // Bounds against a flood of announcements; the Avahi daemon itself allows one client at
    // most 250 objects, and every kept peer holds one resolver so that its changes are heard.
    static constexpr int MAX_PEERS = 64;
    static constexpr int MAX_RESOLVING = 8;
    static constexpr int MAX_WAITING = 256;
    static constexpr int MAX_KNOWN_INTERFACES = 64;

    struct Counts {
        int seen = 0;      // announcements the browser reported, ours and skipped ones included
        int skipped = 0;   // announcements not offered: ours, unreachable, malformed
        int dropped = 0;   // announcements left out because the bounds were full
        int resolving = 0; // resolutions in flight now
        int waiting = 0;   // announcements waiting for a resolution now
    };

    // `system_bus` is the bus where the daemon lives; tests pass the bus of their namespace.
    explicit PeerDirectory(const QDBusConnection &system_bus, QObject *parent = nullptr);
    ~PeerDirectory() override;

    // Starts browsing, and publishing once announce() was called. Reports availability by
    // availability_changed, the first time too.
    void start();
    // Publishes, or updates what is published (a new nickname updates the TXT record).
    void announce(const OwnAnnouncement &own);
    // Takes our announcement off the network; browsing goes on.
    void withdraw();

    bool is_available() const { return _available; }
    // Why peers cannot be found, in a sentence for the user; empty while available.
    QString unavailable_reason() const { return _reason; }
    QList<FoundPeer> peers() const;
    // The name our announcement is established under, empty until the daemon confirmed it.
    QString published_name() const { return _published_name; }
    Counts counts() const;

signals:
    void availability_changed(bool available, const QString &reason);
    void peer_found(const FoundPeer &peer);
    void peer_changed(const FoundPeer &peer);
    void peer_lost(const QString &service_name);
    void published(const QString &service_name);

private slots:
    void _on_browser_signal(const QDBusMessage &message);
    void _on_resolver_signal(const QDBusMessage &message);
    void _on_group_signal(const QDBusMessage &message);
    void _on_server_state(const QDBusMessage &message);

private:
    struct Entry {
        QString raw_name; // as the daemon gave it, to resolve it
        QString domain;
        QSet<int> interfaces;
        int resolver_interface = -1;
        QString resolver_path;
        bool resolving = false;
        bool resolved = false;
        FoundPeer peer;
    };
    struct Waiting {
        int interface;
        QString name;
        QString domain;
    };

    void _set_available(bool available, const QString &reason);
    void _daemon_appeared();
    void _daemon_vanished();
    void _query_server_state();
    void _server_running();
    void _server_not_running();
    void _forget_everything();
    void _start_browser();
    void _on_item_new(int interface, const QString &name, const QString &domain, uint flags);
    void _on_item_remove(int interface, const QString &name);
    void _accept_item(int interface, const QString &name, const QString &domain);
    void _interface_named(int interface, const QString &name);
    void _resolve(Entry &entry, int interface);
    void _free_resolver(Entry &entry);
    void _fill_from_waiting();
    void _on_found(Entry &entry, const QDBusMessage &message);
    void _drop_entry(const QString &raw_name);
    void _publish();
    void _add_service();
    void _rename_and_add();
    void _free_group();
    QString _service_name() const;
    template <typename Reply>
    void _call(const QString &path, const QString &interface, const QString &method,
               const QList<QVariant> &arguments, Reply reply);

    QDBusConnection _bus;
    std::unique_ptr<QDBusServiceWatcher> _watcher;
    bool _started = false;
    bool _available = false;
    bool _reported = false;
    QString _reason;
    // Each daemon run gets a generation, so that answers from a run that ended are ignored.
    quint64 _generation = 0;
    bool _server_is_running = false;
    bool _has_server2 = true;

    QString _browser_path;
    QHash<QString, Entry> _entries;          // by raw name
    QHash<QString, QString> _resolver_names; // resolver path -> raw name
    std::deque<Waiting> _waiting;
    QSet<QString> _waiting_names;
    QHash<int, QString> _interface_names; // daemon's index -> name
    QHash<int, QList<Waiting>> _awaiting_interface;
    int _awaiting_count = 0;
    int _resolved_count = 0;
    int _resolving_count = 0;
    Counts _counts;

    bool _announcing = false;
    OwnAnnouncement _own;
    QString _group_path;
    QString _wanted_name;
    QString _published_name;
    int _group_state = -1;
    int _renames = 0;
};
