#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

class QMenu;
class QPoint;
class Quillmoor;

using TransferId = qint64;

// A sent file whose send ended failed or cancelled goes again from its row's context menu: the
// same file to the current peer, which, when it is a copy of this program that kept the part
// received, goes on where it stopped. The new send gets a row of its own, as any send does;
// the failed row stays as it was.
class SentRows : public QObject
{
    Q_OBJECT

public:
    explicit SentRows(Quillmoor &window);

    // The file a send reads, and the version of it the send started with.
    void record(TransferId id, const QString &path, quint64 size, std::optional<qint64> mtime_ns);
    std::optional<QString> path_of(TransferId id) const;

    // Whether the row's file can go again now; the entry's tooltip says why not, or what the
    // send will do.
    struct Offer {
        bool enabled = false;
        QString tooltip;
    };
    Offer send_again_offer(TransferId id) const;

    // The row's menu: "Cancel" while the send can be cancelled, "Send Again" once it failed;
    // none for a complete send or a row that is not a sent file.
    std::unique_ptr<QMenu> menu_for_row(int row);
    // Puts the file first in the send queue, which starts it at once when the link is free.
    void send_again(TransferId id);

private:
    std::optional<TransferId> _sent_at(int row) const;
    std::optional<TransferId> _failed_at(int row) const;
    bool _being_sent(const QString &path) const;

    Quillmoor &_window;
    // Per sent row for the life of the window, so kept small.
    struct Sent {
        QString path;
        quint64 size = 0;
        qint64 mtime_ns = 0; // 0 when the system gave none
    };
    std::map<TransferId, Sent> _sent;
};
