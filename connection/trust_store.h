#pragma once

#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class QSettings;

// One peer the user chose to always accept files from.
struct TrustedPeer {
    enum class Kind {
        KEY,     // a peer of this program, by its proven public key
        ADDRESS, // a base-only peer, by its IPv4 address: anyone there is trusted
    };
    Kind kind = Kind::KEY;
    QString value; // the key in lower-case hex, or the dotted IPv4 address
    QString label; // the nickname when it was trusted
    QDateTime added;

    bool operator==(const TrustedPeer &) const = default;
};

// The trusted peers, kept in the settings under `trusted_peers`, newest first. What is read back
// may have been edited by anyone, so every entry is checked and bounded when it is taken in.
class TrustStore : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype MAX_PEERS = 256;
    static constexpr qsizetype MAX_LABEL = 50;

    explicit TrustStore(QSettings &settings, QObject *parent = nullptr);

    bool is_trusted_key(QByteArrayView public_key) const;
    bool is_trusted_address(const QString &address) const;
    // Each adds the peer, or renews its label and time; false for a key or address that is not
    // one. Past MAX_PEERS the oldest entry goes.
    bool trust_key(QByteArrayView public_key, const QString &label);
    bool trust_address(const QString &address, const QString &label);
    bool remove(const TrustedPeer &peer);
    const std::vector<TrustedPeer> &list() const { return _peers; }

    // What earlier links showed of peers' keys, apart from trust. `encrypting_keys`: every key
    // once proved by an encrypted link, so that a later plain link claiming it stands out.
    // `last_link_keys`: the key an encrypted link last proved from each address and each
    // nickname, so that a known peer coming back with another key stands out. Both bounded;
    // past the bound the oldest goes.
    static constexpr qsizetype MAX_REMEMBERED_KEYS = 512;
    enum class SeenBy { ADDRESS, NICKNAME };
    bool encrypted_before(QByteArrayView public_key) const;
    // The key last proved from `who` on an encrypted link; empty when none was.
    QByteArray last_key(SeenBy by, const QString &who) const;
    // Records what an encrypted link proved: the key, and that `address` and `nickname` (either
    // may be empty) had it.
    void remember_encrypted_link(QByteArrayView public_key, const QString &address,
                                 const QString &nickname);

    static std::vector<TrustedPeer> from_setting(const QVariant &value);
    static QVariant to_setting(const std::vector<TrustedPeer> &peers);
    // A dotted IPv4 address in its one plain form: four numbers 0 to 255 without leading zeros.
    static bool is_ipv4(const QString &address);

signals:
    void changed();

private:
    bool add(TrustedPeer peer);
    bool holds(TrustedPeer::Kind kind, const QString &value) const;

    QSettings &_settings;
    std::vector<TrustedPeer> _peers;
    // Newest first, each checked when read back: hex keys, and "kind", "who", "key" maps.
    QStringList _encrypting_keys;
    struct LastKey {
        SeenBy by = SeenBy::ADDRESS;
        QString who;
        QString key;
    };
    std::vector<LastKey> _last_keys;
};
