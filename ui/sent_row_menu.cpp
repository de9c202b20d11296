/*
 * Offers a failed or cancelled send again from its table row. The record kept under each transfer
 * id (path, size, modification time) is also what marks a row as a sent one, so other rows get no
 * menu here. menu_for_row builds either a Cancel entry or a Send Again entry, the second enabled
 * or not by send_again_offer. Choosing it runs send_again, which asks for that verdict once more
 * and then hands the path to the send queue; no bytes are sent from here.
 */
#include "ui/sent_row_menu.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

#include "app/quillmoor.h"
#include "net/diagnostics.h"
#include "net/file_state.h"
#include "net/socket_error.h"
#include "ui/send_queue.h"

using enum TransferTableView::Column;

SentRows::SentRows(Quillmoor &window)
    : _window(window)
{
    TransferTableView *table = window.table();
    // Shared with the received rows' menu: each answers only for its own rows.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
}

void SentRows::record(TransferId id, const QString &path, quint64 size,
                      std::optional<qint64> mtime_ns)
{
    // A missing time is stored as 0, which send_again_offer reads as unknown and leaves out of its
    // comparison.
    _sent[id] = {path, size, mtime_ns.value_or(0)};
}

std::optional<QString> SentRows::path_of(TransferId id) const
{
    const auto found = _sent.find(id);
    if (found == _sent.end())
        return std::nullopt;
    return found->second.path;
}

// Searches by path and not by id, since the same file may be going out under another row: a failed
// row and its repeat share one path.
bool SentRows::_being_sent(const QString &path) const
{
    return std::any_of(_sent.begin(), _sent.end(), [&](const auto &sent) {
        return sent.second.path == path && _window.session().is_sending(sent.first);
    });
}

// The checks run in order (link, queue, running sends, then the disk) and the first that fails
// gives the reason. An id with no record gets the default Offer: disabled, with an empty tooltip.
SentRows::Offer SentRows::send_again_offer(TransferId id) const
{
    const auto found = _sent.find(id);
    if (found == _sent.end())
        return {};
    const Sent &sent = found->second;
    const QString name = QFileInfo(sent.path).fileName();
    if (!_window.session().linked())
        return {false,
                QStringLiteral("Not connected: connect to the peer to send %1 again.").arg(name)};
    const std::deque<QString> &queued = _window.files_to_send().files();
    if (std::find(queued.begin(), queued.end(), sent.path) != queued.end())
        return {false, QStringLiteral("%1 is already in the send queue.").arg(name)};
    if (_being_sent(sent.path))
        return {false, QStringLiteral("%1 is being sent.").arg(name)};

    quint64 size = 0;
    try {
        size = file_size_of(sent.path);
    } catch (const Failure &error) {
        return {false, QStringLiteral("Cannot send it again: %1: %2")
                           .arg(QDir::toNativeSeparators(sent.path), error.description())};
    }
    const std::optional<qint64> mtime = modification_time_ns(sent.path);
    // A different size settles it alone; times count only when both are known. Recorded as 1000
    // bytes with time 0 and still 1000 bytes, the file passes as unchanged; at 1200 bytes it has
    // changed.
    const bool changed =
        size != sent.size || (sent.mtime_ns != 0 && mtime && *mtime != sent.mtime_ns);
    const bool resumes = _window.session().peer_takes_resume();
    QString tooltip;
    if (changed)
        tooltip = QStringLiteral("%1 has changed since it was sent: it goes again whole, from the "
                                 "start.")
                      .arg(name);
    else if (resumes)
        tooltip = QStringLiteral("Sends %1 to %2 again. If %2 kept the part received, it goes on "
                                 "where it stopped.")
                      .arg(name, _window.session().peer_nickname());
    else
        tooltip = QStringLiteral("Sends %1 to %2 again, from the start.")
                      .arg(name, _window.session().peer_nickname());
    if (_window.sending_on_current_link())
        tooltip += QStringLiteral("\nIt goes next, once the file being sent is done.");
    return {true, tooltip};
}

std::optional<TransferId> SentRows::_sent_at(int row) const
{
    const std::optional<TransferId> id = _window.id_at(row);
    return id && _sent.count(*id) ? id : std::nullopt;
}

std::optional<TransferId> SentRows::_failed_at(int row) const
{
    const std::optional<TransferId> id = _window.id_at(row);
    // A cancelled row shows its end before its worker has stopped; it goes again after.
    if (!id || !_sent.count(*id) || _window.session().is_sending(*id))
        return std::nullopt;
    // The outcome is read back from the cell's text, so the leading ❌ must stay in step with
    // whatever writes the status. A cell without an item counts as not failed.
    const QTableWidgetItem *status = _window.table()->item(row, STATUS_COLUMN);
    return status && status->text().startsWith(QStringLiteral("❌")) ? id : std::nullopt;
}

std::unique_ptr<QMenu> SentRows::menu_for_row(int row)
{
    // Cancel is tried first. A send still running whose cancel is disabled falls through to
    // _failed_at, which refuses running sends, so that row gets no menu.
    if (const std::optional<TransferId> sent = _sent_at(row);
        sent && _window.table()->cancel_enabled(row)) {
        auto menu = std::make_unique<QMenu>(_window.table());
        // The id is captured by value because the menu outlives this call.
        menu->addAction(QStringLiteral("Cancel"), this, [this, id = *sent] {
            // Where the row is now: rows above it may have gone while the menu was open.
            if (const std::optional<int> at = _window.row_of(id))
                _window.table()->press_cancel(*at);
        });
        return menu;
    }
    const std::optional<TransferId> id = _failed_at(row);
    if (!id)
        return nullptr;
    auto menu = std::make_unique<QMenu>(_window.table());
    // QMenu hides its actions' tooltips by default, and here the tooltip carries the reason for a
    // greyed entry.
    menu->setToolTipsVisible(true);
    const Offer offer = send_again_offer(*id);
    QAction *again =
        menu->addAction(QStringLiteral("Send Again"), this, [this, id] { send_again(*id); });
    again->setEnabled(offer.enabled);
    again->setToolTip(offer.tooltip);
    return menu;
}

void SentRows::send_again(TransferId id)
{
    const std::optional<QString> path = path_of(id);
    if (!path)
        return;
    // Asked again: the link or the file may have changed while the menu was open.
    const Offer offer = send_again_offer(id);
    if (!offer.enabled) {
        print_line(QStringLiteral("Not sent again: %1").arg(escape_controls(offer.tooltip)));
        QMessageBox::warning(&_window, QStringLiteral("File not sent"), offer.tooltip);
        return;
    }
    print_line(QStringLiteral("Sending again the file of transfer %1: %2")
                   .arg(QString::number(id), escape_controls(*path)));
    _window.files_to_send().put_first(*path);
}
