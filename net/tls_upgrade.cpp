/*
 * Hashes what both ends of a link hold into two values that match only if their inputs do: a
 * digest of the HELLO packets and a short decimal code. Both feed their inputs through add_field
 * after a context string of their own, and both depend on the client's item coming before the
 * server's.
 */
#include "net/tls_upgrade.h"

#include <QtEndian>

#include "net/tls_channel.h"
#include "transfer/sha256.h"

namespace {

void add_field(Sha256 &hash, QByteArrayView field)
{
    // The length keeps field boundaries in the hash: without it "ab", "c" and "a", "bc" would give
    // the same digest.
    const quint32 length = qToBigEndian(quint32(field.size()));
    hash.update(QByteArrayView(reinterpret_cast<const char *>(&length), sizeof length));
    hash.update(field);
}

} // namespace

QByteArray hello_digest(QByteArrayView client_hello, QByteArrayView server_hello)
{
    Sha256 hash;
    add_field(hash, HELLO_DIGEST_CONTEXT);
    add_field(hash, client_hello);
    add_field(hash, server_hello);
    return hash.digest_so_far();
}

QString comparison_code(QByteArrayView exporter, QByteArrayView client_key,
                        QByteArrayView server_key)
{
    Sha256 hash;
    add_field(hash, CODE_CONTEXT);
    add_field(hash, exporter);
    add_field(hash, client_key);
    add_field(hash, server_key);
    const QByteArray digest = hash.digest_so_far();
    // 2^64 is 1.8e11 times 10^8, so the modulo's bias is below one in 10^11.
    const quint64 number = qFromBigEndian<quint64>(digest.constData()) % 100'000'000;
    // Zero padding keeps the split even: 1234567 becomes "01234567", then "0123 4567".
    const QString digits = QStringLiteral("%1").arg(number, 8, 10, QLatin1Char('0'));
    return digits.left(4) + u' ' + digits.mid(4);
}

QString comparison_code(const TlsChannel &channel, QByteArrayView own_key)
{
    const QByteArray peer = channel.peer_public_key();
    if (peer.isEmpty())
        return {};
    const QByteArray exporter =
        channel.export_keying_material(CODE_EXPORTER_LABEL, {}, CODE_EXPORTER_SIZE);
    // This side's key goes first only when it is the client, so both ends hash the same order.
    return channel.role() == TlsChannel::Role::CLIENT ? comparison_code(exporter, own_key, peer)
                                                      : comparison_code(exporter, peer, own_key);
}
