#include "ui/notifier.h"

#include "app/format.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTableWidget>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include "app/constants.h"
#include "net/diagnostics.h"

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString OFFERED = QStringLiteral("transfer");
const QString ACCEPT_KEY = QStringLiteral("accept");
const QString DECLINE_KEY = QStringLiteral("decline");

} // namespace

Notifier::Notifier(QWidget *window, std::chrono::milliseconds hold)
    : _window(window)
    , _hold(hold)
{}

Notifier::~Notifier()
{
    // Left on the desktop, its buttons would answer a program that is gone.
    if (_offer_id)
        close_notification(*_offer_id);
}

namespace {

const QString FILE_RECEIVED = QStringLiteral("transfer.complete");

} // namespace

void Notifier::transfer_ended(const QTableWidget &table, int row, bool success,
                              const QString &message, const QString &peer)
{
    const QTableWidgetItem *direction = table.item(row, 0);
    const QTableWidgetItem *name = table.item(row, 1);
    if (!direction || !name || direction->text() != QStringLiteral("📥 Receive"))
        return;
    if (success)
        file_arrived(name->text(), peer);
    else
        file_failed(name->text(), message);
}

void Notifier::file_arrived(const QString &name, const QString &peer)
{
    _held[FILE_RECEIVED].peer = peer;
    notify(QStringLiteral("File received"), escape_markup(shorten(name, MAX_NAME)), FILE_RECEIVED);
}

void Notifier::file_failed(const QString &name, const QString &reason)
{
    QString body = shorten(name, MAX_NAME);
    if (!reason.isEmpty())
        body += QStringLiteral(": ") + shorten(reason, MAX_MESSAGE);
    notify(QStringLiteral("File transfer failed"), escape_markup(body),
           QStringLiteral("transfer.error"));
}

void Notifier::message_arrived(const QString &nickname, const QString &text)
{
    // The summary is plain text by the protocol; only the body is escaped.
    notify(QStringLiteral("Message from ") + shorten(nickname, MAX_NICKNAME),
           escape_markup(shorten(text, MAX_MESSAGE)), QStringLiteral("im.received"));
}

void Notifier::file_offered(const QString &nickname, const QString &name, const QString &size)
{
    // One offer waits at a time: a new one replaces whatever the last left behind.
    offer_ended();
    ++_offer;
    _offer_open = true;
    notify(QStringLiteral("%1 offers a file").arg(shorten(nickname, MAX_NICKNAME)),
           escape_markup(
               QStringLiteral("%1 (%2): waiting for your OK").arg(shorten(name, MAX_NAME), size)),
           OFFERED);
}

void Notifier::offer_ended()
{
    _offer_open = false;
    if (const std::optional<uint> id = std::exchange(_offer_id, std::nullopt))
        close_notification(*id);
}

QString Notifier::shorten(const QString &text, qsizetype max)
{
    return shorten_text(text, max);
}

QString Notifier::escape_markup(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar ch : text) {
        if (ch == u'&')
            escaped += QStringLiteral("&amp;");
        else if (ch == u'<')
            escaped += QStringLiteral("&lt;");
        else if (ch == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += ch;
    }
    return escaped;
}

void Notifier::notify(const QString &summary, const QString &body, const QString &category)
{
    if (!_window || _window->isActiveWindow())
        return;
    Held &held = _held[category];
    const auto now = std::chrono::steady_clock::now();
    const bool gathered = category == FILE_RECEIVED;
    const bool in_run = gathered && held.waiting > 0;
    if (in_run || (held.shown && now - *held.shown < _hold)) {
        if (held.waiting++ == 0)
            hold_until(*held.shown + _hold, category);
        held.summary = summary;
        held.body = body;
        held.latest = now;
        ++held.run;
        return;
    }
    held.shown = now;
    held.run = 1;
    send(summary, body, category);
}

void Notifier::hold_until(std::chrono::steady_clock::time_point when, const QString &category)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(when - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    QTimer::singleShot(left, this, [this, category] { release(category); });
}

// The hold of one kind has ended: what arrived during it is told at once, the latest in full.
void Notifier::release(const QString &category)
{
    Held &held = _held[category];
    const auto now = std::chrono::steady_clock::now();
    // Files still coming keep the run open, up to its limit.
    if (category == FILE_RECEIVED && held.waiting > 0 && now - held.latest < _hold
        && now - *held.shown < GATHER_LIMIT) {
        hold_until(std::min(held.latest + _hold, *held.shown + GATHER_LIMIT), category);
        return;
    }
    const int waiting = std::exchange(held.waiting, 0);
    if (waiting == 0 || !_window || _window->isActiveWindow())
        return;
    held.shown = now;
    QString summary =
        waiting == 1
            ? held.summary
            : QStringLiteral("%1 (and %2 more)").arg(held.summary, QString::number(waiting - 1));
    if (category == FILE_RECEIVED && waiting > 1) {
        // The whole run, the file told at its start among them.
        summary = QStringLiteral("%1 files received").arg(held.run);
        if (!held.peer.isEmpty())
            summary += QStringLiteral(" from ") + shorten(held.peer, MAX_NICKNAME);
    }
    held.run = 0;
    send(summary, held.body, category);
}

void Notifier::send(const QString &summary, const QString &body, const QString &category)
{
    if (category == OFFERED) {
        // A held offer's notification comes too late for an offer that has ended.
        if (!_offer_open)
            return;
        QApplication::alert(_window);
        send_offer(summary, body, category);
        return;
    }
    QApplication::alert(_window);
    call_notify(summary, body, category, {}, 0);
}

// The buttons go only to a server that lists "actions"; another might show their keys as text.
void Notifier::send_offer(const QString &summary, const QString &body, const QString &category)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        report_once(QStringLiteral("no session bus"));
        return;
    }
    if (!_listening) {
        _listening = bus.connect(SERVICE, PATH, SERVICE, QStringLiteral("ActionInvoked"), this,
                                 SLOT(_action_invoked(uint, QString)));
        bus.connect(SERVICE, PATH, SERVICE, QStringLiteral("NotificationClosed"), this,
                    SLOT(_notification_closed(uint, uint)));
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, CALL_TIMEOUT_MS), this);
    const quint64 offer = _offer;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, summary, body, category, offer](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                if (offer != _offer || !_offer_open)
                    return;
                const QDBusPendingReply<QStringList> reply = *finished;
                // A server that cannot say still shows a notification without buttons.
                const bool actions =
                    !reply.isError() && reply.value().contains(QStringLiteral("actions"));
                call_notify(summary, body, category,
                            actions ? QStringList{ACCEPT_KEY, QStringLiteral("Accept"), DECLINE_KEY,
                                                  QStringLiteral("Decline")}
                                    : QStringList(),
                            offer);
            });
}

// `offer` is the count of the offer the notification is for, or 0 for any other kind.
void Notifier::call_notify(const QString &summary, const QString &body, const QString &category,
                           const QStringList &actions, quint64 offer)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        report_once(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), DESKTOP_ENTRY_ID},
                            {QStringLiteral("category"), category}};
    call << APP_NAME << uint(0) << QStringLiteral("quillmoor") << summary << body << actions
         << hints << int(-1);
    // Never blocks: a missing service or a slow one only ends in the watcher's error.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, offer](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    report_once(reply.error().message());
                    return;
                }
                if (offer == 0)
                    return;
                // The offer may have ended while the server was still answering.
                if (offer == _offer && _offer_open)
                    _offer_id = reply.value();
                else
                    close_notification(reply.value());
            });
}

void Notifier::close_notification(uint id)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("CloseNotification"));
    call << id;
    // No answer is awaited: a notification already gone is no error worth telling.
    bus.send(call);
}

void Notifier::_action_invoked(uint id, const QString &action)
{
    if (!_offer_open || _offer_id != id)
        return;
    if (action == ACCEPT_KEY)
        emit offer_accepted();
    else if (action == DECLINE_KEY)
        emit offer_declined();
}

void Notifier::_notification_closed(uint id, uint)
{
    // Closed by the user or the server: the id may be given to another notification.
    if (_offer_id == id)
        _offer_id.reset();
}

void Notifier::report_once(const QString &reason)
{
    if (std::exchange(_reported, true))
        return;
    print_line(QStringLiteral("⚠ Desktop notifications unavailable: ") + reason);
}
