#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>

class QProgressBar;

// The transfer table. Rows change once per chunk, a hundred times a second and more; the screen
// needs far fewer paints. Values set through set_progress() are in the items at once (so that
// whatever reads the table sees every chunk), but their cells are repainted by a timer at
// REPAINT_INTERVAL; every other change, the last values of a transfer among them, paints at once.
// The viewport paints its own background, so that a repainted cell does not repaint the
// widgets beneath it (the group box, the tab page) as a transparent one would.
class TransferTableView : public QTableWidget
{
    Q_OBJECT

public:
    enum Column { PROGRESS_COLUMN = 3, STATUS_COLUMN = 4, ACTIONS_COLUMN = 5 };
    static constexpr std::chrono::milliseconds REPAINT_INTERVAL{66};
    // The progress cell's value, 0 to 100, shown as a progress bar.
    static constexpr int PROGRESS_ROLE = Qt::UserRole;

    explicit TransferTableView(QWidget *parent = nullptr);

    // A chunk's values: the bar and, if given, the status text. Painted by the next tick.
    void set_progress(int row, int percent, const QString *status);
    // Values that must show at once: painted with the next paint, and any pending tick's too.
    void set_final(int row, std::optional<int> percent, const QString &status);
    int progress(int row) const;
    bool repaint_pending() const { return _repaint_timer.isActive(); }

protected:
    void dataChanged(const QModelIndex &top_left, const QModelIndex &bottom_right,
                     const QList<int> &roles) override;
    bool viewportEvent(QEvent *event) override;

private:
    void _repaint_dirty();

    QTimer _repaint_timer;
    bool _deferring = false;
    std::set<std::pair<int, int>> _dirty; // (row, column) cells set but not yet repainted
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
