/*
 * Keeps the transfer table's rows in step with the transfers. transfer_rows maps a transfer's id
 * to its row index, and the methods that act on an existing transfer look the row up there and do
 * nothing when the id is unknown. A row is appended when a transfer starts, updated as progress is
 * reported, and closed by completion or cancellation, which also switches off its Cancel button;
 * that switched-off button marks a row as finished and lets it be hidden. hidden_rows counts the
 * hidden rows for the label, so hiding, showing and removing rows must keep it right.
 */
#include "app/quillmoor.h"

#include <QAction>
#include <QLabel>
#include <QTableWidgetItem>

#include "app/constants.h"
#include "app/format.h"
#include "ui/received_row_menu.h"
#include "ui/notifier.h"
#include "ui/status_rate.h"

using enum TransferTableView::Column;

void Quillmoor::add_transfer_to_table(TransferId transfer_id, const QString &direction,
                                      const QString &filename, quint64 filesize)
{
    // The count before the insertion is the index of the new last row, so the rows already in the
    // map keep theirs.
    const int row = transfer_table->rowCount();
    transfer_table->insertRow(row);
    transfer_rows[transfer_id] = row;

    transfer_table->setItem(row, 0, new QTableWidgetItem(direction));
    transfer_table->setItem(row, 1, new QTableWidgetItem(filename));
    transfer_table->setItem(row, 2, new QTableWidgetItem(format_file_size(filesize)));

    transfer_table->setItem(row, PROGRESS_COLUMN, TransferTableView::new_progress_item());
    const bool sending = direction == QStringLiteral("📤 Send");
    transfer_table->setItem(
        row, STATUS_COLUMN,
        TransferTableView::new_status_item(sending ? QStringLiteral("Waiting for ACK...")
                                                   : QStringLiteral("Starting...")));

    // The Cancel button, painted by the table and clicked through cancel_clicked().
    transfer_table->setItem(row, ACTIONS_COLUMN, TransferTableView::new_actions_item());
    transfer_table->show_row(row);
    transfer_rates->started(transfer_id, filename, filesize);
}

void Quillmoor::update_transfer_progress(TransferId transfer_id, quint64 bytes_done,
                                         quint64 bytes_total, const std::optional<QString> &status)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    const int row = found->second;
    transfer_rates->record(transfer_id, bytes_done);
    // Only a completion shows 100, however many bytes are reported.
    const int percent = int(std::min<qint64>(whole_percent(bytes_done, bytes_total), 99));
    transfer_table->set_progress(row, percent, status && !status->isEmpty() ? &*status : nullptr);
}

void Quillmoor::complete_transfer(TransferId transfer_id, bool success, const QString &message)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    const int row = found->second;
    if (!notifier->take_declined(transfer_id))
        notifier->transfer_ended(*transfer_table, row, success, message, _session->peer_nickname());
    transfer_rates->finished(transfer_id, success);

    if (success) {
        transfer_table->set_final(row, 100, QStringLiteral("✅ Complete"));
    } else {
        const QString status =
            message.isEmpty() ? QStringLiteral("❌ Failed") : QStringLiteral("❌ Failed: ") + message;
        transfer_table->set_final(row, std::nullopt, status);
    }
    // Must come before hide_if_finished(), which leaves a row alone while its Cancel button is
    // enabled.
    transfer_table->set_cancel_enabled(row, false);
    hide_if_finished(row);
}

void Quillmoor::show_cancelled(TransferId transfer_id)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    transfer_rates->finished(transfer_id, false);
    transfer_table->set_final(found->second, std::nullopt, QStringLiteral("❌ Cancelled"));
    transfer_table->set_cancel_enabled(found->second, false);
    hide_if_finished(found->second);
}

// A row has ended when its Cancel button no longer works.
void Quillmoor::hide_if_finished(int row)
{
    // A row already hidden is skipped so that it is not counted twice.
    if (!hide_finished_action->isChecked() || transfer_table->isRowHidden(row)
        || transfer_table->cancel_enabled(row))
        return;
    transfer_table->setRowHidden(row, true);
    ++hidden_rows;
    show_hidden_count();
}

void Quillmoor::set_hide_finished_rows(bool hide)
{
    settings.setValue(HIDE_FINISHED_ROWS_KEY, hide);
    if (hide_finished_action->isChecked() != hide) {
        hide_finished_action->setChecked(hide); // comes back here through toggled
        return;
    }
    // Counts afresh: every row is shown first, because hide_if_finished() passes over hidden ones,
    // and then hidden again if finished. With five rows of which two still run, the count ends at
    // 3; with hiding off, it stays 0.
    hidden_rows = 0;
    for (int row = 0; row < transfer_table->rowCount(); ++row) {
        transfer_table->setRowHidden(row, false);
        hide_if_finished(row);
    }
    // Called here as well, because the loop does not refresh the label when it hides no row.
    show_hidden_count();
}

void Quillmoor::show_hidden_count()
{
    hidden_rows_label->setText(hidden_rows == 1
                                   ? QStringLiteral("1 finished row hidden")
                                   : QStringLiteral("%1 finished rows hidden").arg(hidden_rows));
    hidden_rows_label->setVisible(hidden_rows > 0);
}

void Quillmoor::remove_row(TransferId transfer_id)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    // Copied out because erase() invalidates the iterator.
    const int row = found->second;
    transfer_rows.erase(found);
    // The rows below the removed one move up by one: when row 2 goes, an id at row 5 must point to
    // 4.
    for (auto &[id, at] : transfer_rows)
        if (at > row)
            --at;
    transfer_rates->forget(transfer_id);
    received_rows->forget(transfer_id);
    // Asked before the table drops the row, after which the same index would mean the next row.
    if (transfer_table->isRowHidden(row)) {
        --hidden_rows;
        show_hidden_count();
    }
    transfer_table->remove_row(row);
}

void Quillmoor::set_row_tooltip(TransferId transfer_id, const QString &tip)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    for (int column : {int(NAME_COLUMN), int(STATUS_COLUMN)})
        if (QTableWidgetItem *item = transfer_table->item(found->second, column))
            item->setToolTip(tip);
}

// The index holds only until a row above it is removed.
std::optional<int> Quillmoor::row_of(TransferId transfer_id) const
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return std::nullopt;
    return found->second;
}

std::optional<TransferId> Quillmoor::id_at(int row) const
{
    // The map is keyed by id, so the reverse lookup goes through the entries until one matches.
    for (const auto &[transfer_id, transfer_row] : transfer_rows)
        if (transfer_row == row)
            return transfer_id;
    return std::nullopt;
}
