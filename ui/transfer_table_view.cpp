#include "ui/transfer_table_view.h"

#include <utility>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QProgressBar>
#include <QStyleOption>
#include <QPushButton>
#include <QStyleOptionButton>

#include "ui/transfer_table_view_accessible.h"

namespace {

// The Cancel button of every row, painted from one stamp.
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
    if (_is_live_role(role))
        _held.reset();
    QTableWidgetItem::setData(role, value);
}

bool LiveItem::hold(const QVariant &value)
{
    const bool first = !_held;
    _held = value;
    return first;
}

void LiveItem::publish()
{
    if (std::optional<QVariant> value = std::exchange(_held, std::nullopt))
        QTableWidgetItem::setData(_role, *value);
}

TransferTableView::TransferTableView(QWidget *parent)
    : QTableWidget(parent)
    , _cancel_stamp(new QPushButton(QStringLiteral("Cancel"), this))
{
    _repaint_timer.setSingleShot(true);
    _repaint_timer.setInterval(REPAINT_INTERVAL);
    connect(&_repaint_timer, &QTimer::timeout, this, &TransferTableView::_repaint_dirty);
    // The style sheet makes a scroll area's viewport transparent, and then every cell repaint
    // also repaints each widget beneath it; viewportEvent() fills the background instead.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setItemDelegateForColumn(PROGRESS_COLUMN, new ProgressBarDelegate(this));
    _cancel_stamp->setStyleSheet(CANCEL_BUTTON_STYLE);
    _cancel_stamp->setMinimumHeight(30);
    _cancel_stamp->hide();
    setItemDelegateForColumn(ACTIONS_COLUMN, new CancelButtonDelegate(this));
    auto *emoji = new EmojiCellDelegate(this);
    setItemDelegateForColumn(DIRECTION_COLUMN, emoji);
    setItemDelegateForColumn(STATUS_COLUMN, emoji);
    viewport()->setMouseTracking(true); // for the button's hover colour
    TransferTableAccessible::install(this);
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

QTableWidgetItem *TransferTableView::new_actions_item()
{
    auto *item = new QTableWidgetItem();
    item->setData(CANCEL_ENABLED_ROLE, true);
    return item;
}

bool TransferTableView::cancel_enabled(int row) const
{
    const QTableWidgetItem *cell = item(row, ACTIONS_COLUMN);
    return cell && cell->data(CANCEL_ENABLED_ROLE).toBool();
}

void TransferTableView::set_cancel_enabled(int row, bool enabled)
{
    if (QTableWidgetItem *cell = item(row, ACTIONS_COLUMN))
        cell->setData(CANCEL_ENABLED_ROLE, enabled);
}

bool TransferTableView::press_cancel(int row)
{
    if (!cancel_enabled(row))
        return false;
    emit cancel_clicked(row);
    return true;
}

int TransferTableView::_cancel_row_at(const QPoint &position) const
{
    const QModelIndex cell = indexAt(position);
    return cell.isValid() && cell.column() == ACTIONS_COLUMN ? cell.row() : -1;
}

void TransferTableView::_update_cancel(int row)
{
    if (row >= 0)
        viewport()->update(visualRect(model()->index(row, ACTIONS_COLUMN)));
}

// A button's behaviour: pressed by the left button, clicked by its release over the same
// button, hover colour while the pointer is over it. Events on the buttons stop here, so that a
// click neither selects the cell nor starts anything else of the view.
bool TransferTableView::_mouse_event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const int row = _cancel_row_at(mouse->position().toPoint());
        if (row < 0)
            return false;
        if (mouse->button() == Qt::LeftButton && cancel_enabled(row)) {
            _pressed_cancel = row;
            _press_inside = true;
            _update_cancel(row);
        }
        return true;
    }
    case QEvent::MouseMove: {
        const int row = _cancel_row_at(static_cast<QMouseEvent *>(event)->position().toPoint());
        if (row != _hovered_cancel) {
            _update_cancel(std::exchange(_hovered_cancel, row));
            _update_cancel(row);
        }
        if (_pressed_cancel < 0)
            return false;
        if (_press_inside != (row == _pressed_cancel)) {
            _press_inside = row == _pressed_cancel;
            _update_cancel(_pressed_cancel);
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (_pressed_cancel < 0 || static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
            return _pressed_cancel >= 0;
        const int row = std::exchange(_pressed_cancel, -1);
        _update_cancel(row);
        if (_press_inside)
            press_cancel(row);
        return true;
    }
    case QEvent::Leave:
        _update_cancel(std::exchange(_hovered_cancel, -1));
        return false;
    default:
        return false;
    }
}

LiveItem *TransferTableView::_live_item(int row, int column) const
{
    QTableWidgetItem *cell = item(row, column);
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
    if (!held)
        return;
    _dirty.insert(row);
    if (!_repaint_timer.isActive())
        _repaint_timer.start();
}

void TransferTableView::set_final(int row, std::optional<int> percent, const QString &status)
{
    _repaint_dirty();
    if (percent)
        if (QTableWidgetItem *bar = item(row, PROGRESS_COLUMN))
            bar->setData(PROGRESS_ROLE, *percent);
    if (QTableWidgetItem *text = item(row, STATUS_COLUMN))
        text->setText(status);
}

void TransferTableView::show_row(int row)
{
    executeDelayedItemsLayout();
    updateGeometries();
    if (QTableWidgetItem *cell = item(row, 1))
        scrollToItem(cell);
}

void TransferTableView::remove_row(int row)
{
    _repaint_dirty();
    for (int *kept : {&_hovered_cancel, &_pressed_cancel})
        if (*kept == row)
            *kept = -1;
        else if (*kept > row)
            --*kept;
    removeRow(row);
}

int TransferTableView::progress(int row) const
{
    const QTableWidgetItem *bar = item(row, PROGRESS_COLUMN);
    return bar ? bar->data(PROGRESS_ROLE).toInt() : 0;
}

void TransferTableView::_repaint_dirty()
{
    _repaint_timer.stop();
    for (const int row : std::exchange(_dirty, {}))
        for (const int column : {PROGRESS_COLUMN, STATUS_COLUMN})
            if (LiveItem *cell = _live_item(row, column))
                cell->publish();
}

void TransferTableView::keyPressEvent(QKeyEvent *event)
{
    // Shift+F10 opens the current row's context menu, as the Menu key does: Qt maps only that
    // key (on X11, in the platform plugin), to an event at the current cell.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        const QPoint at = visualRect(currentIndex()).center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(this, &menu);
        return;
    }
    // Delete cancels the selected rows, or the current one when none is selected, as their
    // buttons would; a row that has ended stays as it is.
    if ((event->key() == Qt::Key_Delete) && event->modifiers() == Qt::NoModifier) {
        std::set<int> rows;
        for (const QModelIndex &selected : selectionModel()->selectedIndexes())
            rows.insert(selected.row());
        if (rows.empty() && currentIndex().isValid())
            rows.insert(currentIndex().row());
        for (const int row : rows)
            press_cancel(row);
        return;
    }
    QTableWidget::keyPressEvent(event);
}

bool TransferTableView::viewportEvent(QEvent *event)
{
    if (_mouse_event(event))
        return true;
    if (event->type() == QEvent::Paint) {
        QPainter painter(viewport());
        painter.fillRect(static_cast<QPaintEvent *>(event)->rect(),
                         palette().brush(QPalette::Base));
    }
    return QTableWidget::viewportEvent(event);
}

bool EmojiCellDelegate::has_emoji(const QString &text)
{
    // Pictographs lie outside the BMP or among the symbols from U+2300 on (✅ U+2705, ❌ U+274C).
    for (const char32_t code : text.toUcs4())
        if (code >= 0x2300 && !(code >= 0x3000 && code < 0x1F000))
            return true;
    return false;
}

void EmojiCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    if ((cell.state & QStyle::State_HasFocus) || cell.rect.isEmpty() || !has_emoji(cell.text)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget *widget = cell.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const qreal ratio = painter->device()->devicePixelRatioF();
    // Everything the style paints the cell from, so that a changed theme, size or state never
    // shows an old image.
    const QString key = QStringLiteral("quillmoor-cell %1 %2x%3 %4 %5 %6 %7 %8 %9")
                            .arg(cell.text)
                            .arg(cell.rect.width())
                            .arg(cell.rect.height())
                            .arg(ratio)
                            .arg(cell.font.key())
                            .arg(int(cell.state))
                            .arg(cell.palette.cacheKey())
                            .arg(int(cell.displayAlignment))
                            .arg(quintptr(style));
    QPixmap image;
    if (!QPixmapCache::find(key, &image)) {
        image = QPixmap((QSizeF(cell.rect.size()) * ratio).toSize());
        image.setDevicePixelRatio(ratio);
        QPainter on_image(&image);
        // What the viewport paints beneath each cell; an opaque image also keeps the sub-pixel
        // antialiasing of the text where the desktop uses it.
        on_image.fillRect(QRect(QPoint(0, 0), cell.rect.size()),
                          cell.palette.brush(QPalette::Base));
        QStyleOptionViewItem at_origin = cell;
        at_origin.rect.moveTo(0, 0);
        style->drawControl(QStyle::CE_ItemViewItem, &at_origin, &on_image, widget);
        on_image.end();
        QPixmapCache::insert(key, image);
    }
    painter->drawPixmap(cell.rect.topLeft(), image);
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
    // Drawn by the style with the hidden bar as its widget, so that the theme's sheet applies;
    // rendering the hidden widget itself painted nothing on a real X display.
    QStyleOptionProgressBar bar;
    bar.initFrom(_stamp);
    bar.rect = option.rect;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = index.data(TransferTableView::PROGRESS_ROLE).toInt();
    bar.text = QStringLiteral("%1%").arg(bar.progress);
    bar.textVisible = true;
    bar.textAlignment = _stamp->alignment();
    bar.state |= QStyle::State_Horizontal;
    painter->save();
    painter->setFont(_stamp->font());
    _stamp->style()->drawControl(QStyle::CE_ProgressBar, &bar, painter, _stamp);
    painter->restore();
}

CancelButtonDelegate::CancelButtonDelegate(TransferTableView *view)
    : QStyledItemDelegate(view)
    , _view(view)
{}

void CancelButtonDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const
{
    const QPushButton &stamp = _view->cancel_button_stamp();
    const int row = index.row();
    QStyleOptionButton button;
    button.initFrom(&stamp);
    button.rect = option.rect;
    button.text = stamp.text();
    const bool enabled = index.data(TransferTableView::CANCEL_ENABLED_ROLE).toBool();
    const bool down = enabled && _view->cancel_held_down(row);
    button.state = QStyle::State_None;
    if (enabled)
        button.state |= QStyle::State_Enabled;
    if (enabled && _view->cancel_hovered(row))
        button.state |= QStyle::State_MouseOver;
    button.state |= down ? QStyle::State_Sunken : QStyle::State_Raised;
    painter->save();
    painter->setFont(stamp.font());
    stamp.style()->drawControl(QStyle::CE_PushButton, &button, painter, &stamp);
    painter->restore();
}
