/*
 * Turns byte counts into the speeds shown in row tooltips and the status bar. started opens an
 * entry and wakes the timer; each tick then feeds the latest stored count to the entry's meter,
 * checks whether the link still moves, and refreshes the label and a visible tooltip. An entry is
 * frozen by _end, either from finished or from a tick that finds the transfer no longer in flight,
 * and then yields an average instead of a live rate. The timer stops on a tick that finds nothing
 * running.
 */
#include "ui/status_rate.h"

#include <QHelpEvent>
#include <QLabel>
#include <QStatusBar>
#include <QToolTip>

#include "app/quillmoor.h"
#include "net/direct_socket.h"
#include "transfer/file_transfer_manager.h"
#include "ui/received_row_menu.h"

QString average_text(quint64 bytes_done, quint64 already_there, std::chrono::nanoseconds took)
{
    using namespace std::chrono_literals;
    // Unsigned, so clamped: a resume that ended before its count reached the bytes already there
    // would otherwise wrap to a huge number.
    const quint64 moved = bytes_done > already_there ? bytes_done - already_there : 0;
    // Also keeps a zero time from reaching the division below.
    if (took < 100ms)
        return QStringLiteral("Took under 0.1 s");
    const double seconds = std::chrono::duration<double>(took).count();
    // With 3,000,000 bytes done, 1,000,000 of them already there, in 4 s, the average is 500,000
    // bytes a second over "4.0 s". From 10 s on, fractions are cut off: 12.7 s counts as 12.
    const QString duration =
        took < 10s ? QStringLiteral("%1 s").arg(seconds, 0, 'f', 1)
                   : format_duration(std::chrono::duration_cast<std::chrono::seconds>(took));
    if (moved == 0)
        return QStringLiteral("Took %1").arg(duration);
    return QStringLiteral("Average %1 over %2").arg(format_rate(double(moved) / seconds), duration);
}

TransferRates::TransferRates(Quillmoor &window)
    : _window(window)
    , _label(new QLabel(window.statusBar()))
{
    _label->setObjectName(QStringLiteral("transfer_rate_label"));
    // File names go into this text, and plain format keeps Qt from reading one as markup.
    _label->setTextFormat(Qt::PlainText);
    window.statusBar()->addWidget(_label, 1);
    _timer.setInterval(TICK);
    connect(&_timer, &QTimer::timeout, this, &TransferRates::tick);
    // Tooltips are made when asked for, so that no item changes, and no cell repaints, on a tick.
    window.table()->viewport()->installEventFilter(this);
}

void TransferRates::started(TransferId id, const QString &name, quint64 size)
{
    Transfer &transfer = _transfers[id];
    transfer.name = name;
    transfer.size = size;
    transfer.started = clock();
    // A zero sample gives the meter its starting point.
    transfer.meter.add(transfer.started, 0);
    transfer.link_moved = transfer.started;
    // record ignores ids without an entry, so this zero must be in place before the first chunk's
    // count can be kept.
    _counts[id] = 0;
    if (!_timer.isActive())
        _timer.start();
    // Not a tick: the caller has made the row but not yet the state that tells it is in flight.
    _label->setText(status_text());
}

void TransferRates::resumed(TransferId id, quint64 offset)
{
    if (const auto found = _transfers.find(id); found != _transfers.end()) {
        found->second.already_there = offset;
        found->second.started = clock();
    }
}

void TransferRates::finished(TransferId id, bool success)
{
    const auto found = _transfers.find(id);
    // An entry that a tick has already ended keeps the figures taken then.
    if (found != _transfers.end() && found->second.running)
        _end(id, found->second, success);
    _label->setText(status_text());
}

void TransferRates::forget(TransferId id)
{
    _transfers.erase(id);
    _counts.erase(id);
    _label->setText(status_text());
}

void TransferRates::_end(TransferId id, Transfer &transfer, bool success)
{
    transfer.running = false;
    transfer.success = success;
    // A success counts the full size, whatever the last stored chunk said. The count has to be
    // read before the erase below, since indexing afterwards would create a new zero.
    transfer.moved = success ? transfer.size : _counts[id];
    transfer.took = clock() - transfer.started;
    _counts.erase(id);
    _last_ended = id;
}

bool TransferRates::_in_flight(TransferId id) const
{
    return _window.session().in_flight(id);
}

void TransferRates::tick()
{
    const Clock::time_point now = clock();
    bool any = false;
    for (auto &[id, transfer] : _transfers) {
        if (!transfer.running)
            continue;
        if (!_in_flight(id)) {
            // _end changes _counts and not the map being walked, so the loop may go on.
            _end(id, transfer, false);
            continue;
        }
        // Keeps waiting out of the average: a resume at 1000 bytes that waits 20 s and then moves
        // for 5 s is averaged over about 5 s.
        if (_counts[id] <= transfer.already_there)
            transfer.started = now;
        // Fed even when the count has not changed, so the meter sees the time pass.
        transfer.meter.add(now, _counts[id]);
        _follow_link(id, transfer, now);
        any = true;
    }
    _label->setText(status_text());
    if (!any)
        _timer.stop();
    // A tooltip that is showing follows the figures.
    if (QToolTip::isVisible()) {
        // A made-up help event goes straight to the filter, which looks up the row now under the
        // cursor and renews or hides the text.
        const QPoint at = _window.table()->viewport()->mapFromGlobal(QCursor::pos());
        QHelpEvent help(QEvent::ToolTip, at, QCursor::pos());
        eventFilter(_window.table()->viewport(), &help);
    }
}

void TransferRates::_follow_link(TransferId id, Transfer &transfer, Clock::time_point now) const
{
    // The window's counts move in chunks, a send's only once per percent; the system counts
    // every byte that reached the peer, or came from it.
    const bool sending = _window.session().is_sending(id);
    const DirectSocketPtr link = _window.session().link_of(id);
    // Without a link or its counters a stall cannot be told, so the transfer is treated as moving.
    const std::optional<LinkCounters> counters = link ? link->counters() : std::nullopt;
    // A send with nothing unacknowledged is not held up by the link: it waits for an answer.
    if (!counters || (sending && !counters->unacknowledged)) {
        transfer.link_moved = now;
    } else if (const quint64 moved = sending ? counters->bytes_acked : counters->bytes_received;
               moved != transfer.link_bytes) {
        transfer.link_bytes = moved;
        transfer.link_moved = now;
    }
    // Last moved at 10 s and now at 15 s gives 5 s, which by default is just enough to show as
    // stalled.
    transfer.still = now - transfer.link_moved;
}

QString TransferRates::_running_text(const Transfer &transfer) const
{
    // Asked before the stall check, so a transfer with no rate yet says it is measuring even when
    // the link is still.
    const std::optional<double> rate = transfer.meter.bytes_per_second();
    if (!rate)
        return QStringLiteral("measuring speed…");
    // Neither the last rate nor a time left are true of a link that moves nothing.
    if (transfer.still >= stall_after)
        return QStringLiteral("stalled, nothing moved for %1")
            .arg(format_duration(std::chrono::duration_cast<std::chrono::seconds>(transfer.still)));
    QString text = format_rate(*rate);
    if (const auto left = transfer.meter.time_left(transfer.size))
        text += QStringLiteral(", %1 left").arg(format_duration(*left));
    return text;
}

QString TransferRates::rate_text(TransferId id) const
{
    const auto found = _transfers.find(id);
    if (found == _transfers.end())
        return {};
    const Transfer &transfer = found->second;
    if (transfer.running)
        return _running_text(transfer);
    return average_text(transfer.moved, transfer.already_there, transfer.took);
}

QString TransferRates::tooltip(TransferId id) const
{
    QStringList lines;
    if (const QString rate = rate_text(id); !rate.isEmpty())
        lines << rate;
    if (const QString saved = _window.received_files().saved_as_text(id); !saved.isEmpty())
        lines << saved;
    return lines.join(u'\n');
}

QString TransferRates::status_text() const
{
    QStringList shown;
    // Running transfers come first. Only when there are none does the last ended one show, and
    // only if it succeeded; after a failure the text is empty.
    for (const auto &[id, transfer] : _transfers)
        if (transfer.running)
            shown << transfer.name + QStringLiteral(": ") + _running_text(transfer);
    if (shown.isEmpty() && _last_ended) {
        const Transfer &last = _transfers.at(*_last_ended);
        if (last.success)
            return last.name + QStringLiteral(": done. ") + rate_text(*_last_ended);
    }
    return shown.join(QStringLiteral("   ·   "));
}

std::optional<TransferId> TransferRates::_row_id(int row) const
{
    return _window.id_at(row);
}

bool TransferRates::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ToolTip || watched != _window.table()->viewport())
        return false;
    const auto *help = static_cast<QHelpEvent *>(event);
    // rowAt gives -1 below the last row, which ends as an empty text and hides the tooltip.
    const int row = _window.table()->rowAt(help->pos().y());
    const std::optional<TransferId> id = row >= 0 ? _row_id(row) : std::nullopt;
    const QString text = id ? tooltip(*id) : QString();
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), text, _window.table()->viewport());
    // True consumes the event, so the table does not go on to handle the tooltip itself.
    return true;
}
