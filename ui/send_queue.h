#pragma once

#include <deque>

#include <QObject>
#include <QString>
#include <QStringList>

class QLabel;
class QMimeData;
class QToolButton;
class Quillmoor;

// Files waiting to be sent, chosen several at once or dropped onto the window. They go one
// after another over the current link, each through send_file as if chosen alone, and each
// gets its row when it starts. A file not yet started stays queued: a failed or cancelled send
// and a lost link pause the queue, and 🚀 Send File, which then offers the next file, goes on.
class SendQueue : public QObject
{
    Q_OBJECT

public:
    explicit SendQueue(Quillmoor &window);

    // Queues the files and starts the first if the link is free. Folders are queued too when the
    // peer on the link takes folders; otherwise they are refused with a message.
    void add(const QStringList &paths);
    // A file sent again from its row: it goes before the rest, as the one asked for just now.
    void put_first(const QString &path);
    void clear();

    // Hooks of the sending operations.
    void send_started(const QString &path);
    void send_not_started(const QString &path);
    void send_ended(bool success);
    void link_lost();

    const std::deque<QString> &files() const { return _files; }
    bool paused() const { return _paused; }
    QString shown_text() const;
    QString shown_tooltip() const;

    // Local files among dropped data, or none.
    static QStringList dropped_files(const QMimeData *data);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _start_next();
    void _pause();
    void _offer_next();
    void _show();

    Quillmoor &_window;
    QLabel *_label;
    QToolButton *_clear_button;
    std::deque<QString> _files;
    bool _paused = false;
};
