#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>

class TransferTableView;

// What assistive technology sees of the transfer table. Qt's own table interface exposes every
// cell as a plain cell, and the painted Cancel buttons with it; this one is the same table,
// cells and headers at the same child indexes (the view's focus and selection events name
// children by them), except that the actions cell is a push button named "Cancel" that presses.
class TransferTableAccessible : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit TransferTableAccessible(TransferTableView *view);
    ~TransferTableAccessible() override;

    // Makes the view's interface this one, also when one was made before the view was whole.
    static void install(TransferTableView *view);

    TransferTableView *view() const;

    // QAccessibleInterface
    QAccessibleInterface *child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    QAccessibleInterface *focusChild() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTableInterface
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int column) const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface *> selectedCells() const override;
    QString columnDescription(int column) const override;
    int columnCount() const override;
    int rowCount() const override;
    QString rowDescription(int row) const override;
    int selectedColumnCount() const override { return int(selectedColumns().size()); }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    QList<int> selectedColumns() const override;
    QList<int> selectedRows() const override;
    bool isColumnSelected(int column) const override;
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int column) override;
    bool unselectRow(int row) override;
    bool unselectColumn(int column) override;
    void modelChange(QAccessibleTableModelChangeEvent *event) override;

private:
    int _index_of(int row, int column) const
    {
        return (row + 1) * (columnCount() + 1) + column + 1;
    }
    bool _select(const QModelIndex &index, bool select, bool rows);
    void _forget_children();

    mutable QHash<int, QAccessible::Id> _children; // by child index
};

// One cell of the transfer table, a header cell or the corner button.
class TransferCellAccessible : public QAccessibleInterface,
                               public QAccessibleTableCellInterface,
                               public QAccessibleActionInterface
{
public:
    enum Kind { CORNER, COLUMN_HEADER, ROW_HEADER, CELL };

    TransferCellAccessible(TransferTableView *view, Kind kind, int row, int column);

    // QAccessibleInterface
    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text type) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTableCellInterface
    bool isSelected() const override;
    QList<QAccessibleInterface *> columnHeaderCells() const override;
    QList<QAccessibleInterface *> rowHeaderCells() const override;
    int columnIndex() const override { return _kind == CELL ? _index.column() : _section; }
    int rowIndex() const override { return _kind == CELL ? _index.row() : _section; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

    // QAccessibleActionInterface
    QStringList actionNames() const override;
    void doAction(const QString &action) override;
    QStringList keyBindingsForAction(const QString &action) const override;

private:
    bool _is_cancel() const;

    QPointer<TransferTableView> _view;
    const Kind _kind;
    QPersistentModelIndex _index; // of a CELL
    int _section = -1;            // of a header
};
