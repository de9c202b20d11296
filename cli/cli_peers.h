#pragma once

#include <functional>

#include <QByteArray>
#include <QObject>
#include <QTimer>

class PeerDirectory;
class TrustStore;
struct FoundPeer;

// quillmoor-cli peers: browses for a while, then prints one line per peer found, for people and
// scripts alike. Ends at once, with the reason on standard error, when peers cannot be found.
class CliPeers : public QObject
{
    Q_OBJECT

public:
    using Writer = std::function<void(const QByteArray &)>;

    CliPeers(PeerDirectory &directory, const TrustStore &trust, int wait_seconds, Writer out,
             Writer err, QObject *parent = nullptr);

    void start();

    // One found peer's line: nickname, address:port, "trusted" or "new", key id or "-", by tabs.
    static QByteArray line_for(const FoundPeer &peer, bool trusted);

signals:
    void finished(int exit_code);

private:
    void _print();

    PeerDirectory &_directory;
    const TrustStore &_trust;
    Writer _out;
    Writer _err;
    QTimer _timer;
    bool _done = false;
};
