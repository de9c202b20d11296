#include "ui/received_row_menu.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMenu>
#include <QUrl>

#include "app/quillmoor.h"

ReceivedRows::ReceivedRows(Quillmoor &window)
    : opener([](const QUrl &url) { return QDesktopServices::openUrl(url); })
    , _window(window)
{
    TransferTableView *table = window.table();
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { _double_clicked(row); });
}

void ReceivedRows::record(TransferId id, const QString &path, const QString &announced)
{
    _received[id] = {path, announced};
}

std::optional<QString> ReceivedRows::path_of(TransferId id) const
{
    const auto found = _received.find(id);
    if (found == _received.end())
        return std::nullopt;
    return found->second.path;
}

QString ReceivedRows::saved_as_text(TransferId id) const
{
    const auto found = _received.find(id);
    if (found == _received.end())
        return {};
    const QString on_disk = QFileInfo(found->second.path).fileName();
    if (on_disk == found->second.announced)
        return {};
    return QStringLiteral("Saved as %1").arg(on_disk);
}

std::optional<TransferId> ReceivedRows::_id_at(int row) const
{
    return _window.id_at(row);
}

std::optional<TransferId> ReceivedRows::_received_at(int row) const
{
    const std::optional<TransferId> id = _id_at(row);
    return id && _received.count(*id) ? id : std::nullopt;
}

bool ReceivedRows::_complete(TransferId id) const
{
    // Only a completed transfer fills the bar; an incomplete file is no use to its program.
    const std::optional<int> row = _window.row_of(id);
    return row && _window.table()->progress(*row) == 100;
}

std::unique_ptr<QMenu> ReceivedRows::menu_for_row(int row)
{
    const std::optional<TransferId> id = _id_at(row);
    const QTableWidgetItem *direction =
        _window.table()->item(row, TransferTableView::DIRECTION_COLUMN);
    if (!id || !direction || direction->text() != QStringLiteral("📥 Receive"))
        return nullptr;
    // Offers and resume checks have no file yet, but can be cancelled all the same.
    const bool received = _received.count(*id);
    const bool cancellable = _window.table()->cancel_enabled(row);
    if (!received && !cancellable)
        return nullptr;
    auto menu = std::make_unique<QMenu>(_window.table());
    if (received) {
        QAction *open =
            menu->addAction(QStringLiteral("Open"), this, [this, id] { open_file(*id); });
        open->setEnabled(_complete(*id));
        menu->addAction(QStringLiteral("Open Containing Folder"), this,
                        [this, id] { open_folder(*id); });
    }
    if (cancellable)
        menu->addAction(QStringLiteral("Cancel"), this, [this, id] {
            // Where the row is now: rows above it may have gone while the menu was open.
            if (const std::optional<int> at = _window.row_of(*id))
                _window.table()->press_cancel(*at);
        });
    return menu;
}

void ReceivedRows::open_file(TransferId id)
{
    if (const auto path = path_of(id))
        opener(QUrl::fromLocalFile(*path));
}

void ReceivedRows::open_folder(TransferId id)
{
    if (const auto path = path_of(id))
        opener(QUrl::fromLocalFile(QFileInfo(*path).absolutePath()));
}

void ReceivedRows::_double_clicked(int row)
{
    if (const std::optional<TransferId> id = _received_at(row); id && _complete(*id))
        open_file(*id);
}
