/*
 * Browses for peers for a set time, then writes those found as one sorted block of text. start()
 * arms a one-shot timer and the directory; either the timer or a report that peers cannot be found
 * ends the run. Both ends share _done, so the first to come is the only one that emits finished.
 */
#include "cli/cli_peers.h"

#include <algorithm>
#include <tuple>

#include "cli/cli_options.h"
#include "discovery/claim_check.h"
#include "discovery/peer_directory.h"

CliPeers::CliPeers(PeerDirectory &directory, const TrustStore &trust, int wait_seconds, Writer out,
                   Writer err, QObject *parent)
    : QObject(parent)
    , _directory(directory)
    , _trust(trust)
    , _out(std::move(out))
    , _err(std::move(err))
{
    _timer.setSingleShot(true);
    _timer.setInterval(std::chrono::seconds(wait_seconds));
    connect(&_timer, &QTimer::timeout, this, &CliPeers::_print);
    connect(
        &directory, &PeerDirectory::availability_changed, this,
        [this](bool available, const QString &reason) {
            if (available || _done)
                return;
            _done = true;
            _timer.stop();
            _err(QStringLiteral("Peers cannot be found automatically: %1\n").arg(reason).toUtf8());
            emit finished(int(CliExit::FAILED));
        });
}

void CliPeers::start()
{
    // Armed before the directory: a failure told from inside its start() then stops a running
    // timer.
    _timer.start();
    _directory.start();
}

QByteArray CliPeers::line_for(const FoundPeer &peer, bool trusted)
{
    return QStringLiteral("%1\t%2:%3\t%4\t%5\n")
        .arg(peer.nickname, peer.address, QString::number(peer.port),
             trusted ? QStringLiteral("trusted") : QStringLiteral("new"),
             peer.claimed_key_id.isEmpty() ? QStringLiteral("-") : peer.claimed_key_id)
        .toUtf8();
}

void CliPeers::_print()
{
    if (_done)
        return;
    _done = true;
    QList<FoundPeer> peers = _directory.peers();
    std::sort(peers.begin(), peers.end(), [](const FoundPeer &a, const FoundPeer &b) {
        return std::tie(a.nickname, a.address, a.port) < std::tie(b.nickname, b.address, b.port);
    });
    const QSet<QString> trusted = trusted_key_ids(_trust);
    QByteArray text;
    for (const FoundPeer &peer : std::as_const(peers))
        text += line_for(peer, trusted.contains(peer.claimed_key_id));
    _out(text);
    // Finding nobody is a success too: the text is empty and the exit code 0.
    emit finished(int(CliExit::ALL_VERIFIED));
}
