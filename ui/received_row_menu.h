#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

class QMenu;
class QPoint;
class Quillmoor;

using TransferId = qint64;

// A received file at hand from its row: a double-click opens it with the desktop's program for
// it, and the row's context menu opens it or its folder. The row shows the announced name; the
// name on disk, when the program had to pick another, is told in the tooltip.
// Files open through xdg-open, found on PATH; a failure is told in a dialog that offers the
// folder. A folder opens with the file selected through the file manager's FileManager1
// service on the session bus, or else through xdg-open. Nothing waits for either.
class ReceivedRows : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *OPENER = "xdg-open";
    // The longest wait for the file manager's answer before the folder opens without it.
    static constexpr int CALL_TIMEOUT_MS = 5000;

    explicit ReceivedRows(Quillmoor &window);

    void record(TransferId id, const QString &path, const QString &announced);
    void forget(TransferId id) { _received.erase(id); }
    std::optional<QString> path_of(TransferId id) const;
    // "Saved as report_1.pdf" when the name on disk differs from the announced one.
    QString saved_as_text(TransferId id) const;

    // The row's menu, or none for a row that is not a received file. A received row, also one
    // that has no file yet (an offer, a resume check), has "Cancel" while it can be cancelled.
    std::unique_ptr<QMenu> menu_for_row(int row);
    void open_file(TransferId id);
    void open_folder(TransferId id);

private:
    // Runs xdg-open on `path`; `failed` gets xdg-open's exit code, or -1 when it did not run.
    void run_opener(const QString &path, std::function<void(int exit_code)> failed);
    void show_open_failed(TransferId id, const QString &path, int exit_code);
    void _double_clicked(int row);
    std::optional<TransferId> _id_at(int row) const;
    std::optional<TransferId> _received_at(int row) const;
    bool _complete(TransferId id) const;

    Quillmoor &_window;
    struct Received {
        QString path;
        QString announced;
    };
    std::map<TransferId, Received> _received;
};
