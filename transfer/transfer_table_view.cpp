/*
 * Progress values wait inside the table's own items between two ticks of a timer. set_progress()
 * parks them in a LiveItem, whose data() answers with the parked value, and _repaint_dirty() later
 * hands them to the base item, whose change notice makes the view repaint the cell. set_final()
 * flushes whatever is parked and then writes straight through. Cells have to come from
 * new_progress_item() and new_status_item() to take part, since plain items are passed over when
 * values are parked.
 */
#include "transfer/transfer_table_view.h"

#include <utility>

#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>

namespace {

// One sheet on the viewport styles the Cancel button of every row: a sheet of its own per
// button cost each row a parsed copy and a style object of its own.
const QString CANCEL_BUTTON_STYLE = QStringLiteral(
    "QPushButton { background-color: #d32f2f; color: white; border: none; font-size: 11pt; "
    "font-weight: normal; }"
    "QPushButton:hover { background-color: #f44336; }"
    "QPushButton:disabled { background-color: #888888; }");

} // namespace

LiveItem::LiveItem(int role)
    : QTableWidgetItem(TYPE)
    , _role(role)
{}

bool LiveItem::_is_live_role(int role) const
{
    // The item keeps its text under the display role; the edit role reads the same value.
    return role == _role || (_role == Qt::DisplayRole && role == Qt::EditRole);
}

QVariant LiveItem::data(int role) const
{
    return _held && _is_live_role(role) ? *_held : QTableWidgetItem::data(role);
}

void LiveItem::setData(int role, const QVariant &value)
{
    // A direct write outdates the held value. Without the reset, data() would go on returning the
    // old one and the next publish() would write it over the new one.
    if (_is_live_role(role))
        _held.reset();
    QTableWidgetItem::setData(role, value);
}

bool LiveItem::hold(const QVariant &value)
{
    // True only if nothing was held before, which tells set_progress() whether the row must be
    // queued.
    const bool first = !_held;
    _held = value;
    return first;
}

void LiveItem::publish()
{
    // _held is emptied before the base class notifies the view, so whoever reads data() during
    // that notice gets the stored value.
    if (std::optional<QVariant> value = std::exchange(_held, std::nullopt))
        QTableWidgetItem::setData(_role, *value);
}

TransferTableView::TransferTableView(QWidget *parent)
    : QTableWidget(parent)
{
    _repaint_timer.setSingleShot(true);
    _repaint_timer.setInterval(REPAINT_INTERVAL);
    connect(&_repaint_timer, &QTimer::timeout, this, &TransferTableView::_repaint_dirty);
    // The style sheet makes a scroll area's viewport transparent, and then every cell repaint
    // also repaints each widget beneath it; viewportEvent() fills the background instead.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setStyleSheet(CANCEL_BUTTON_STYLE);
    setItemDelegateForColumn(PROGRESS_COLUMN, new ProgressBarDelegate(this));
}

QTableWidgetItem *TransferTableView::new_progress_item()
{
    auto *item = new LiveItem(PROGRESS_ROLE);
    item->setData(PROGRESS_ROLE, 0);
    return item;
}

QTableWidgetItem *TransferTableView::new_status_item(const QString &status)
{
    auto *item = new LiveItem(Qt::DisplayRole);
    item->setText(status);
    return item;
}

LiveItem *TransferTableView::_live_item(int row, int column) const
{
    QTableWidgetItem *cell = item(row, column);
    // The type check is what makes the cast valid; an empty cell or a plain item gives null.
    return cell && cell->type() == LiveItem::TYPE ? static_cast<LiveItem *>(cell) : nullptr;
}

void TransferTableView::set_progress(int row, int percent, const QString *status)
{
    bool held = false;
    if (LiveItem *bar = _live_item(row, PROGRESS_COLUMN))
        held = bar->hold(percent) || held;
    if (status)
        if (LiveItem *text = _live_item(row, STATUS_COLUMN))
            held = text->hold(*status) || held;
    // For chunks at 0, 10 and 20 ms, the first queues the row and starts the timer, the others
    // only replace held values, and the tick at about 66 ms shows the last.
    if (!held)
        return;
    _dirty.insert(row);
    // A running timer is left alone: restarting it would put the repaint off for as long as chunks
    // come faster than the interval.
    if (!_repaint_timer.isActive())
        _repaint_timer.start();
}

void TransferTableView::set_final(int row, std::optional<int> percent, const QString &status)
{
    // Flushing first also brings the bar up to its last held value when no percent is given.
    _repaint_dirty();
    if (percent)
        if (QTableWidgetItem *bar = item(row, PROGRESS_COLUMN))
            bar->setData(PROGRESS_ROLE, *percent);
    if (QTableWidgetItem *text = item(row, STATUS_COLUMN))
        text->setText(status);
}

int TransferTableView::progress(int row) const
{
    const QTableWidgetItem *bar = item(row, PROGRESS_COLUMN);
    return bar ? bar->data(PROGRESS_ROLE).toInt() : 0;
}

void TransferTableView::_repaint_dirty()
{
    _repaint_timer.stop();
    // The set is emptied before the loop, so a row queued by a slot during publish() lands in a
    // fresh set and starts the timer again.
    for (const int row : std::exchange(_dirty, {}))
        for (const int column : {PROGRESS_COLUMN, STATUS_COLUMN})
            if (LiveItem *cell = _live_item(row, column))
                cell->publish();
}

bool TransferTableView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        // The painter must end with this block, before the base class opens its own on the same
        // viewport.
        QPainter painter(viewport());
        painter.fillRect(static_cast<QPaintEvent *>(event)->rect(),
                         palette().brush(QPalette::Base));
    }
    return QTableWidget::viewportEvent(event);
}

ProgressBarDelegate::ProgressBarDelegate(QWidget *view)
    : QStyledItemDelegate(view)
    , _stamp(new QProgressBar(view))
{
    _stamp->setRange(0, 100);
    _stamp->setFormat(QStringLiteral("%p%"));
    _stamp->hide();
}

void ProgressBarDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    // The value has to lie within 0 to 100: QProgressBar ignores others, and the shared bar would
    // then show what the previously painted cell left in it.
    _stamp->setValue(index.data(TransferTableView::PROGRESS_ROLE).toInt());
    _stamp->resize(option.rect.size());
    _stamp->render(painter, option.rect.topLeft(), {}, QWidget::DrawChildren);
}
