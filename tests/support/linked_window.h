#pragma once

#include <memory>

#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "app/quillmoor.h"
#include "peer_link.h"
#include "scripted_peer.h"

// A window linked to a scripted peer through its own link set-up, on a loopback socket, with
// a download folder of its own. The peer has read the window's NICKNAME.
struct LinkedWindow {
    LinkedWindow()
        : window(std::make_unique<Quillmoor>())
    {
        window->download_directory = downloads.path();
    }

    bool link()
    {
        sock = direct_socket_to(peer);
        if (!sock)
            return false;
        window->handle_incoming_connection(sock);
        const auto nickname = peer.read_packet();
        return window->listener_thread && nickname && nickname->is(DataPacketType::NICKNAME);
    }

    int row(TransferId id) const { return window->transfer_rows.at(id); }
    QString status(TransferId id) const
    {
        const QTableWidgetItem *item = window->transfer_table->item(row(id), 4);
        return item ? item->text() : QString();
    }
    int bar(TransferId id) const { return window->transfer_table->progress(row(id)); }
    bool cancel_enabled(TransferId id) const
    {
        return window->transfer_table->cancel_enabled(row(id));
    }
    // A press and release of the left button at the middle of the row's Cancel button.
    void click_cancel(TransferId id) const
    {
        TransferTableView *table = window->transfer_table;
        const QRect cell = table->visualRect(table->model()->index(row(id), 5));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    }
    QString chat() const { return window->chat_display->toPlainText(); }

    QTemporaryDir downloads;
    ScriptedPeer peer;
    DirectSocketPtr sock;
    // Last, so that it goes first: its link closes before the peer does.
    std::unique_ptr<Quillmoor> window;
};
