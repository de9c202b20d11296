#include "transfer/transfer_table_view.h"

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

void TransferTableView::set_progress(int row, int percent, const QString *status)
{
    _deferring = true;
    if (QTableWidgetItem *bar = item(row, PROGRESS_COLUMN))
        bar->setData(PROGRESS_ROLE, percent);
    if (status)
        if (QTableWidgetItem *text = item(row, STATUS_COLUMN))
            text->setText(*status);
    _deferring = false;
}

void TransferTableView::set_final(int row, std::optional<int> percent, const QString &status)
{
    if (percent)
        if (QTableWidgetItem *bar = item(row, PROGRESS_COLUMN))
            bar->setData(PROGRESS_ROLE, *percent);
    if (QTableWidgetItem *text = item(row, STATUS_COLUMN))
        text->setText(status);
    _repaint_dirty();
}

int TransferTableView::progress(int row) const
{
    const QTableWidgetItem *bar = item(row, PROGRESS_COLUMN);
    return bar ? bar->data(PROGRESS_ROLE).toInt() : 0;
}

void TransferTableView::dataChanged(const QModelIndex &top_left, const QModelIndex &bottom_right,
                                    const QList<int> &roles)
{
    if (_deferring && top_left == bottom_right) {
        _dirty.emplace(top_left.row(), top_left.column());
        if (!_repaint_timer.isActive())
            _repaint_timer.start();
        return;
    }
    QTableWidget::dataChanged(top_left, bottom_right, roles);
}

void TransferTableView::_repaint_dirty()
{
    _repaint_timer.stop();
    // The base class repaints the cell and tells assistive technology of the change.
    for (const auto &[row, column] : std::exchange(_dirty, {})) {
        const QModelIndex cell = model()->index(row, column);
        QTableWidget::dataChanged(cell, cell, {});
    }
}

bool TransferTableView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Paint) {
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
    _stamp->setValue(index.data(TransferTableView::PROGRESS_ROLE).toInt());
    _stamp->resize(option.rect.size());
    _stamp->render(painter, option.rect.topLeft(), {}, QWidget::DrawChildren);
}
