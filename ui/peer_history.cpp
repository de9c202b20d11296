/*
 * Keeps a short list of peers in step in three places: the vector in memory, the settings value
 * and the completer's model. Construction loads the list, and attach() builds the completer over
 * it. For each link record() comes first and set_nickname() may follow; a change made by either
 * goes through save(), which writes the settings and refills the model. Address and port together
 * identify a peer.
 */
#include "ui/peer_history.h"

#include <algorithm>

#include <QCompleter>
#include <QLineEdit>
#include <QSettings>
#include <QStandardItemModel>
#include <QVariantList>
#include <QVariantMap>

namespace {

const QString SETTINGS_KEY = QStringLiteral("recent_peers");
constexpr quint16 USUAL_PORT = 8000;

// Control characters become spaces and the text is cut at `max` code points, so that one line
// of the popup stays one short line whatever a peer announced.
QString bounded(const QString &text, qsizetype max)
{
    // Counting in code points means a cut never splits a surrogate pair: an emoji may take two
    // QChars but is one point here.
    QList<uint> points = text.trimmed().toUcs4();
    const bool cut = points.size() > max;
    if (cut)
        points.resize(max);
    // The line and paragraph separators, U+2028 and U+2029, are not in the control category, so
    // they are tested by value.
    for (uint &point : points) {
        if (QChar::category(char32_t(point)) == QChar::Other_Control || point == 0x2028
            || point == 0x2029)
            point = u' ';
    }
    QString result =
        QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), points.size());
    // The ellipsis comes on top of `max`: with a limit of 50, a 60-point text ends up 51 points
    // long.
    if (cut)
        result += QChar(0x2026);
    return result;
}

// An address is refused where bounded() would alter a text, since a shortened or patched address
// would name another host.
bool usable_address(const QString &address)
{
    if (address.isEmpty() || address.size() > PeerHistory::MAX_ADDRESS)
        return false;
    return std::none_of(address.begin(), address.end(), [](QChar ch) {
        return ch.isSpace() || ch.category() == QChar::Other_Control;
    });
}

} // namespace

// The settings are held by reference and must outlive this object. Entries dropped while loading
// stay in the settings until the next save().
PeerHistory::PeerHistory(QSettings &settings)
    : _settings(settings)
    , _peers(from_setting(settings.value(SETTINGS_KEY)))
{}

PeerHistory::~PeerHistory() = default;

void PeerHistory::attach(QLineEdit *address_input, QLineEdit *port_input)
{
    // The address field owns the completer and, through it, the model, so `_model` is valid only
    // while that field exists.
    auto *completer = new QCompleter(address_input);
    _model = new QStandardItemModel(completer);
    completer->setModel(_model);
    // Matched against, and put into the field: the address alone, never the nickname.
    completer->setCompletionRole(ADDRESS_ROLE);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    address_input->setCompleter(completer);
    QObject::connect(completer, qOverload<const QModelIndex &>(&QCompleter::activated), port_input,
                     [port_input](const QModelIndex &index) {
                         port_input->setText(QString::number(index.data(PORT_ROLE).toUInt()));
                     });
    // Peers loaded at construction are offered at once, without waiting for the next save().
    refill();
}

void PeerHistory::record(const QString &address, quint16 port)
{
    const QString trimmed = address.trimmed();
    if (!usable_address(trimmed) || port == 0) {
        // Forgetting the previous peer keeps a nickname announced on this link from being stored
        // under it.
        _current.reset();
        return;
    }
    RecentPeer peer{trimmed, port, {}};
    // The same peer again keeps the nickname it had until it announces one.
    const auto earlier = std::find_if(_peers.begin(), _peers.end(), [&](const RecentPeer &p) {
        return p.address == peer.address && p.port == peer.port;
    });
    // The nickname must be taken before remember() runs, because that erases the earlier entry.
    if (earlier != _peers.end())
        peer.nickname = earlier->nickname;
    _current = peer;
    _peers = remember(std::move(_peers), std::move(peer));
    save();
}

void PeerHistory::set_nickname(const QString &nickname)
{
    if (!_current)
        return;
    // Bounded before the comparison below, so a long name announced again equals its stored form
    // and causes no write. An empty announcement clears the stored name.
    const QString name = bounded(nickname, MAX_NICKNAME);
    for (RecentPeer &peer : _peers) {
        if (peer.address == _current->address && peer.port == _current->port) {
            if (peer.nickname == name)
                return;
            peer.nickname = name;
            save();
            return;
        }
    }
}

std::vector<RecentPeer> PeerHistory::remember(std::vector<RecentPeer> peers, RecentPeer peer)
{
    // Erasing before inserting keeps a known peer from pushing another out: with 8 stored, linking
    // to one of them again leaves 8, while a new peer makes 9 and the last, least recent one is
    // dropped.
    std::erase_if(peers, [&](const RecentPeer &p) {
        return p.address == peer.address && p.port == peer.port;
    });
    peers.insert(peers.begin(), std::move(peer));
    if (qsizetype(peers.size()) > MAX_PEERS)
        peers.resize(MAX_PEERS);
    return peers;
}

// A missing value, or one that is not a list, gives an empty history.
std::vector<RecentPeer> PeerHistory::from_setting(const QVariant &value)
{
    std::vector<RecentPeer> peers;
    const QVariantList entries = value.toList();
    for (const QVariant &entry : entries) {
        // The limit counts accepted entries, so malformed ones take no place from good ones later
        // in the list.
        if (qsizetype(peers.size()) == MAX_PEERS)
            break;
        const QVariantMap fields = entry.toMap();
        const QString address = fields.value(QStringLiteral("address")).toString().trimmed();
        bool number = false;
        // Read as int so the range check sees the real number; narrowed first, 70000 would pass as
        // port 4464.
        const int port = fields.value(QStringLiteral("port")).toInt(&number);
        if (!usable_address(address) || !number || port < 1 || port > 65535)
            continue;
        const bool seen = std::any_of(peers.begin(), peers.end(), [&](const RecentPeer &p) {
            return p.address == address && p.port == port;
        });
        // The first of two duplicates wins: the list is stored most recent first.
        if (seen)
            continue;
        peers.push_back(
            {address, quint16(port),
             bounded(fields.value(QStringLiteral("nickname")).toString(), MAX_NICKNAME)});
    }
    return peers;
}

// The keys written here are the ones from_setting() reads, so both must change together.
QVariant PeerHistory::to_setting(const std::vector<RecentPeer> &peers)
{
    QVariantList entries;
    for (const RecentPeer &peer : peers)
        entries.append(QVariantMap{{QStringLiteral("address"), peer.address},
                                   {QStringLiteral("port"), int(peer.port)},
                                   {QStringLiteral("nickname"), peer.nickname}});
    return entries;
}

// With the usual port the line is just "host"; with port 9000 it is "host:9000". The nickname
// follows if there is one.
QString PeerHistory::shown(const RecentPeer &peer)
{
    QString line =
        peer.port == USUAL_PORT ? peer.address : peer.address + u':' + QString::number(peer.port);
    if (!peer.nickname.isEmpty())
        line += QStringLiteral(" — ") + peer.nickname;
    return line;
}

void PeerHistory::save()
{
    _settings.setValue(SETTINGS_KEY, to_setting(_peers));
    refill();
}

void PeerHistory::refill()
{
    // Peers may be recorded before attach(), which fills the model itself later.
    if (!_model)
        return;
    // Rebuilt whole, so the rows follow the order of `_peers`.
    _model->clear();
    for (const RecentPeer &peer : _peers) {
        // A plain item: the popup shows its text as it is, never as markup.
        auto *item = new QStandardItem(shown(peer));
        item->setData(peer.address, ADDRESS_ROLE);
        // The popup line may leave the port out, so the handler set in attach() reads it from this
        // role.
        item->setData(uint(peer.port), PORT_ROLE);
        item->setEditable(false);
        _model->appendRow(item);
    }
}
