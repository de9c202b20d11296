/*
 * Finds peers and announces our service through the Avahi daemon, with asynchronous D-Bus calls
 * and signals. Once the daemon runs, a browser reports names; each waits for its interface's name,
 * then gets a resolver, whose answer makes it a found peer. Publishing runs beside this: an entry
 * group is made, filled and committed, and renamed on a collision. For the browser and the group,
 * an empty path means none and "-" means one is being made. Answers come later, so callbacks check
 * that what they were asked for still exists.
 */
#include "discovery/peer_directory.h"

#include <deque>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include "discovery/reachable.h"

namespace {

// Avahi's D-Bus names and the numbers of its public headers (avahi-common/defs.h).
const QString AVAHI_SERVICE = QStringLiteral("org.freedesktop.Avahi");
const QString SERVER_INTERFACE = QStringLiteral("org.freedesktop.Avahi.Server");
const QString SERVER2_INTERFACE = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString BROWSER_INTERFACE = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString RESOLVER_INTERFACE = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");
const QString GROUP_INTERFACE = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
constexpr int IF_UNSPEC = -1;
constexpr int PROTO_INET = 0;
constexpr int SERVER_RUNNING = 2;
constexpr int SERVER_FAILURE = 4;
constexpr int GROUP_ESTABLISHED = 2;
constexpr int GROUP_COLLISION = 3;
constexpr int GROUP_FAILURE = 4;
constexpr uint RESULT_LOCAL = 8;
constexpr uint RESULT_OUR_OWN = 16;
// A name taken by someone else is renamed ("... #2"); a daemon that keeps refusing is left.
constexpr int MAX_RENAMES = 16;
// Every call has a bound; the daemon answers at once or not at all.
constexpr int CALL_TIMEOUT_MS = 5000;

// Both errors mean that nobody owns the daemon's bus name, which tells a daemon that is not
// running from one that answered badly or late.
bool is_no_daemon(const QDBusError &error)
{
    return error.type() == QDBusError::ServiceUnknown
           || error.name() == u"org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Anything but an array of byte arrays gives an empty list, which decodes to a peer without
// claims.
QList<QByteArray> read_txt(const QVariant &value)
{
    if (!value.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != u"aay")
        return {};
    // Avahi 0.8 hands a resolved record's strings over last first (its string lists are kept
    // reversed), while AddService takes them in wire order: the last ones here are the first
    // on the wire, which are the ones read.
    std::deque<QByteArray> last;
    argument.beginArray();
    while (!argument.atEnd()) {
        QByteArray entry;
        argument >> entry;
        // Keeps the last 16 strings received and returns them reversed. Of 18, received as 18 down
        // to 1, the strings 18 and 17 are pushed out and the result runs from 1 to 16.
        last.push_back(std::move(entry));
        if (qsizetype(last.size()) > MAX_TXT_STRINGS)
            last.pop_front();
    }
    argument.endArray();
    return QList<QByteArray>(last.rbegin(), last.rend());
}

} // namespace

PeerDirectory::PeerDirectory(const QDBusConnection &system_bus, QObject *parent)
    : QObject(parent)
    , _bus(system_bus)
{
    // Qt can send a list of byte arrays over D-Bus only once its type is registered; the TXT
    // arguments of AddService and UpdateServiceTxt need it.
    qDBusRegisterMetaType<QList<QByteArray>>();
}

PeerDirectory::~PeerDirectory()
{
    // The daemon frees a client's objects only when its connection closes, and the system bus
    // connection outlives us: free them here, without waiting for an answer.
    if (!_bus.isConnected() || !_available)
        return;
    const auto free = [this](const QString &path, const QString &interface) {
        if (path.isEmpty())
            return;
        QDBusMessage call =
            QDBusMessage::createMethodCall(AVAHI_SERVICE, path, interface, QStringLiteral("Free"));
        // Freeing objects must not start a daemon that has just stopped.
        call.setAutoStartService(false);
        _bus.send(call);
    };
    free(_browser_path, BROWSER_INTERFACE);
    for (const Entry &entry : std::as_const(_entries))
        free(entry.resolver_path, RESOLVER_INTERFACE);
    free(_group_path, GROUP_INTERFACE);
}

// Sends one call and hands its answer to `reply`, errors and timeouts included, so each `reply`
// has to look at the message type itself. The watcher is our child: once this object is gone, no
// callback runs. Callbacks may find the state changed since the call, and capture names or paths
// rather than references to entries.
template <typename Reply>
void PeerDirectory::_call(const QString &path, const QString &interface, const QString &method,
                          const QList<QVariant> &arguments, Reply reply)
{
    QDBusMessage call = QDBusMessage::createMethodCall(AVAHI_SERVICE, path, interface, method);
    call.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, CALL_TIMEOUT_MS), this);
    const quint64 generation = _generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation, reply](QDBusPendingCallWatcher *done) {
                done->deleteLater();
                // An answer from a daemon run that has ended since is of no use.
                if (generation != _generation)
                    return;
                reply(QDBusMessage(done->reply()));
            });
}

void PeerDirectory::start()
{
    if (_started)
        return;
    _started = true;
    if (!_bus.isConnected()) {
        const QString why = _bus.lastError().message();
        _set_available(false, why.isEmpty()
                                  ? QStringLiteral("There is no system bus to reach the Avahi "
                                                   "daemon through.")
                                  : QStringLiteral("There is no system bus to reach the Avahi "
                                                   "daemon through (%1).")
                                        .arg(why));
        return;
    }
    // Matched on every path before any browser or resolver exists, so that no signal is sent
    // before we listen; the daemon sends them to us alone.
    const auto listen = [this](const QString &interface, const char *member, const char *slot) {
        // The slots are given as text and looked up at run time, so renaming one still compiles
        // but leaves its signal unheard.
        _bus.connect(AVAHI_SERVICE, QString(), interface, QString::fromLatin1(member), this, slot);
    };
    listen(BROWSER_INTERFACE, "ItemNew", SLOT(_on_browser_signal(QDBusMessage)));
    listen(BROWSER_INTERFACE, "ItemRemove", SLOT(_on_browser_signal(QDBusMessage)));
    listen(BROWSER_INTERFACE, "Failure", SLOT(_on_browser_signal(QDBusMessage)));
    listen(RESOLVER_INTERFACE, "Found", SLOT(_on_resolver_signal(QDBusMessage)));
    listen(RESOLVER_INTERFACE, "Failure", SLOT(_on_resolver_signal(QDBusMessage)));
    listen(GROUP_INTERFACE, "StateChanged", SLOT(_on_group_signal(QDBusMessage)));
    _bus.connect(AVAHI_SERVICE, QStringLiteral("/"), SERVER_INTERFACE,
                 QStringLiteral("StateChanged"), this, SLOT(_on_server_state(QDBusMessage)));

    _watcher = std::make_unique<QDBusServiceWatcher>(AVAHI_SERVICE, _bus,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    // One owner change can carry both names, when one daemon replaces another. The old run has to
    // be cleared first, or its paths would keep the new browser from being made.
    connect(_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &old_owner, const QString &new_owner) {
                if (!old_owner.isEmpty())
                    _daemon_vanished();
                if (!new_owner.isEmpty())
                    _daemon_appeared();
            });
    // Asked only after the matches are in place, so that a state change following the answer is
    // heard.
    _query_server_state();
}

void PeerDirectory::_set_available(bool available, const QString &reason)
{
    // Repeats are dropped, but the first report always goes out, even when it equals the initial
    // values.
    if (_reported && available == _available && reason == _reason)
        return;
    _reported = true;
    _available = available;
    _reason = available ? QString() : reason;
    emit availability_changed(_available, _reason);
}

void PeerDirectory::_daemon_appeared()
{
    _query_server_state();
}

void PeerDirectory::_daemon_vanished()
{
    // The peers are reported lost before the daemon is reported unavailable.
    _forget_everything();
    _set_available(false, QStringLiteral("The Avahi daemon stopped, so peers on this network "
                                         "cannot be found."));
}

void PeerDirectory::_query_server_state()
{
    _call(QStringLiteral("/"), SERVER_INTERFACE, QStringLiteral("GetState"), {},
          [this](const QDBusMessage &reply) {
              if (reply.type() == QDBusMessage::ErrorMessage) {
                  const QDBusError error(reply);
                  _set_available(false, is_no_daemon(error)
                                            ? QStringLiteral("The Avahi daemon is not running, "
                                                             "so peers on this network cannot "
                                                             "be found.")
                                            : QStringLiteral("The Avahi daemon did not answer "
                                                             "(%1).")
                                                  .arg(error.message()));
                  return;
              }
              // A missing argument reads as 0, which is not the running state.
              const int state = reply.arguments().value(0).toInt();
              if (state == SERVER_RUNNING)
                  _server_running();
              else
                  _server_not_running();
          });
}

void PeerDirectory::_on_server_state(const QDBusMessage &message)
{
    const int state = message.arguments().value(0).toInt();
    if (state == SERVER_RUNNING) {
        _server_running();
        return;
    }
    if (state == SERVER_FAILURE) {
        // A failed daemon keeps nothing of ours, so this is handled like its disappearance, with
        // the daemon's own text, cleaned and bounded, as the reason.
        _forget_everything();
        _set_available(false, QStringLiteral("The Avahi daemon failed (%1).")
                                  .arg(clean_claim(message.arguments().value(1).toString(), 200)));
        return;
    }
    _server_not_running();
}

// May run more than once for one daemon run, from the GetState answer and from a signal. The path
// tests make the repeats harmless: a browser or group that exists or is being made is not made
// again.
void PeerDirectory::_server_running()
{
    _server_is_running = true;
    _set_available(true, {});
    if (_browser_path.isEmpty())
        _start_browser();
    if (_announcing && _group_path.isEmpty())
        _publish();
}

void PeerDirectory::_server_not_running()
{
    // The daemon is choosing its host name again; entry groups are to be registered anew
    // once it runs (Avahi's client documentation).
    _server_is_running = false;
    // Only the group goes; the browser and the peers found stay, and _server_running publishes
    // again later.
    if (!_group_path.isEmpty())
        _free_group();
    // A daemon that was already available is only between two host names, so it is not reported as
    // gone.
    if (!_available)
        _set_available(false, QStringLiteral("The Avahi daemon is starting."));
}

// Resets everything tied to one daemon run without calling the daemon. The totals in `_counts` go
// on across runs.
void PeerDirectory::_forget_everything()
{
    // Raised so that _call drops the answers still on their way, which would otherwise bring back
    // paths of the old run.
    ++_generation;
    _server_is_running = false;
    // The names are collected first and reported last, so that a slot calling peers() already
    // finds the list empty.
    QStringList lost;
    for (const Entry &entry : std::as_const(_entries))
        if (entry.resolved)
            lost.append(entry.peer.service_name);
    _browser_path.clear();
    _entries.clear();
    _resolver_names.clear();
    _waiting.clear();
    _waiting_names.clear();
    _interface_names.clear();
    _awaiting_interface.clear();
    _awaiting_count = 0;
    _resolved_count = 0;
    _resolving_count = 0;
    _group_path.clear();
    _published_name.clear();
    _group_state = -1;
    for (const QString &name : std::as_const(lost))
        emit peer_lost(name);
}

void PeerDirectory::_start_browser()
{
    _browser_path = QStringLiteral("-"); // pending: no second browser
    const QList<QVariant> arguments{IF_UNSPEC, PROTO_INET, SERVICE_TYPE, QString(), 0u};
    // Server2's Prepare makes the browser without starting it (Avahi 0.8); Start follows once
    // we know its path. An older daemon has only the starting ServiceBrowserNew, whose early
    // signals the matches on every path still catch.
    _call(QStringLiteral("/"), SERVER2_INTERFACE, QStringLiteral("ServiceBrowserPrepare"),
          arguments, [this, arguments](const QDBusMessage &reply) {
              if (reply.type() == QDBusMessage::ErrorMessage) {
                  // Any error is taken to mean that the daemon has no Server2; _resolve reads this
                  // flag to choose the matching way of making resolvers.
                  _has_server2 = false;
                  _call(QStringLiteral("/"), SERVER_INTERFACE, QStringLiteral("ServiceBrowserNew"),
                        arguments, [this](const QDBusMessage &fallback) {
                            if (fallback.type() == QDBusMessage::ErrorMessage) {
                                // Back to none, so that the next time the daemon reports running,
                                // browsing is tried again.
                                _browser_path.clear();
                                _set_available(false, QStringLiteral("The Avahi daemon refused to "
                                                                     "browse (%1).")
                                                          .arg(QDBusError(fallback).message()));
                                return;
                            }
                            _browser_path =
                                fallback.arguments().value(0).value<QDBusObjectPath>().path();
                        });
                  return;
              }
              _has_server2 = true;
              // The path has to be stored before Start, because _on_browser_signal compares each
              // signal's path with it.
              _browser_path = reply.arguments().value(0).value<QDBusObjectPath>().path();
              _call(_browser_path, BROWSER_INTERFACE, QStringLiteral("Start"), {},
                    [](const QDBusMessage &) {});
          });
}

void PeerDirectory::_on_browser_signal(const QDBusMessage &message)
{
    // While the fallback's answer is on its way, the one browser we asked for is ours.
    if (message.path() != _browser_path && _browser_path != u"-")
        return;
    const QList<QVariant> arguments = message.arguments();
    if (message.member() == u"Failure") {
        _set_available(false, QStringLiteral("The Avahi daemon stopped browsing (%1).")
                                  .arg(clean_claim(arguments.value(0).toString(), 200)));
        return;
    }
    // The indexes below reach up to 5, and at() must not go past the end.
    if (arguments.size() < 6)
        return;
    const int interface = arguments.at(0).toInt();
    const int protocol = arguments.at(1).toInt();
    const QString name = arguments.at(2).toString();
    const QString domain = arguments.at(4).toString();
    // Removals are passed on before the counting: `seen` counts new items only.
    if (message.member() == u"ItemRemove") {
        _on_item_remove(interface, name);
        return;
    }
    ++_counts.seen;
    if (protocol != PROTO_INET) {
        ++_counts.skipped;
        return;
    }
    _on_item_new(interface, name, domain, arguments.at(5).toUInt());
}

// Filters one announced item. Our own service, unclean names and other domains are skipped; the
// rest pass on only when their interface is known to be usable. Where the interface has no name
// yet, the item is parked until the daemon gives one.
void PeerDirectory::_on_item_new(int interface, const QString &name, const QString &domain,
                                 uint flags)
{
    // The local flag alone marks any service of this host, so the name has to match too; otherwise
    // another instance on the same machine would be hidden.
    const bool ours =
        (flags & RESULT_OUR_OWN)
        || ((flags & RESULT_LOCAL) && !_published_name.isEmpty() && name == _published_name);
    // A name that is not already clean is no honest peer's, and a cleaned copy could clash
    // with another's.
    const bool clean = clean_claim(name, MAX_SERVICE_NAME_BYTES) == name && !name.isEmpty();
    if (ours || !clean || domain.compare(u"local", Qt::CaseInsensitive) != 0) {
        ++_counts.skipped;
        return;
    }
    const auto known = _interface_names.constFind(interface);
    if (known != _interface_names.cend()) {
        if (skipped_interface_reason(*known).isEmpty())
            _accept_item(interface, name, domain);
        else
            ++_counts.skipped;
        return;
    }
    // Both bounds keep a flood of announcements from growing the tables: past them an item is
    // counted as dropped and not kept.
    if (_awaiting_count >= MAX_WAITING || _interface_names.size() >= MAX_KNOWN_INTERFACES) {
        ++_counts.dropped;
        return;
    }
    auto &parked = _awaiting_interface[interface];
    parked.append({interface, name, domain});
    ++_awaiting_count;
    // Only the first item parked on an interface asks for its name. Three items on interface 2
    // make one call, and its answer settles all three.
    if (parked.size() > 1)
        return;
    // The daemon's index belongs to its network namespace, which need not be ours: it names
    // the interface itself.
    _call(QStringLiteral("/"), SERVER_INTERFACE, QStringLiteral("GetNetworkInterfaceNameByIndex"),
          {interface}, [this, interface](const QDBusMessage &reply) {
              if (reply.type() == QDBusMessage::ErrorMessage) {
                  // Not remembered: the next announcement on it asks again.
                  const QList<Waiting> parked = _awaiting_interface.take(interface);
                  // The parked items are taken out, so the count has to fall by as many, or the
                  // room under MAX_WAITING would shrink for good.
                  _awaiting_count -= int(parked.size());
                  _counts.dropped += int(parked.size());
                  return;
              }
              _interface_named(interface, reply.arguments().value(0).toString());
          });
}

void PeerDirectory::_interface_named(int interface, const QString &name)
{
    // Remembered until the daemon run ends, so later items on this interface are decided at once.
    _interface_names.insert(interface, name);
    const QList<Waiting> parked = _awaiting_interface.take(interface);
    _awaiting_count -= int(parked.size());
    const bool usable = skipped_interface_reason(name).isEmpty();
    for (const Waiting &item : parked) {
        if (usable)
            _accept_item(item.interface, item.name, item.domain);
        else
            ++_counts.skipped;
    }
}

// Gives a name that passed the filters its place: one more interface on an entry it already has, a
// new entry with a resolver, or a spot in the queue. The name is the identity, so a service heard
// on two interfaces is one peer.
void PeerDirectory::_accept_item(int interface, const QString &name, const QString &domain)
{
    const auto existing = _entries.find(name);
    if (existing != _entries.end()) {
        existing->interfaces.insert(interface);
        return;
    }
    if (_waiting_names.contains(name))
        return;
    // Names being resolved count towards MAX_PEERS, so that there is room for all of them should
    // they all succeed.
    if (_resolving_count < MAX_RESOLVING && _resolved_count + _resolving_count < MAX_PEERS) {
        Entry &entry = _entries[name];
        entry.raw_name = name;
        entry.domain = domain;
        entry.interfaces.insert(interface);
        _resolve(entry, interface);
        return;
    }
    if (int(_waiting.size()) >= MAX_WAITING) {
        ++_counts.dropped;
        return;
    }
    _waiting.push_back({interface, name, domain});
    _waiting_names.insert(name);
}

// Asks the daemon for a resolver of this entry on one interface. The entry must already be in
// `_entries` and hold no resolver path. A resolved entry that moves to another interface stays
// resolved and is not counted as resolving again.
void PeerDirectory::_resolve(Entry &entry, int interface)
{
    if (!entry.resolved && !entry.resolving) {
        entry.resolving = true;
        ++_resolving_count;
    }
    entry.resolver_interface = interface;
    // Copied for the callback, which looks the entry up again: it may be gone by the time the
    // answer comes.
    const QString name = entry.raw_name;
    const QList<QVariant> arguments{interface,    PROTO_INET, name, SERVICE_TYPE,
                                    entry.domain, PROTO_INET, 0u};
    const auto made = [this, name, interface](const QDBusMessage &reply) {
        const auto entry = _entries.find(name);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // The entry is dropped only if it still waits for this very resolver; an error from an
            // earlier interface must not take down a newer attempt.
            if (entry != _entries.end()
                && entry->resolver_interface == interface && entry->resolver_path.isEmpty())
                _drop_entry(name);
            return;
        }
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (entry == _entries.end()
            || entry->resolver_interface != interface || !entry->resolver_path.isEmpty()) {
            // Gone, or resolved elsewhere, while the daemon made this one.
            _call(path, RESOLVER_INTERFACE, QStringLiteral("Free"), {},
                  [](const QDBusMessage &) {});
            return;
        }
        entry->resolver_path = path;
        // Recorded before Start, because _on_resolver_signal finds the entry through this map and
        // ignores unknown paths.
        _resolver_names.insert(path, name);
        if (_has_server2)
            _call(path, RESOLVER_INTERFACE, QStringLiteral("Start"), {},
                  [](const QDBusMessage &) {});
    };
    if (_has_server2)
        _call(QStringLiteral("/"), SERVER2_INTERFACE, QStringLiteral("ServiceResolverPrepare"),
              arguments, made);
    else
        _call(QStringLiteral("/"), SERVER_INTERFACE, QStringLiteral("ServiceResolverNew"),
              arguments, made);
}

// Also cancels a resolver still being made: with the interface set to -1, the callback in _resolve
// sees that its answer is no longer wanted and frees that resolver itself.
void PeerDirectory::_free_resolver(Entry &entry)
{
    if (!entry.resolver_path.isEmpty()) {
        // Once the path is unmapped, signals still under way from this resolver are ignored.
        _resolver_names.remove(entry.resolver_path);
        _call(entry.resolver_path, RESOLVER_INTERFACE, QStringLiteral("Free"), {},
              [](const QDBusMessage &) {});
        entry.resolver_path.clear();
    }
    entry.resolver_interface = -1;
}

void PeerDirectory::_on_resolver_signal(const QDBusMessage &message)
{
    const QString name = _resolver_names.value(message.path());
    const auto entry = _entries.find(name);
    if (name.isEmpty() || entry == _entries.end())
        return;
    if (message.member() == u"Failure") {
        if (entry->resolved) {
            // The peer is still announced; its changes are no longer heard until it is
            // announced again.
            _free_resolver(*entry);
        } else {
            ++_counts.skipped;
            _drop_entry(name);
        }
        return;
    }
    _on_found(*entry, message);
}

// Turns a resolver's answer into a peer. The resolver is kept afterwards, so this runs again when
// the peer's address or TXT record changes, and peer_changed goes out only if something differs.
void PeerDirectory::_on_found(Entry &entry, const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 11)
        return;
    const int address_protocol = arguments.at(6).toInt();
    const QString address = arguments.at(7).toString();
    const quint16 port = quint16(arguments.at(8).toUInt());
    const uint flags = arguments.at(10).toUInt();
    const bool usable = address_protocol == PROTO_INET && port != 0
                        && skipped_address_reason(address).isEmpty() && !(flags & RESULT_OUR_OWN);
    // This holds for a peer found earlier as well: if its new address cannot be used, it is
    // dropped and reported lost.
    if (!usable) {
        ++_counts.skipped;
        _drop_entry(entry.raw_name);
        return;
    }
    const Announcement claim = decode_announcement(read_txt(arguments.at(9)));
    FoundPeer peer{entry.raw_name, claim.nickname, address, port, claim.key_id, claim.version};
    if (!entry.resolved) {
        entry.resolved = true;
        entry.resolving = false;
        // The sum checked against MAX_PEERS stays the same, but a resolving slot opens: 3
        // resolving and 5 resolved become 2 and 6. That is why the queue is tried again below.
        --_resolving_count;
        ++_resolved_count;
        entry.peer = peer;
        emit peer_found(peer);
        _fill_from_waiting();
        return;
    }
    if (peer != entry.peer) {
        entry.peer = peer;
        emit peer_changed(peer);
    }
}

// An item may be queued, parked or an entry, so all three places are searched. Each is matched by
// interface as well as name, since the service may still be announced on another interface.
void PeerDirectory::_on_item_remove(int interface, const QString &name)
{
    if (_waiting_names.contains(name)) {
        const auto found = std::find_if(_waiting.begin(), _waiting.end(),
                                        [&](const Waiting &item) { return item.name == name; });
        if (found != _waiting.end() && found->interface == interface) {
            _waiting.erase(found);
            _waiting_names.remove(name);
        }
    }
    const auto parked = _awaiting_interface.find(interface);
    if (parked != _awaiting_interface.end()) {
        const qsizetype removed =
            parked->removeIf([&](const Waiting &item) { return item.name == name; });
        _awaiting_count -= int(removed);
    }
    const auto entry = _entries.find(name);
    if (entry == _entries.end())
        return;
    entry->interfaces.remove(interface);
    // Example: a name heard on interfaces 2 and 3 with its resolver on 2. Losing 3 only shortens
    // the set; losing 2 moves the resolver to 3; losing both drops the entry.
    if (entry->interfaces.isEmpty()) {
        _drop_entry(name);
        return;
    }
    if (entry->resolver_interface == interface) {
        _free_resolver(*entry);
        _resolve(*entry, *entry->interfaces.cbegin());
    }
}

// Removes an entry in any state and keeps the counters in step. The caller's references and
// iterators to it are dead afterwards, so callers return without touching it again.
void PeerDirectory::_drop_entry(const QString &raw_name)
{
    const auto entry = _entries.find(raw_name);
    if (entry == _entries.end())
        return;
    _free_resolver(*entry);
    const bool was_resolved = entry->resolved;
    if (entry->resolving)
        --_resolving_count;
    if (was_resolved)
        --_resolved_count;
    // Copied because the signal goes out after the erase, when peers() no longer lists the peer.
    const QString service_name = entry->peer.service_name;
    _entries.erase(entry);
    if (was_resolved)
        emit peer_lost(service_name);
    _fill_from_waiting();
}

// Starts queued names, oldest first, while both limits leave room. It has to run whenever a
// resolve ends or an entry goes, or the queue would stand still.
void PeerDirectory::_fill_from_waiting()
{
    while (!_waiting.empty() && _resolving_count < MAX_RESOLVING
           && _resolved_count + _resolving_count < MAX_PEERS) {
        const Waiting next = _waiting.front();
        _waiting.pop_front();
        _waiting_names.remove(next.name);
        if (_entries.contains(next.name))
            continue;
        Entry &entry = _entries[next.name];
        entry.raw_name = next.name;
        entry.domain = next.domain;
        entry.interfaces.insert(next.interface);
        _resolve(entry, next.interface);
    }
}

// Only resolved entries are given, as the others have no address yet. Sorting by service name
// keeps the order steady from call to call.
QList<FoundPeer> PeerDirectory::peers() const
{
    QList<FoundPeer> found;
    for (const Entry &entry : _entries)
        if (entry.resolved)
            found.append(entry.peer);
    std::sort(found.begin(), found.end(), [](const FoundPeer &a, const FoundPeer &b) {
        return a.service_name < b.service_name;
    });
    return found;
}

PeerDirectory::Counts PeerDirectory::counts() const
{
    // The running totals are copied and the live numbers filled in; `waiting` covers both the
    // queue and the items parked for an interface name.
    Counts now = _counts;
    now.resolving = _resolving_count;
    now.waiting = int(_waiting.size()) + _awaiting_count;
    return now;
}

QString PeerDirectory::_service_name() const
{
    const QString base = QStringLiteral("Quillmoor");
    // The first eight digits of the key id tell instances apart: an id starting with 5a99e198c510
    // adds 5a99e198 to the base name.
    return _own.key_id.isEmpty() ? base : base + u' ' + _own.key_id.left(8);
}

// Takes over new values and does the least that makes them public: nothing while the daemon is not
// running, a new group for another port or name, or an update of the TXT record in place.
void PeerDirectory::announce(const OwnAnnouncement &own)
{
    const OwnAnnouncement before = _own;
    const bool was_announcing = _announcing;
    _own = own;
    _announcing = true;
    // The values are already stored, and _server_running publishes them once the daemon is ready.
    if (!_server_is_running)
        return;
    if (!was_announcing || _group_path.isEmpty()) {
        if (_group_path.isEmpty())
            _publish();
        return;
    }
    if (before.key_id != own.key_id || before.port != own.port) {
        // Another name or port: the service is registered anew.
        _free_group();
        _publish();
        return;
    }
    const Announcement txt{own.version, own.nickname, own.key_id};
    const Announcement old_txt{before.version, before.nickname, before.key_id};
    // A group still being made needs no update: _add_service reads `_own` when the path arrives
    // and so sends the newest text.
    if (txt == old_txt || _group_path == u"-")
        return;
    _call(_group_path, GROUP_INTERFACE, QStringLiteral("UpdateServiceTxt"),
          {IF_UNSPEC, PROTO_INET, 0u, _wanted_name, SERVICE_TYPE, QString(),
           QVariant::fromValue(encode_announcement(txt))},
          [](const QDBusMessage &) {});
}

void PeerDirectory::withdraw()
{
    // Cleared as well, or a restart of the daemon would publish the service again.
    _announcing = false;
    _free_group();
}

// Starts a new registration: EntryGroupNew, then AddService and Commit in _add_service. It does
// nothing if a group exists or is being made, so there is one registration at a time.
void PeerDirectory::_publish()
{
    if (!_announcing || !_server_is_running || !_group_path.isEmpty())
        return;
    _group_path = QStringLiteral("-"); // pending
    _wanted_name = _service_name();
    _renames = 0;
    _call(QStringLiteral("/"), SERVER_INTERFACE, QStringLiteral("EntryGroupNew"), {},
          [this](const QDBusMessage &reply) {
              if (reply.type() == QDBusMessage::ErrorMessage) {
                  // Cleared only if still pending, so that a later announce or daemon start can
                  // try again.
                  if (_group_path == u"-")
                      _group_path.clear();
                  return;
              }
              const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
              // If the group was freed and asked for again while pending, two answers come: the
              // first takes the place, and the second finds it filled and is freed here.
              if (_group_path != u"-") {
                  // Withdrawn while the daemon made it.
                  _call(path, GROUP_INTERFACE, QStringLiteral("Free"), {},
                        [](const QDBusMessage &) {});
                  return;
              }
              _group_path = path;
              _add_service();
          });
}

// Fills the current group and commits it; the daemon announces nothing before Commit. It is called
// again after a rename, with `_wanted_name` changed and the group emptied by Reset.
void PeerDirectory::_add_service()
{
    const QString path = _group_path;
    const Announcement txt{_own.version, _own.nickname, _own.key_id};
    _call(path, GROUP_INTERFACE, QStringLiteral("AddService"),
          {IF_UNSPEC, PROTO_INET, 0u, _wanted_name, SERVICE_TYPE, QString(), QString(),
           QVariant::fromValue(_own.port), QVariant::fromValue(encode_announcement(txt))},
          [this, path](const QDBusMessage &reply) {
              // The group may have been withdrawn or replaced meanwhile, and this answer then
              // belongs to the old one.
              if (path != _group_path)
                  return;
              if (reply.type() == QDBusMessage::ErrorMessage) {
                  // A clash the daemon already knows of comes as this error, one found on the
                  // network as a group state; both lead to a rename and share the bound of 16.
                  if (reply.errorName() == u"org.freedesktop.Avahi.CollisionError"
                      && _renames < MAX_RENAMES)
                      _rename_and_add();
                  return;
              }
              _call(path, GROUP_INTERFACE, QStringLiteral("Commit"), {},
                    [](const QDBusMessage &) {});
          });
}

// Asks the daemon for the next free form of the name, then empties the group and fills it again,
// so the path stays valid throughout. Each attempt counts, even one that fails on the way.
void PeerDirectory::_rename_and_add()
{
    ++_renames;
    const QString path = _group_path;
    _call(QStringLiteral("/"), SERVER_INTERFACE, QStringLiteral("GetAlternativeServiceName"),
          {_wanted_name}, [this, path](const QDBusMessage &reply) {
              if (path != _group_path || reply.type() == QDBusMessage::ErrorMessage)
                  return;
              _wanted_name = reply.arguments().value(0).toString();
              _call(path, GROUP_INTERFACE, QStringLiteral("Reset"), {},
                    [this, path](const QDBusMessage &) {
                        if (path == _group_path)
                            _add_service();
                    });
          });
}

void PeerDirectory::_on_group_signal(const QDBusMessage &message)
{
    if (message.path() != _group_path)
        return;
    _group_state = message.arguments().value(0).toInt();
    if (_group_state == GROUP_ESTABLISHED) {
        // Set only once the daemon has established the name, which may differ from the one first
        // asked for. _on_item_new uses it to recognise our own service.
        _published_name = _wanted_name;
        emit published(_published_name);
    } else if (_group_state == GROUP_COLLISION) {
        _published_name.clear();
        if (_renames < MAX_RENAMES)
            _rename_and_add();
    } else if (_group_state == GROUP_FAILURE) {
        _published_name.clear();
    }
}

// A group still being made has no path to free yet. Clearing the "-" tells the callback in
// _publish to free it when it arrives.
void PeerDirectory::_free_group()
{
    if (!_group_path.isEmpty() && _group_path != u"-")
        _call(_group_path, GROUP_INTERFACE, QStringLiteral("Free"), {},
              [](const QDBusMessage &) {});
    _group_path.clear();
    _published_name.clear();
    _group_state = -1;
}
