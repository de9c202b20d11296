/*
 * Turns a session's signals into printed lines and one exit code. A send connects out, waits for
 * the peer's hello or a time-out, then starts one queued path after another; a receive listens and
 * takes what comes until the link ends. The transfers map holds the state of each file: its end is
 * recorded there, its line is usually told a turn of the event loop later, and check_done() then
 * decides whether the run is over. The first finish() tells the results still waiting, closes the
 * session and emits finished; later calls do nothing.
 */
#include "cli/cli_run.h"

#include <algorithm>

#include <QFileInfo>

#include "cli/progress_lines.h"
#include "connection/session.h"
#include "net/diagnostics.h"
#include "net/socket_error.h"
#include "transfer/sha256.h"

CliRun::CliRun(Session &session, CliOptions options, ProgressLines &progress, Writer out,
               QObject *parent)
    : QObject(parent)
    , session(session)
    , options(std::move(options))
    , progress(progress)
    , out(std::move(out))
{
    hello_timer.setSingleShot(true);
    hello_timer.setInterval(HELLO_WAIT);
    connect(&hello_timer, &QTimer::timeout, this, &CliRun::start_next_send);
    grace_timer.setSingleShot(true);
    grace_timer.setInterval(CANCEL_GRACE);
    connect(&grace_timer, &QTimer::timeout, this, [this] {
        say(QStringLiteral("The send in flight did not end in time"));
        // The timer serves two cases: an interrupt, which ends with 130, and a link lost during a
        // send, which ends with 1.
        finish(interrupted ? CliExit::INTERRUPTED : CliExit::FAILED);
    });
    listen_poll.setInterval(std::chrono::milliseconds(20));
    connect(&listen_poll, &QTimer::timeout, this, &CliRun::wait_for_listening);

    connect(&session, &Session::link_up, this, [this](const QString &ip, quint16, bool incoming) {
        if (incoming)
            say(QStringLiteral("Linked to %1").arg(this->session.link_peer()));
        else
            say(QStringLiteral("Linked to %1:%2").arg(ip, QString::number(this->options.port)));
        link_made();
    });
    connect(&session, &Session::link_lost, this, [this](const QString &reason) {
        say(QStringLiteral("Link ended: %1").arg(reason));
        // Set before the reports below, since each of them runs check_done(), which reads it.
        link_ended = true;
        queued_files.clear();
        // A file being received takes no more bytes: it did not arrive.
        for (auto &[id, transfer] : transfers)
            if (!transfer.sending && !transfer.ended) {
                // success stays false, so outcome() counts the file as failed.
                transfer.ended = true;
                transfer.message = QStringLiteral("Connection lost");
                report(id);
            }
        // A send in flight ends as its worker sees the closed socket: bounded all the same.
        if (this->options.command == CliCommand::SEND && !grace_timer.isActive())
            grace_timer.start();
        // Whatever the link still delivered is handled first.
        QMetaObject::invokeMethod(this, &CliRun::check_done, Qt::QueuedConnection);
    });
    connect(&session, &Session::server_failed, this, [this](const QString &description) {
        say(QStringLiteral("Could not listen on port %1: %2")
                .arg(QString::number(this->options.port), description));
        link_failed = true;
        finish(CliExit::FAILED);
    });
    // The code is printed always: it is only worth anything when both people read it.
    connect(&session, &Session::link_secured, this, [this](const LinkSecurity &security) {
        if (security.state == LinkSecurity::State::ENCRYPTED)
            say(QStringLiteral("🔒 Encrypted link; code %1 (the same code on both sides proves "
                               "that no one is in the middle)")
                    .arg(security.code));
        else if (security.state == LinkSecurity::State::PLAIN)
            say(QStringLiteral("⚠ Not encrypted: %1").arg(security.reason));
    });
    connect(&session, &Session::hello_received, this, [this] {
        // A hello counts only while the wait runs. One that comes after the time-out starts
        // nothing, as the first send was already tried without it.
        if (hello_timer.isActive()) {
            hello_timer.stop();
            QMetaObject::invokeMethod(this, &CliRun::start_next_send, Qt::QueuedConnection);
        }
    });

    connect(&session, &Session::peer_nickname_changed, this, [this](const QString &name) {
        this->out((QStringLiteral("--- Peer: %1 ---\n").arg(escape_controls(name))).toUtf8());
    });
    connect(&session, &Session::message_received, this, [this](const QString &text) {
        // Nickname and text both come from the peer, so control characters in them are escaped
        // before they reach standard output.
        this->out((escape_controls(this->session.peer_nickname()) + QStringLiteral(": ")
                   + escape_controls(text) + u'\n')
                      .toUtf8());
    });
    connect(&session, &Session::message_undecodable, this,
            [this] { say(QStringLiteral("--- Message decode error ---")); });
    // Success is told by the file's own line; warnings and information are worth a line.
    connect(&session, &Session::notice, this, [this](NoticeTone tone, const QString &text) {
        if (tone != NoticeTone::SUCCESS)
            say(QStringLiteral("--- %1 ---").arg(escape_controls(text)));
    });
    connect(
        &session, &Session::connection_refused, this, [this](const QString &, const QString &peer) {
            say(QStringLiteral("Refused connection from %1: already linked to a peer").arg(peer));
        });

    connect(&session, &Session::transfer_added, this,
            [this](TransferId id, TransferDirection direction, const QString &name, quint64 size) {
                Transfer &transfer = transfers[id];
                transfer.name = escape_controls(name); // a received name is the peer's
                transfer.sending = direction == TransferDirection::SEND;
                this->progress.begin(transfer.name, size);
            });
    connect(&session, &Session::transfer_progress, this,
            [this](TransferId id, quint64 done, quint64 total, const QString &status) {
                const auto found = transfers.find(id);
                // Progress told after a file's end is dropped: drawing it would bring back a bar
                // for a file that is already over.
                if (found != transfers.end() && !found->second.ended)
                    this->progress.update(done, total, status);
            });
    connect(&session, &Session::transfer_ended, this, &CliRun::transfer_ended);
    connect(&session, &Session::transfer_removed, this,
            [this](TransferId id) { transfers.erase(id); });
    connect(&session, &Session::receiving_into, this,
            [this](TransferId id, const QString &path, const QString &) {
                // Indexing finds the row or makes it, so this signal and transfer_added may come
                // in either order: each fills its own fields.
                transfers[id].path = escape_controls(path);
                transfers[id].folder = QFileInfo(path).isDir();
            });
    connect(&session, &Session::send_finished, this, [this](TransferId, bool) {
        // Queued, as the window's queue does: a loss of the link already told comes first.
        QMetaObject::invokeMethod(this, &CliRun::start_next_send, Qt::QueuedConnection);
    });
    // At full speed the next file goes once the one before has sent its end.
    connect(&session, &Session::send_released, this, [this](TransferId) {
        // With send_finished this may queue two calls for one file; start_next_send() copes with
        // the extra one.
        QMetaObject::invokeMethod(this, &CliRun::start_next_send, Qt::QueuedConnection);
    });
    // Never asked: the session takes every offer without one, as the command line does.
    connect(&session, &Session::offer_waiting, this, [this](TransferId id, const ReceiveOffer &) {
        this->session.answer_offer(id, OfferAnswer::ACCEPTED, false);
    });
}

CliRun::~CliRun() = default;

void CliRun::start()
{
    if (options.nickname)
        session.set_nickname(*options.nickname);
    session.set_full_speed(options.full_speed);
    if (options.command == CliCommand::SEND) {
        queued_files.assign(options.files.begin(), options.files.end());
        connect_out();
        return;
    }
    session.set_download_directory(options.into);
    // The folder was named, or is the current one: it is never made.
    session.set_missing_folder_rule({}, QStringLiteral("choose one with --into DIR"));
    session.set_ask_before_receiving(false);
    QString error;
    // A failure to listen can show here, later through server_failed, or as silence until
    // LISTEN_WAIT is over. Each way leads to finish(), which acts on the first.
    if (!session.start_server(options.port, &error)) {
        say(QStringLiteral("Could not listen on port %1: %2")
                .arg(QString::number(options.port), error));
        finish(CliExit::FAILED);
        return;
    }
    listen_since = std::chrono::steady_clock::now();
    listen_poll.start();
}

void CliRun::wait_for_listening()
{
    // Zero means that no port is known yet. The line prints this number and not the one asked for,
    // because a request for port 0 leaves the choice to the system.
    if (const quint16 port = session.listening_port()) {
        listen_poll.stop();
        say(QStringLiteral("Listening on port %1, receiving into %2")
                .arg(QString::number(port), options.into));
        return;
    }
    // Measured on the steady clock, so a change of the system's time neither shortens nor
    // stretches the wait.
    if (std::chrono::steady_clock::now() - listen_since > LISTEN_WAIT) {
        listen_poll.stop();
        say(QStringLiteral("Could not listen on port %1").arg(options.port));
        finish(CliExit::FAILED);
    }
}

void CliRun::connect_out()
{
    const QString target = options.host + u':' + QString::number(options.port);
    say(QStringLiteral("Connecting to %1...").arg(target));
    try {
        // Blocks for at most the session's connect time-out; a Ctrl+C meanwhile is seen after.
        session.connect_to_peer(options.host, options.port);
    } catch (const std::exception &error) {
        say(QStringLiteral("Connection to %1 failed: %2").arg(target, describe(error)));
        link_failed = true;
        finish(CliExit::FAILED);
    }
}

void CliRun::link_made()
{
    // The member is emptied before the loop, because chat_line() appends to it whenever the
    // session is not linked; the list being walked must not grow. The lines go out in the order
    // they were typed.
    for (const QString &text : std::exchange(held_lines, {}))
        chat_line(text);
    // An interrupt that came before the link still holds: no send is armed after it.
    if (options.command == CliCommand::SEND && !interrupted)
        hello_timer.start();
}

void CliRun::start_next_send()
{
    hello_timer.stop();
    if (finishing || interrupted || options.command != CliCommand::SEND)
        return;
    if (!session.linked() || link_ended) {
        check_done();
        return;
    }
    // Several events queue this slot, so a call may find a send already under way. It leaves the
    // queue alone, and the end or release of that send brings the next call.
    if (session.sending_on_current_link())
        return;
    if (queued_files.empty()) {
        check_done();
        return;
    }
    const QString path = queued_files.front();
    queued_files.pop_front();
    const bool folder = QFileInfo(path).isDir();
    const SendStart started = folder ? session.send_folder(path) : session.send_file(path);
    // transfer_added does not tell files from folders, so the mark is set here. A send that ended
    // inside the call above has its report queued, and the report therefore still sees the mark.
    if (started.transfer_id)
        transfers[*started.transfer_id].folder = folder;
    if (!started.transfer_id) {
        // Cannot be while linked and idle; said rather than dropped.
        say(QStringLiteral("failed %1: not started").arg(path));
        // The row gets a negative key, -1 for an empty map and -3 when two rows exist. It is
        // marked as ended, failed and reported: outcome() counts it, and report() prints no second
        // line.
        transfers[-1 - qint64(transfers.size())] = {path, true, true, false, true, {}, {}};
    } else if (!started.error.isEmpty()) {
        // A file gone before its row was made has no row to end; the session said nothing.
        Transfer &transfer = transfers[*started.transfer_id];
        // When the session has told the end itself, its message and name stay as they are; only a
        // row that is still open is filled in and ended here.
        if (!transfer.ended) {
            transfer.name = QFileInfo(path).fileName();
            transfer.sending = true;
            transfer_ended(*started.transfer_id, false, started.error);
        }
    }
    // A start that failed may bring no send_finished, so the next file is queued from here.
    // Otherwise the rest of the queue could wait for good.
    if (!started.transfer_id || !started.error.isEmpty())
        QMetaObject::invokeMethod(this, &CliRun::start_next_send, Qt::QueuedConnection);
}

void CliRun::transfer_ended(TransferId id, bool success, const QString &message)
{
    Transfer &transfer = transfers[id];
    // Recorded at once though the line comes later: check_done() may run in between and must no
    // longer see this file as in flight.
    transfer.ended = true;
    transfer.success = success;
    transfer.message = message;
    // Queued: the digest of a verified file is told just after its end.
    QMetaObject::invokeMethod(
        this, [this, id] { report(id); }, Qt::QueuedConnection);
}

void CliRun::report(TransferId id)
{
    const auto found = transfers.find(id);
    // By the time a queued report runs, the row may have been removed, or told already by
    // finish(). This check keeps it to one line for each file.
    if (found == transfers.end() || found->second.reported)
        return;
    Transfer &transfer = found->second;
    // Set before check_done() below, which can reach finish(), and that walks over this same row
    // again.
    transfer.reported = true;
    // The bar is ended first; otherwise line() would draw it again beneath the result of a
    // finished file.
    progress.end();
    const QString verb = transfer.sending ? QStringLiteral("sent") : QStringLiteral("received");
    const QString place = transfer.sending || transfer.path.isEmpty()
                              ? QString()
                              : QStringLiteral(" into %1").arg(transfer.path);
    if (!transfer.success) {
        progress.line(
            QStringLiteral("failed %1%2: %3")
                .arg(transfer.name, place,
                     transfer.message.isEmpty() ? QStringLiteral("Failed") : transfer.message));
    } else if (transfer.folder) {
        // Ended whole only once the receiver matched every file's SHA-256 and synced the tree.
        progress.line(QStringLiteral("%1 %2%3: verified, every file's SHA-256 matched")
                          .arg(verb, transfer.name, place));
    } else if (const std::optional<QByteArray> digest = session.transfer_digest(id)) {
        progress.line(QStringLiteral("%1 %2%3: verified, SHA-256 %4")
                          .arg(verb, transfer.name, place, Sha256::hex(*digest)));
    } else {
        progress.line(
            QStringLiteral("%1 %2%3: not verified, the peer speaks only the base protocol")
                .arg(verb, transfer.name, place));
    }
    check_done();
}

void CliRun::check_done()
{
    if (finishing)
        return;
    const bool in_flight = std::any_of(transfers.begin(), transfers.end(),
                                       [](const auto &entry) { return !entry.second.ended; });
    // Looked at before the link's state, so a link lost while cancelling still ends with 130 and
    // not with a failure. An empty map counts as nothing in flight.
    if (interrupted) {
        if (!in_flight)
            finish(CliExit::INTERRUPTED);
        return;
    }
    if (options.command == CliCommand::SEND) {
        // The link's loss leaves a send to end by itself, as its worker sees the closed socket.
        if (in_flight || (!queued_files.empty() && !link_ended))
            return;
        if (link_ended && !queued_files.empty())
            queued_files.clear();
        finish(outcome());
        return;
    }
    // A receive goes on while the link stands, however many files have arrived, because the peer
    // may send more.
    if (link_ended)
        finish(outcome());
}

CliExit CliRun::outcome() const
{
    if (link_failed)
        return CliExit::FAILED;
    bool unverified = false;
    // One failure outweighs everything else: a verified, an unverified and a failed file give 1,
    // and without the failed one 3. A row that never ended has success false and counts as failed.
    // A receive with no rows gives 0.
    for (const auto &[id, transfer] : transfers) {
        if (!transfer.success)
            return CliExit::FAILED;
        if (!transfer.folder && !session.transfer_digest(id))
            unverified = true;
    }
    // A send whose files never all went (the link ended first) did not do what it was asked.
    if (options.command == CliCommand::SEND && qsizetype(transfers.size()) < options.files.size())
        return CliExit::FAILED;
    // Reached by a send only with a row for each path named: three paths and two rows have already
    // returned FAILED above.
    return unverified ? CliExit::NOT_VERIFIED : CliExit::ALL_VERIFIED;
}

void CliRun::interrupt()
{
    if (interrupted) {
        finish(CliExit::INTERRUPTED);
        return;
    }
    // Set before the cancels, so that whatever they set off, and any start_next_send() still
    // queued, finds the run interrupted and starts no new file.
    interrupted = true;
    hello_timer.stop();
    queued_files.clear();
    say(QStringLiteral("Interrupted: cancelling what is in flight"));
    for (auto &[id, transfer] : transfers) {
        if (transfer.ended)
            continue;
        session.cancel_transfer(id);
        // A receive ends with the cancel; a send once its worker has told the peer.
        if (!transfer.sending) {
            transfer.ended = true;
            transfer.message = QStringLiteral("Cancelled");
            report(id);
        }
    }
    // If a lost link had already started this timer, it starts over and the cancel gets its full
    // time.
    grace_timer.start();
    // With nothing in flight the run ends right here, without waiting for the grace time.
    check_done();
}

void CliRun::chat_line(const QString &text)
{
    // Trimming is only for this test: a line with text keeps its leading and trailing spaces.
    if (text.trimmed().isEmpty())
        return;
    if (!session.linked()) {
        // With 64 lines held, the 65th is dropped and the user told; the earlier ones stay.
        if (held_lines.size() < MAX_HELD_LINES)
            held_lines << text;
        else
            say(QStringLiteral("Not linked yet: chat line dropped"));
        return;
    }
    try {
        session.send_message(text);
    } catch (const std::exception &error) {
        say(QStringLiteral("Chat line not sent: %1").arg(describe(error)));
    }
}

void CliRun::finish(CliExit code)
{
    if (finishing)
        return;
    // Set before anything else, because report() calls check_done() and closing the session may
    // set off more signals. Those that lead back to finish() or check_done() then return at once.
    finishing = true;
    hello_timer.stop();
    grace_timer.stop();
    listen_poll.stop();
    // Results whose report is still queued are told now, before the session closes and the program
    // is told to exit. The queued calls later find them reported.
    for (auto &[id, transfer] : transfers)
        if (transfer.ended)
            report(id);
    progress.end();
    session.close();
    emit finished(int(code));
}

void CliRun::say(const QString &text)
{
    // Goes through the progress lines, so that a bar on the terminal is taken away first and drawn
    // again below the text.
    progress.line(text);
}
