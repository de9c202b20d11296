#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include <QObject>
#include <QString>
#include <QStringList>

class QTableWidget;
class QWidget;

using TransferId = qint64;

// Tells the user that something arrived while the window is in the background: a desktop
// notification through the freedesktop notification service on the session bus, and a request
// for the window manager's attention. Nothing is shown while the window is active.
class Notifier : public QObject
{
    Q_OBJECT

public:
    // Longest text taken from the peer into one notification, in code points.
    static constexpr qsizetype MAX_NAME = 80;
    static constexpr qsizetype MAX_NICKNAME = 50;
    static constexpr qsizetype MAX_MESSAGE = 160;
    // The call is answered or abandoned within this time; nothing ever waits for it.
    static constexpr int CALL_TIMEOUT_MS = 5000;

    // Notifications of one kind come at most once per hold; what arrives meanwhile is told
    // in one notification when the hold ends, so a flooding peer cannot flood the desktop.
    static constexpr std::chrono::milliseconds HOLD = std::chrono::seconds(5);

    // Received files that keep arriving, as a queue's do, are gathered: the first is told at
    // once, the rest in one notification once none has come for a hold, or after this long.
    static constexpr std::chrono::milliseconds GATHER_LIMIT = std::chrono::minutes(1);

    explicit Notifier(QWidget *window, std::chrono::milliseconds hold = HOLD);
    // An offer's notification still shown is withdrawn.
    ~Notifier() override;

    // A row of the transfer table has ended; only a received file is told. `peer` is the
    // sender's nickname.
    void transfer_ended(const QTableWidget &table, int row, bool success, const QString &message,
                        const QString &peer = {});

    void file_arrived(const QString &name, const QString &peer = {});
    void file_failed(const QString &name, const QString &reason);
    void message_arrived(const QString &nickname, const QString &text);
    // A file waits for the user's OK; `size` is already formatted. Where the server has
    // actions, the notification offers Accept and Decline, answered by the signals below.
    void file_offered(const QString &nickname, const QString &name, const QString &size);
    // The offer is over, however it ended: its notification is withdrawn.
    void offer_ended();
    // The user declined `id` here, and so is not told of its failure.
    void declined_here(TransferId id) { _declined.insert(id); }
    // Whether the end of `id` is one the user made here; asked once.
    bool take_declined(TransferId id) { return _declined.erase(id) > 0; }

    // Peer text made fit for a notification: control characters become spaces, and text
    // longer than `max` code points is cut there and ends with an ellipsis.
    static QString shorten(const QString &text, qsizetype max);
    // The body may be read as markup by the server, so its three markup characters go escaped.
    static QString escape_markup(const QString &text);

signals:
    // Accept or Decline was chosen in the offer's notification.
    void offer_accepted();
    void offer_declined();

private slots:
    void _action_invoked(uint id, const QString &action);
    void _notification_closed(uint id, uint reason);

private:
    struct Held {
        std::optional<std::chrono::steady_clock::time_point> shown;
        int waiting = 0; // arrived during the hold
        QString summary;
        QString body;
        // Received files only: when the latest came, how many the run holds, and from whom.
        std::chrono::steady_clock::time_point latest;
        int run = 0;
        QString peer;
    };

    void notify(const QString &summary, const QString &body, const QString &category);
    void release(const QString &category);
    void hold_until(std::chrono::steady_clock::time_point when, const QString &category);
    void send(const QString &summary, const QString &body, const QString &category);
    void report_once(const QString &reason);
    void send_offer(const QString &summary, const QString &body, const QString &category);
    void call_notify(const QString &summary, const QString &body, const QString &category,
                     const QStringList &actions, quint64 offer);
    void close_notification(uint id);

    QWidget *_window;
    const std::chrono::milliseconds _hold;
    std::map<QString, Held> _held;
    bool _reported = false;

    // The offer now waiting, by its count, and the id the server gave its notification.
    quint64 _offer = 0;
    bool _offer_open = false;
    std::optional<uint> _offer_id;
    bool _listening = false;
    std::set<TransferId> _declined;
};
