/*
 * Keeps the trusted peers and the keys proved on encrypted links in memory and mirrors both to the
 * settings. The constructor reads the stored lists once, checking each item; from then on the
 * lists in memory answer the queries, and a change writes the whole affected list back. Keys come
 * in as raw bytes and are held as lower-case hex, so every match is a plain string comparison.
 * Trust and the memory of earlier links are separate: remembering a link never makes its key
 * trusted, and removing a peer leaves what was remembered of its key.
 */
#include "connection/trust_store.h"

#include <algorithm>

#include <QSettings>
#include <QVariantList>
#include <QVariantMap>

#include "net/extensions.h"
#include "app/format.h"

namespace {

const QString SETTINGS_KEY = QStringLiteral("trusted_peers");
const QString KIND_KEY = QStringLiteral("key");
const QString KIND_ADDRESS = QStringLiteral("address");
const QString ENCRYPTING_KEYS_KEY = QStringLiteral("encrypting_keys");
const QString LAST_LINK_KEYS_KEY = QStringLiteral("last_link_keys");
const QString BY_NICKNAME = QStringLiteral("nickname");

QString key_hex(QByteArrayView public_key)
{
    return QString::fromLatin1(public_key.toByteArray().toHex());
}

// Upper-case digits are refused because key_hex writes lower case: an entry holding them could
// never match a key looked up later. A key of 32 bytes gives 64 digits.
bool is_key_hex(const QString &value)
{
    return value.size() == 2 * ED25519_PUBLIC_KEY_SIZE
           && std::all_of(value.begin(), value.end(), [](QChar ch) {
                  return (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f');
              });
}

// Used both when a nickname is stored and when last_key looks one up, so the two sides must keep
// going through the same trimming and cutting.
QString label_of(const QString &label)
{
    return shorten_text(label.trimmed(), TrustStore::MAX_LABEL);
}

} // namespace

// The settings are held by reference and must outlive the store. Entries refused here stay in the
// settings until the next change rewrites their list.
TrustStore::TrustStore(QSettings &settings, QObject *parent)
    : QObject(parent)
    , _settings(settings)
    , _peers(from_setting(settings.value(SETTINGS_KEY)))
{
    // The stored order is newest first, so stopping at the bound loses the oldest keys.
    for (const QString &key : settings.value(ENCRYPTING_KEYS_KEY).toStringList())
        if (is_key_hex(key) && !_encrypting_keys.contains(key)
            && _encrypting_keys.size() < MAX_REMEMBERED_KEYS)
            _encrypting_keys.append(key);
    for (const QVariant &entry : settings.value(LAST_LINK_KEYS_KEY).toList()) {
        const QVariantMap fields = entry.toMap();
        LastKey seen;
        // Any kind but the nickname one is read as an address, and then survives only if its "who"
        // is an IPv4 address.
        seen.by = fields.value(QStringLiteral("kind")).toString() == BY_NICKNAME ? SeenBy::NICKNAME
                                                                                 : SeenBy::ADDRESS;
        seen.who = fields.value(QStringLiteral("who")).toString();
        seen.key = fields.value(QStringLiteral("key")).toString();
        const bool who_fits = seen.by == SeenBy::ADDRESS
                                  ? is_ipv4(seen.who)
                                  : !seen.who.isEmpty() && seen.who.size() <= MAX_LABEL;
        // A repeated "who" is kept here, but last_key stops at the first match, which is the
        // newest.
        if (who_fits && is_key_hex(seen.key) && qsizetype(_last_keys.size()) < MAX_REMEMBERED_KEYS)
            _last_keys.push_back(std::move(seen));
    }
}

bool TrustStore::is_trusted_key(QByteArrayView public_key) const
{
    return public_key.size() == ED25519_PUBLIC_KEY_SIZE
           && holds(TrustedPeer::Kind::KEY, key_hex(public_key));
}

bool TrustStore::is_trusted_address(const QString &address) const
{
    return is_ipv4(address) && holds(TrustedPeer::Kind::ADDRESS, address);
}

bool TrustStore::trust_key(QByteArrayView public_key, const QString &label)
{
    if (public_key.size() != ED25519_PUBLIC_KEY_SIZE)
        return false;
    return add({TrustedPeer::Kind::KEY, key_hex(public_key), label_of(label),
                QDateTime::currentDateTimeUtc()});
}

bool TrustStore::trust_address(const QString &address, const QString &label)
{
    if (!is_ipv4(address))
        return false;
    return add(
        {TrustedPeer::Kind::ADDRESS, address, label_of(label), QDateTime::currentDateTimeUtc()});
}

// Matches by kind and value alone, so a copy with an older label or time still removes the peer.
// When nothing matches, nothing is written and no signal goes out.
bool TrustStore::remove(const TrustedPeer &peer)
{
    const auto removed = std::erase_if(
        _peers, [&](const TrustedPeer &p) { return p.kind == peer.kind && p.value == peer.value; });
    if (removed == 0)
        return false;
    _settings.setValue(SETTINGS_KEY, to_setting(_peers));
    emit changed();
    return true;
}

bool TrustStore::add(TrustedPeer peer)
{
    // Erasing first makes a renewal a move to the front. With 256 peers, renewing one goes to 255
    // and back to 256, and nobody is lost; a new one makes 257, and the cut below drops the last,
    // oldest entry.
    std::erase_if(
        _peers, [&](const TrustedPeer &p) { return p.kind == peer.kind && p.value == peer.value; });
    _peers.insert(_peers.begin(), std::move(peer));
    if (qsizetype(_peers.size()) > MAX_PEERS)
        _peers.resize(MAX_PEERS);
    // Written before the signal, so that a slot reading the settings finds the new list.
    _settings.setValue(SETTINGS_KEY, to_setting(_peers));
    emit changed();
    return true;
}

bool TrustStore::holds(TrustedPeer::Kind kind, const QString &value) const
{
    return std::any_of(_peers.begin(), _peers.end(),
                       [&](const TrustedPeer &p) { return p.kind == kind && p.value == value; });
}

std::vector<TrustedPeer> TrustStore::from_setting(const QVariant &value)
{
    std::vector<TrustedPeer> peers;
    const QVariantList entries = value.toList();
    for (const QVariant &entry : entries) {
        // The bound counts accepted peers, not entries read, so malformed entries do not use up
        // room.
        if (qsizetype(peers.size()) == MAX_PEERS)
            break;
        const QVariantMap fields = entry.toMap();
        const QString kind = fields.value(QStringLiteral("kind")).toString();
        const QString text = fields.value(QStringLiteral("value")).toString();
        TrustedPeer peer;
        if (kind == KIND_KEY && is_key_hex(text))
            peer.kind = TrustedPeer::Kind::KEY;
        else if (kind == KIND_ADDRESS && is_ipv4(text))
            peer.kind = TrustedPeer::Kind::ADDRESS;
        else
            continue;
        peer.value = text;
        // The first of two equal entries wins; as the list is newest first, that is the latest
        // label and time.
        const bool seen = std::any_of(peers.begin(), peers.end(), [&](const TrustedPeer &p) {
            return p.kind == peer.kind && p.value == peer.value;
        });
        if (seen)
            continue;
        peer.label = label_of(fields.value(QStringLiteral("label")).toString());
        // A time that does not read back leaves the entry without one; the trust still holds.
        peer.added =
            QDateTime::fromString(fields.value(QStringLiteral("added")).toString(), Qt::ISODate);
        peers.push_back(std::move(peer));
    }
    return peers;
}

// The ISO form carries no milliseconds, so a peer read back can differ in `added` from the one
// stored. Identity is therefore kind and value, not operator==.
QVariant TrustStore::to_setting(const std::vector<TrustedPeer> &peers)
{
    QVariantList entries;
    for (const TrustedPeer &peer : peers)
        entries.append(QVariantMap{
            {QStringLiteral("kind"), peer.kind == TrustedPeer::Kind::KEY ? KIND_KEY : KIND_ADDRESS},
            {QStringLiteral("value"), peer.value},
            {QStringLiteral("label"), peer.label},
            {QStringLiteral("added"),
             peer.added.isValid() ? peer.added.toUTC().toString(Qt::ISODate) : QString()}});
    return entries;
}

bool TrustStore::is_ipv4(const QString &address)
{
    const QStringList parts = address.split(u'.');
    if (parts.size() != 4)
        return false;
    return std::all_of(parts.begin(), parts.end(), [](const QString &part) {
        // The length limit also guards toInt, which gives 0 on overflow and would then pass the
        // range test. The digit test below refuses signs, as in "+1", which toInt accepts.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.front() == u'0'))
            return false;
        if (!std::all_of(part.begin(), part.end(),
                         [](QChar ch) { return ch >= u'0' && ch <= u'9'; }))
            return false;
        return part.toInt() <= 255;
    });
}

bool TrustStore::encrypted_before(QByteArrayView public_key) const
{
    return public_key.size() == ED25519_PUBLIC_KEY_SIZE
           && _encrypting_keys.contains(key_hex(public_key));
}

QByteArray TrustStore::last_key(SeenBy by, const QString &who) const
{
    // Nicknames were stored through label_of, so the raw one would miss whenever it was trimmed or
    // cut.
    const QString name = by == SeenBy::NICKNAME ? label_of(who) : who;
    const auto found = std::find_if(_last_keys.begin(), _last_keys.end(),
                                    [&](const LastKey &k) { return k.by == by && k.who == name; });
    return found == _last_keys.end() ? QByteArray() : QByteArray::fromHex(found->key.toLatin1());
}

void TrustStore::remember_encrypted_link(QByteArrayView public_key, const QString &address,
                                         const QString &nickname)
{
    if (public_key.size() != ED25519_PUBLIC_KEY_SIZE)
        return;
    const QString key = key_hex(public_key);
    // Removing before prepending keeps each key once and moves a key seen again to the front, away
    // from the cut.
    _encrypting_keys.removeAll(key);
    _encrypting_keys.prepend(key);
    if (_encrypting_keys.size() > MAX_REMEMBERED_KEYS)
        _encrypting_keys.resize(MAX_REMEMBERED_KEYS);
    // Replaces whatever key this address or nickname had, so each has one entry at most, while one
    // key may stand under many.
    const auto note = [&](SeenBy by, const QString &who) {
        std::erase_if(_last_keys, [&](const LastKey &k) { return k.by == by && k.who == who; });
        _last_keys.insert(_last_keys.begin(), LastKey{by, who, key});
    };
    if (is_ipv4(address))
        note(SeenBy::ADDRESS, address);
    const QString name = label_of(nickname);
    if (!name.isEmpty())
        note(SeenBy::NICKNAME, name);
    // Addresses and nicknames share this bound, and one link can add two entries: 512 become 514,
    // and the two oldest go.
    if (qsizetype(_last_keys.size()) > MAX_REMEMBERED_KEYS)
        _last_keys.resize(MAX_REMEMBERED_KEYS);

    _settings.setValue(ENCRYPTING_KEYS_KEY, _encrypting_keys);
    QVariantList entries;
    for (const LastKey &seen : _last_keys)
        entries.append(QVariantMap{
            {QStringLiteral("kind"), seen.by == SeenBy::NICKNAME ? BY_NICKNAME : KIND_ADDRESS},
            {QStringLiteral("who"), seen.who},
            {QStringLiteral("key"), seen.key}});
    _settings.setValue(LAST_LINK_KEYS_KEY, entries);
}
