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
#include "test_environment.h"
#include "widgets.h"

// A window linked to a scripted peer through its own link set-up, on a loopback socket, with
// a download folder of its own. The peer has read the window's NICKNAME and its HELLO, which
// a base peer drops.
struct LinkedWindow {
    LinkedWindow()
        : window(std::make_unique<Quillmoor>())
    {
        window->choose_download_folder(downloads.path());
        // A base peer, taken for one at once (see BASE_PEER_WAITS).
        window->session().set_link_waits({std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(0), LinkWaits::HANDSHAKE_WAIT});
    }

    bool link()
    {
        sock = direct_socket_to(peer);
        if (!sock)
            return false;
        window->handle_incoming_connection(sock);
        const auto nickname = peer.read_packet();
        const auto hello = peer.read_packet();
        return window->session().linked() && nickname && nickname->is(DataPacketType::NICKNAME)
               && hello && hello->type == quint8(ExtensionPacketType::HELLO);
    }

    // The row of a transfer; one that has none throws, and so fails the test.
    int row(TransferId id) const { return window->row_of(id).value(); }
    TransferTableView *table() const
    {
        return widget<TransferTableView>(*window, "transfer_table");
    }
    QString status(TransferId id) const
    {
        const QTableWidgetItem *item = table()->item(row(id), 4);
        return item ? item->text() : QString();
    }
    int bar(TransferId id) const { return table()->progress(row(id)); }
    bool cancel_enabled(TransferId id) const { return table()->cancel_enabled(row(id)); }
    // A press and release of the left button at the middle of the row's Cancel button.
    void click_cancel(TransferId id) const
    {
        const QRect cell = table()->visualRect(table()->model()->index(row(id), 5));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, cell.center());
    }
    QString chat() const { return widget<QTextEdit>(*window, "chat_display")->toPlainText(); }

    // Proves that the window has handled everything the peer sent so far: packets are handled
    // in order, and a NICKNAME shows at once. The n-th call leaves the chat line
    // "--- Peer: Barrier n ---".
    bool barrier()
    {
        const QString name = QStringLiteral("Barrier %1").arg(++barriers);
        return peer.send_packet(DataPacketType::NICKNAME, name.toUtf8())
               && wait_until([&] { return window->session().peer_nickname() == name; });
    }

    QTemporaryDir downloads;
    ScriptedPeer peer;
    DirectSocketPtr sock;
    int barriers = 0;
    // Last, so that it goes first: its link closes before the peer does.
    std::unique_ptr<Quillmoor> window;
};
