/*
 * Keeps the paths waiting to be sent and hands them to the window one at a time. Files come in by
 * a drop anywhere on the window or by a call, and the front one is made the window's chosen file.
 * It stays at the front until the window reports its start; a send that ends well then queues the
 * next start, while a failure or a lost link pauses the queue. A paused queue keeps its files and
 * goes on when files are added or a send starts.
 */
#include "ui/send_queue.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "app/format.h"
#include "app/quillmoor.h"
#include "net/diagnostics.h"
#include "net/socket_error.h"

SendQueue::SendQueue(Quillmoor &window)
    : _window(window)
    , _label(new QLabel(window.statusBar()))
    , _clear_button(new QToolButton(window.statusBar()))
{
    _label->setObjectName(QStringLiteral("send_queue_label"));
    _clear_button->setObjectName(QStringLiteral("clear_queue_button"));
    _label->setTextFormat(Qt::PlainText);
    _clear_button->setText(QStringLiteral("Clear queue"));
    _clear_button->setAutoRaise(true);
    connect(_clear_button, &QToolButton::clicked, this, &SendQueue::clear);
    window.statusBar()->addPermanentWidget(_label);
    window.statusBar()->addPermanentWidget(_clear_button);
    window.setAcceptDrops(true);
    // Seen before any widget of the window: a line edit would take a dropped file as text.
    qApp->installEventFilter(this);
    _show();
}

// Keeps only URLs of local files, so a dropped web link gives an empty list and the event filter
// leaves that drop to the widget under it.
QStringList SendQueue::dropped_files(const QMimeData *data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            files << url.toLocalFile();
    return files;
}

void SendQueue::add(const QStringList &paths)
{
    QStringList folders;
    // A peer that takes folders gets them whole, queued as files are.
    const Session &session = _window.session();
    const bool refuse_folders = !session.peer_takes_folders();
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir() && refuse_folders) {
            folders << QFileInfo(path).fileName();
            continue;
        }
        _files.push_back(path);
        print_line(QStringLiteral("Queued for sending: %1").arg(escape_controls(path)));
    }
    if (!folders.isEmpty()) {
        // The joint closes one quotation and opens the next. With the outer quotes of the message,
        // folders a and b read “a”, “b”.
        const QString names = folders.join(QStringLiteral("”, “"));
        // After the drop has been answered, so that the program the files came from is not held.
        QTimer::singleShot(0, &_window, [window = &_window, names, several = folders.size() > 1] {
            QMessageBox::warning(
                window,
                several ? QStringLiteral("Folders not sent") : QStringLiteral("Folder not sent"),
                QStringLiteral("“%1” %2. Only files can be sent, one by one: open it and choose "
                               "or drop the files inside.")
                    .arg(names,
                         several ? QStringLiteral("are folders") : QStringLiteral("is a folder")));
        });
    }
    // Nothing was queued: every path was a refused folder, or the list was empty. A paused queue
    // then stays paused.
    if (paths.size() == folders.size())
        return;
    // Adding files is asking for them to go.
    _paused = false;
    // Offered even when _start_next() returns early for want of a link, so that the file already
    // stands as the chosen one.
    _offer_next();
    _start_next();
    _show();
}

void SendQueue::put_first(const QString &path)
{
    // Goes ahead of the waiting files but does not interrupt a running send: both calls below
    // return while one is under way on the current link.
    _files.push_front(path);
    print_line(QStringLiteral("Queued for sending first: %1").arg(escape_controls(path)));
    _paused = false;
    _offer_next();
    _start_next();
    _show();
}

void SendQueue::clear()
{
    // Drops only what waits; a file whose start was reported has already left the queue.
    _files.clear();
    _show();
}

void SendQueue::_offer_next()
{
    // The next file is the chosen one, so that 🚀 Send File sends it once a link stands.
    if (_files.empty() || _window.sending_on_current_link())
        return;
    _window.offer_file(_files.front());
}

// Checks everything anew, because the call queued by send_ended() runs later, when the link may be
// lost or another send under way. The file is not removed here but in send_started().
void SendQueue::_start_next()
{
    if (_paused || _files.empty() || !_window.session().linked()
        || _window.sending_on_current_link())
        return;
    // send_file() takes no path, so the front file must be made the chosen one just before.
    _offer_next();
    _window.send_file();
}

void SendQueue::send_started(const QString &path)
{
    // The user may send a file that is not from the queue. Its path then differs from the front
    // one, and nothing is removed.
    if (!_files.empty() && _files.front() == path)
        _files.pop_front();
    // A press of 🚀 Send File goes on with the rest.
    _paused = false;
    _show();
}

void SendQueue::send_not_started(const QString &path)
{
    if (!_files.empty() && _files.front() == path)
        _files.pop_front();
    _pause();
}

void SendQueue::send_ended(bool success)
{
    if (!success) {
        _pause();
        return;
    }
    // Queued, so that a loss of the link already reported is handled before the next start.
    QMetaObject::invokeMethod(this, &SendQueue::_start_next, Qt::QueuedConnection);
}

void SendQueue::link_lost()
{
    _pause();
}

void SendQueue::_pause()
{
    if (_files.empty())
        return;
    _paused = true;
    // The next file stays chosen during the pause, so that a press of 🚀 Send File takes it and
    // send_started() lifts the pause.
    _offer_next();
    _show();
}

QString SendQueue::shown_text() const
{
    if (_files.empty())
        return {};
    const QString count = _files.size() == 1 ? QStringLiteral("1 file queued")
                                             : QStringLiteral("%1 files queued").arg(_files.size());
    return QStringLiteral("📋 ") + count + (_paused ? QStringLiteral(" (paused)") : QString());
}

QString SendQueue::shown_tooltip() const
{
    QStringList lines;
    for (const QString &path : _files)
        lines << QFileInfo(path).fileName();
    if (_paused)
        lines << QString() << QStringLiteral("🚀 Send File sends them once linked.");
    return lines.join(u'\n');
}

void SendQueue::_show()
{
    _label->setText(shown_text());
    _label->setToolTip(shown_tooltip());
    _label->setVisible(!_files.empty());
    _clear_button->setVisible(!_files.empty());
}

bool SendQueue::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sees the events of the whole application, so the cheap test of the type comes
    // first.
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    // Other top-level windows, dialogs included, keep their own handling of drops.
    if (!widget || widget->window() != &_window)
        return false;
    // The enter and move events derive from QDropEvent, so one cast serves all three types.
    auto *drop = static_cast<QDropEvent *>(event);
    const QStringList files = dropped_files(drop->mimeData());
    if (files.isEmpty())
        return false;
    // A copy, so that the program the files come from does not take the drop for a move and remove
    // its originals.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    // Enter and move are accepted too, or no drop would follow, but only the drop itself adds
    // files.
    if (type == QEvent::Drop)
        add(files);
    return true;
}
