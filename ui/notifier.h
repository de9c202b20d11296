#pragma once

#include <chrono>
#include <map>
#include <optional>

#include <QObject>
#include <QString>

class QTableWidget;
class QWidget;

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

    // A row of the transfer table has ended; only a received file is told. `peer` is the
    // sender's nickname.
    void transfer_ended(const QTableWidget &table, int row, bool success, const QString &message,
                        const QString &peer = {});

    void file_arrived(const QString &name, const QString &peer = {});
    void file_failed(const QString &name, const QString &reason);
    void message_arrived(const QString &nickname, const QString &text);
    // A file waits for the user's OK; `size` is already formatted.
    void file_offered(const QString &nickname, const QString &name, const QString &size);

    // Peer text made fit for a notification: control characters become spaces, and text
    // longer than `max` code points is cut there and ends with an ellipsis.
    static QString shorten(const QString &text, qsizetype max);
    // The body may be read as markup by the server, so its three markup characters go escaped.
    static QString escape_markup(const QString &text);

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

    QWidget *_window;
    const std::chrono::milliseconds _hold;
    std::map<QString, Held> _held;
    bool _reported = false;
};
