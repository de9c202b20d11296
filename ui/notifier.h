#pragma once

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

    explicit Notifier(QWidget *window);

    // A row of the transfer table has ended; only a received file is told.
    void transfer_ended(const QTableWidget &table, int row, bool success, const QString &message);

    void file_arrived(const QString &name);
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
    void notify(const QString &summary, const QString &body, const QString &category);
    void report_once(const QString &reason);

    QWidget *_window;
    bool _reported = false;
};
