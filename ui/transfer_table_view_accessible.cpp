/*
 * Presents the transfer table to assistive technology as a table of cells and headers, with each
 * painted Cancel button appearing as a push button. A factory registered with QAccessible builds
 * the table interface for a view. The table makes a child interface the first time it is asked
 * for, registers it with QAccessible and remembers its id by flat child index. Lookups by
 * position, focus or selection go through cellAt() to child(), so they share those interfaces
 * until the table's shape changes and they are dropped. Children keep only their place in the
 * table: text, geometry and state are read from the view at each query, and actions go back to
 * press_cancel() or the selection model.
 */
#include "ui/transfer_table_view_accessible.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QPushButton>
#include <QWindow>

#include "ui/transfer_table_view.h"

namespace {

// Null tells Qt that this factory does not handle the object, so that it can try others. The class
// name is what makes the downcast valid.
QAccessibleInterface *transfer_table_factory(const QString &class_name, QObject *object)
{
    if (class_name == QStringLiteral("TransferTableView") && object && object->isWidgetType())
        return new TransferTableAccessible(static_cast<TransferTableView *>(object));
    return nullptr;
}

} // namespace

TransferTableAccessible::TransferTableAccessible(TransferTableView *view)
    : QAccessibleWidget(view, QAccessible::Table)
{}

// The child interfaces are registered with QAccessible and would outlive the table there unless
// deleted by id.
TransferTableAccessible::~TransferTableAccessible()
{
    _forget_children();
}

void TransferTableAccessible::install(TransferTableView *view)
{
    // A static initialiser runs once, so the factory is registered once per process however many
    // views are made.
    static const bool installed = [] {
        QAccessible::installFactory(&transfer_table_factory);
        return true;
    }();
    (void)installed;
    // An active bridge may have asked for the view while its base class was being built, and
    // Qt's table interface was cached for it then; dropped, the next query makes this one.
    QAccessibleInterface *made = QAccessible::queryAccessibleInterface(view);
    if (made && !dynamic_cast<TransferTableAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

TransferTableView *TransferTableAccessible::view() const
{
    return static_cast<TransferTableView *>(widget());
}

// Deletes the interfaces themselves, not just the ids: a cell pointer obtained earlier must not be
// used after this.
void TransferTableAccessible::_forget_children()
{
    for (const QAccessible::Id id : std::as_const(_children))
        QAccessible::deleteAccessibleInterface(id);
    _children.clear();
}

int TransferTableAccessible::rowCount() const
{
    return view()->model()->rowCount();
}

int TransferTableAccessible::columnCount() const
{
    return view()->model()->columnCount();
}

// One extra row and one extra column stand for the headers: 2 rows of 6 columns give 3 * 7 = 21
// children.
int TransferTableAccessible::childCount() const
{
    return (rowCount() + 1) * (columnCount() + 1);
}

// Splits the flat index by columnCount() + 1. With six columns, index 0 is the corner, 3 is the
// header of column 2, 7 is the header of row 0, and 10 is the cell at row 0 (10 / 7 - 1), column 2
// (10 % 7 - 1).
QAccessibleInterface *TransferTableAccessible::child(int index) const
{
    if (index < 0 || index >= childCount())
        return nullptr;
    if (const auto known = _children.constFind(index); known != _children.constEnd())
        return QAccessible::accessibleInterface(*known);
    // Row 0 is the horizontal header and column 0 the vertical one, as in Qt's own table.
    const int row = index / (columnCount() + 1) - 1;
    const int column = index % (columnCount() + 1) - 1;
    using Kind = TransferCellAccessible::Kind;
    const Kind kind = row < 0 && column < 0 ? Kind::CORNER
                      : row < 0             ? Kind::COLUMN_HEADER
                      : column < 0          ? Kind::ROW_HEADER
                                            : Kind::CELL;
    auto *cell = new TransferCellAccessible(view(), kind, row, column);
    // Registering hands the interface to QAccessible's cache; the table keeps just the id, which
    // _forget_children() later uses to delete it.
    _children.insert(index, QAccessible::registerAccessibleInterface(cell));
    return cell;
}

// Finds only children that child() has already made, by a linear search over their ids; anything
// else gives -1. uniqueId() takes a non-const pointer, hence the cast.
int TransferTableAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    const QAccessible::Id id = QAccessible::uniqueId(const_cast<QAccessibleInterface *>(child));
    for (auto known = _children.constBegin(); known != _children.constEnd(); ++known)
        if (known.value() == id)
            return known.key();
    return -1;
}

// The point comes in screen coordinates, while indexAt() expects those of the viewport. Where
// there is no cell the result is null.
QAccessibleInterface *TransferTableAccessible::childAt(int x, int y) const
{
    const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(at);
    return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
}

QAccessibleInterface *TransferTableAccessible::focusChild() const
{
    const QModelIndex current = view()->currentIndex();
    return current.isValid() ? cellAt(current.row(), current.column()) : nullptr;
}

// The cast to the exact base class must come before the conversion to void *, because with several
// bases their addresses within the object differ.
void *TransferTableAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessibleInterface *TransferTableAccessible::cellAt(int row, int column) const
{
    // Row and column are checked separately here, since child() can check only the flat index made
    // from them.
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return nullptr;
    return child(_index_of(row, column));
}

int TransferTableAccessible::selectedCellCount() const
{
    return int(view()->selectionModel()->selectedIndexes().size());
}

QList<QAccessibleInterface *> TransferTableAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    for (const QModelIndex &index : view()->selectionModel()->selectedIndexes())
        if (QAccessibleInterface *cell = cellAt(index.row(), index.column()))
            cells.append(cell);
    return cells;
}

QString TransferTableAccessible::columnDescription(int column) const
{
    return view()->model()->headerData(column, Qt::Horizontal).toString();
}

QString TransferTableAccessible::rowDescription(int row) const
{
    return view()->model()->headerData(row, Qt::Vertical).toString();
}

QList<int> TransferTableAccessible::selectedColumns() const
{
    QList<int> columns;
    // The selection model lists a column here only when all its rows are selected; selectedRows()
    // does the same for rows.
    for (const QModelIndex &index : view()->selectionModel()->selectedColumns())
        columns.append(index.column());
    return columns;
}

QList<int> TransferTableAccessible::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex &index : view()->selectionModel()->selectedRows())
        rows.append(index.row());
    return rows;
}

bool TransferTableAccessible::isColumnSelected(int column) const
{
    return view()->selectionModel()->isColumnSelected(column);
}

bool TransferTableAccessible::isRowSelected(int row) const
{
    return view()->selectionModel()->isRowSelected(row);
}

// Selects or deselects the whole row or column through the one index given. No Clear flag is
// passed, so whatever else is selected stays selected. False means that the index was invalid or
// the view allows no selection.
bool TransferTableAccessible::_select(const QModelIndex &index, bool select, bool rows)
{
    if (!index.isValid() || view()->selectionMode() == QAbstractItemView::NoSelection)
        return false;
    QItemSelectionModel::SelectionFlags flags =
        select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect;
    flags |= rows ? QItemSelectionModel::Rows : QItemSelectionModel::Columns;
    view()->selectionModel()->select(index, flags);
    return true;
}

bool TransferTableAccessible::selectRow(int row)
{
    return _select(view()->model()->index(row, 0), true, true);
}

bool TransferTableAccessible::selectColumn(int column)
{
    // The column is reached through its cell in row 0, so in a table without rows the index is
    // invalid and the call returns false.
    return _select(view()->model()->index(0, column), true, false);
}

bool TransferTableAccessible::unselectRow(int row)
{
    return _select(view()->model()->index(row, 0), false, true);
}

bool TransferTableAccessible::unselectColumn(int column)
{
    return _select(view()->model()->index(0, column), false, false);
}

// The ids are kept by flat index, which goes stale when rows or columns come or go: with six
// columns, removing row 0 moves the first cell of row 1 from index 15 to 8. Values published while
// a transfer runs only change data and leave the interfaces in place.
void TransferTableAccessible::modelChange(QAccessibleTableModelChangeEvent *event)
{
    // A cell reads its text from the model, so only a change of shape moves cells about.
    if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged)
        _forget_children();
}

TransferCellAccessible::TransferCellAccessible(TransferTableView *view, Kind kind, int row,
                                               int column)
    : _view(view)
    , _kind(kind)
{
    // A cell is tracked by its model index, a header by its section number; the corner merely
    // takes the -1 passed as its row.
    if (kind == CELL)
        _index = view->model()->index(row, column);
    else
        _section = kind == COLUMN_HEADER ? column : row;
}

// The other queries call this before they use _view, so the view's own existence is tested first.
// A header stays valid while its section number is within the model's current count.
bool TransferCellAccessible::isValid() const
{
    if (!_view)
        return false;
    switch (_kind) {
    case CELL:
        return _index.isValid();
    case COLUMN_HEADER:
        return _section < _view->model()->columnCount();
    case ROW_HEADER:
        return _section < _view->model()->rowCount();
    case CORNER:
        break;
    }
    return true;
}

QWindow *TransferCellAccessible::window() const
{
    // The native window belongs to the top-level widget, so the handle is taken from there.
    return _view ? _view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *TransferCellAccessible::parent() const
{
    return _view ? QAccessible::queryAccessibleInterface(_view.data()) : nullptr;
}

// An invalid index has column -1, so a cell whose row is gone does not count as a button.
bool TransferCellAccessible::_is_cancel() const
{
    return _kind == CELL && _index.column() == TransferTableView::ACTIONS_COLUMN;
}

QString TransferCellAccessible::text(QAccessible::Text type) const
{
    if (!isValid())
        return {};
    QAbstractItemModel *model = _view->model();
    if (_kind == COLUMN_HEADER || _kind == ROW_HEADER) {
        const auto orientation = _kind == COLUMN_HEADER ? Qt::Horizontal : Qt::Vertical;
        return type == QAccessible::Name ? model->headerData(_section, orientation).toString()
                                         : QString();
    }
    if (_kind == CORNER)
        return {};
    if (_is_cancel()) {
        if (type == QAccessible::Name)
            return _view->cancel_button_stamp().text();
        // The button's name is the same in every row; the text of column 1 tells them apart, as in
        // "Cancels the transfer of a.txt".
        if (type == QAccessible::Description)
            return QStringLiteral("Cancels the transfer of %1")
                .arg(model->index(_index.row(), 1).data().toString());
        return {};
    }
    // The display role goes through LiveItem::data(), so a status still held for the next repaint
    // is already read here.
    return type == QAccessible::Name ? _index.data(Qt::DisplayRole).toString() : QString();
}

QRect TransferCellAccessible::rect() const
{
    if (!isValid())
        return {};
    if (_kind == CELL) {
        // visualRect() is relative to the viewport; adding the viewport's screen origin gives the
        // screen coordinates expected of rect().
        QRect cell = _view->visualRect(_index);
        cell.translate(_view->viewport()->mapToGlobal(QPoint(0, 0)));
        return cell;
    }
    if (_kind == CORNER)
        return {};
    const QHeaderView *header =
        _kind == ROW_HEADER ? _view->verticalHeader() : _view->horizontalHeader();
    // The position follows the header's scrolling. A column at 120 that is 80 wide gives a
    // rectangle from x 120, 80 wide and as high as the header, before the move to screen
    // coordinates.
    const int at = header->sectionViewportPosition(_section);
    const int size = header->sectionSize(_section);
    const QRect section = header->orientation() == Qt::Horizontal
                              ? QRect(at, 0, size, header->height())
                              : QRect(0, at, header->width(), size);
    return section.translated(header->viewport()->mapToGlobal(QPoint(0, 0)));
}

QAccessible::Role TransferCellAccessible::role() const
{
    switch (_kind) {
    case CORNER:
        return QAccessible::Pane;
    case COLUMN_HEADER:
        return QAccessible::ColumnHeader;
    case ROW_HEADER:
        return QAccessible::RowHeader;
    case CELL:
        break;
    }
    return _is_cancel() ? QAccessible::PushButton : QAccessible::Cell;
}

QAccessible::State TransferCellAccessible::state() const
{
    QAccessible::State state;
    if (!isValid()) {
        state.invalid = true;
        return state;
    }
    if (_kind != CELL)
        return state;
    // Both rectangles are in screen coordinates. A viewport 300 high with its top at y 100 covers
    // 100 to 399, so a cell starting at 450 is reported invisible, though it can still be selected
    // and focused.
    const QRect shown(_view->viewport()->mapToGlobal(QPoint(0, 0)), _view->viewport()->size());
    if (!shown.intersects(rect()))
        state.invisible = true;
    state.selectable = _view->selectionMode() != QAbstractItemView::NoSelection;
    state.selected = isSelected();
    state.focusable = true;
    // The current cell counts as focused only while the view itself has the keyboard focus.
    state.focused = _view->hasFocus() && _view->currentIndex() == _index;
    if (_is_cancel())
        state.disabled = !_view->cancel_enabled(_index.row());
    return state;
}

void *TransferCellAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TableCellInterface)
        return static_cast<QAccessibleTableCellInterface *>(this);
    // Headers and the corner offer no actions, so the action methods are reachable only for cells.
    if (type == QAccessible::ActionInterface && _kind == CELL)
        return static_cast<QAccessibleActionInterface *>(this);
    return nullptr;
}

bool TransferCellAccessible::isSelected() const
{
    return _kind == CELL && isValid() && _view->selectionModel()->isSelected(_index);
}

QList<QAccessibleInterface *> TransferCellAccessible::columnHeaderCells() const
{
    return {};
}

QList<QAccessibleInterface *> TransferCellAccessible::rowHeaderCells() const
{
    return {};
}

QStringList TransferCellAccessible::actionNames() const
{
    return {_is_cancel() ? pressAction() : toggleAction()};
}

// An action name that does not fit the kind of cell is ignored. press_cancel() checks for itself
// whether the button is enabled, so pressing a disabled one emits nothing.
void TransferCellAccessible::doAction(const QString &action)
{
    if (!isValid())
        return;
    if (_is_cancel() && action == pressAction()) {
        _view->press_cancel(_index.row());
    } else if (!_is_cancel() && action == toggleAction()
               && _view->selectionMode() != QAbstractItemView::NoSelection) {
        // Without a Rows or Clear flag this toggles the one cell and leaves the rest of the
        // selection alone.
        _view->selectionModel()->select(_index, isSelected() ? QItemSelectionModel::Deselect
                                                             : QItemSelectionModel::Select);
    }
}

// Delete is handled in the view's keyPressEvent(), which presses the buttons of the selected rows,
// or of the current row when none is selected.
QStringList TransferCellAccessible::keyBindingsForAction(const QString &action) const
{
    if (_is_cancel() && action == pressAction())
        return {QKeySequence(Qt::Key_Delete).toString(QKeySequence::NativeText)};
    return {};
}
