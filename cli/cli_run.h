#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "cli/cli_options.h"
#include "transfer/offer.h"

class ProgressLines;
class Session;

// One run of quillmoor-cli on a session: it links (out to a peer for send, by listening for
// receive), drives the session as the window does, and turns its signals into lines. Every byte
// on the wire comes from the session. It ends with `finished` and the exit code, once the
// session has closed.
class CliRun : public QObject
{
    Q_OBJECT

public:
    // After the link, how long a send waits for the peer's HELLO (which a peer that speaks the
    // extensions sends right after its NICKNAME) before it goes as a base transfer.
    static constexpr std::chrono::milliseconds HELLO_WAIT = std::chrono::seconds(2);
    // After Ctrl+C, how long the cancelled sends may take to tell the peer and end.
    static constexpr std::chrono::milliseconds CANCEL_GRACE = std::chrono::seconds(5);
    // Chat lines typed before the link, held until it stands.
    static constexpr int MAX_HELD_LINES = 64;
    // How long the server may take to tell its port, or its failure.
    static constexpr std::chrono::milliseconds LISTEN_WAIT = std::chrono::seconds(10);

    using Writer = std::function<void(const QByteArray &)>;

    // `out` takes standard output (chat), `progress` standard error.
    CliRun(Session &session, CliOptions options, ProgressLines &progress, Writer out,
           QObject *parent = nullptr);
    ~CliRun() override;

    void start();
    // Ctrl+C: the first cancels what is in flight and ends within CANCEL_GRACE, another at once.
    void interrupt();
    void chat_line(const QString &text);

signals:
    void finished(int exit_code);

private:
    struct Transfer {
        QString name;
        bool sending = false;
        bool ended = false;
        bool success = false;
        bool reported = false;
        QString message;
        QString path;        // a received file's place on disk
        bool folder = false; // a whole folder, each of its files verified by the receiver
    };

    void connect_out();
    void wait_for_listening();
    void link_made();
    void start_next_send();
    void transfer_ended(TransferId id, bool success, const QString &message);
    void report(TransferId id);
    void check_done();
    void finish(CliExit code);
    CliExit outcome() const;
    void say(const QString &text);

    Session &session;
    CliOptions options;
    ProgressLines &progress;
    Writer out;
    std::deque<QString> queued_files;
    std::map<TransferId, Transfer> transfers;
    QStringList held_lines;
    QTimer hello_timer;
    QTimer grace_timer;
    QTimer listen_poll;
    std::chrono::steady_clock::time_point listen_since;
    bool link_ended = false;
    bool link_failed = false;
    bool interrupted = false;
    bool finishing = false;
};
