#pragma once

#include <chrono>
#include <optional>
#include <set>

#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>

class QProgressBar;
class QPushButton;

// A cell that changes once per chunk. The newest value is kept here, where data() (and so
// whatever reads the table) sees it at once, and reaches the model, which repaints the cell and
// tells assistive technology, only when publish() is called: a model change per chunk costs
// far more than the value itself.
class LiveItem : public QTableWidgetItem
{
public:
    static constexpr int TYPE = QTableWidgetItem::UserType + 1;

    // `role` is the one role that changes per chunk.
    explicit LiveItem(int role);

    QVariant data(int role) const override;
    void setData(int role, const QVariant &value) override;

    // Holds `value` without a signal; false when a value was already waiting.
    bool hold(const QVariant &value);
    // Hands a held value to the model.
    void publish();

private:
    bool _is_live_role(int role) const;

    const int _role;
    std::optional<QVariant> _held;
};

// The transfer table. Rows change once per chunk, a hundred times a second and more; the screen
// needs far fewer paints. Values set through set_progress() are held by their items at once (so
// that whatever reads the table sees every chunk), and a timer hands them to the model, which
// repaints their cells, at REPAINT_INTERVAL; every other change, the last values of a transfer
// among them, paints at once. The viewport paints its own background, so that a repainted cell
// does not repaint the widgets beneath it (the group box, the tab page) as a transparent one
// would.
class TransferTableView : public QTableWidget
{
    Q_OBJECT

public:
    enum Column {
        DIRECTION_COLUMN = 0,
        NAME_COLUMN = 1,
        PROGRESS_COLUMN = 3,
        STATUS_COLUMN = 4,
        ACTIONS_COLUMN = 5
    };
    static constexpr std::chrono::milliseconds REPAINT_INTERVAL{100};
    // The progress cell's value, 0 to 100, shown as a progress bar.
    static constexpr int PROGRESS_ROLE = Qt::UserRole;
    // Whether the Cancel button of the actions cell is enabled.
    static constexpr int CANCEL_ENABLED_ROLE = Qt::UserRole + 1;

    explicit TransferTableView(QWidget *parent = nullptr);

    // The cells of a new row that set_progress() changes.
    static QTableWidgetItem *new_progress_item();
    static QTableWidgetItem *new_status_item(const QString &status);
    static QTableWidgetItem *new_actions_item();

    // A chunk's values: the bar and, if given, the status text. Painted by the next tick.
    void set_progress(int row, int percent, const QString *status);
    // Values that must show at once: painted with the next paint, and any pending tick's too.
    void set_final(int row, std::optional<int> percent, const QString &status);
    int progress(int row) const;
    // Scrolls a row into view at once: a row just inserted is not laid out yet, and the scroll
    // bar's range would not reach it.
    void show_row(int row);
    // Takes a row away, with what the view keeps of it; the rows below move up by one.
    void remove_row(int row);
    bool repaint_pending() const { return _repaint_timer.isActive(); }

    // The Cancel button of each row is painted, not a widget: a widget per row cost about
    // 12 KiB, and rows stay for the life of the window. The view presses and clicks it.
    bool cancel_enabled(int row) const;
    void set_cancel_enabled(int row, bool enabled);
    // What a click on an enabled button does; the Delete key, the row's menu and assistive
    // technology press it too. False, and nothing happens, when the button is disabled.
    bool press_cancel(int row);
    // What the button is painted from, so that it looks exactly like a styled QPushButton.
    const QPushButton &cancel_button_stamp() const { return *_cancel_stamp; }
    // How the row's Cancel button is drawn: pressed with the pointer still on it, or under it.
    bool cancel_held_down(int row) const { return row == _pressed_cancel && _press_inside; }
    bool cancel_hovered(int row) const { return row == _hovered_cancel; }

signals:
    void cancel_clicked(int row);

protected:
    bool viewportEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    LiveItem *_live_item(int row, int column) const;
    void _repaint_dirty();
    int _cancel_row_at(const QPoint &position) const;
    bool _mouse_event(QEvent *event);
    void _update_cancel(int row);

    QTimer _repaint_timer;
    std::set<int> _dirty;       // rows whose items hold values not yet published
    QPushButton *_cancel_stamp; // a child of the view, never shown
    int _hovered_cancel = -1;
    int _pressed_cancel = -1;
    bool _press_inside = false;
};

// Paints the actions cell as the row's Cancel button, in the state the view keeps for it.
class CancelButtonDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit CancelButtonDelegate(TransferTableView *view);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    TransferTableView *_view;
};

// Paints a cell whose text holds a colour emoji ("📥 Receive", "✅ Complete") from a cached
// image of the whole cell, drawn once by the style as it would draw the cell itself: Qt decoded
// the emoji's PNG glyph again at every paint, a quarter of the receiver's CPU with many small
// files. Other cells, and the focused one, are painted as usual.
class EmojiCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // Whether `text` holds a character that a colour emoji font draws.
    static bool has_emoji(const QString &text);
};

// Paints the progress cell with one hidden QProgressBar, so that it looks exactly like a
// themed bar without a widget per row.
class ProgressBarDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit ProgressBarDelegate(QWidget *view);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    QProgressBar *_stamp; // a child of the view, never shown
};
