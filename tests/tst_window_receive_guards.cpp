// How the table keeps its rows in step while the session drops idle ones. What the session
// keeps and drops is tested in tst_receive_guards, without a window.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/linked_window.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"
#include "support/window_access.h"

namespace {

const QByteArray FILE_ACK_BYTES("\x09\0\0\0\0", 5);

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// FILE_START from `peer` and the window's answer; true if a FILE_ACK came.
bool start(Quillmoor &window, ScriptedPeer &peer, quint64 size, const QByteArray &name)
{
    const TransferId before = inside(window).next_transfer_id;
    if (!peer.send_raw(file_start_bytes(size, name))
        || !wait_until([&] { return inside(window).next_transfer_id > before; }))
        return false;
    const auto ack = peer.read_packet(200);
    return ack && wire_packet(ack->type, ack->payload) == FILE_ACK_BYTES;
}

} // namespace

class tst_WindowReceiveGuards : public QObject
{
    Q_OBJECT

private slots:
    void reconnecting_flood_keeps_the_table_bounded();
};

// A peer that links again after each flood: rows that never got a byte are kept up to a bound,
// the oldest go first, and every row of a real transfer stays, with its file.
void tst_WindowReceiveGuards::reconnecting_flood_keeps_the_table_bounded()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const int links = Session::MAX_IDLE_ROWS / Session::MAX_EMPTY_TRANSFERS + 4;
    QByteArray flood;
    for (int i = 0; i <= Session::MAX_EMPTY_TRANSFERS; ++i)
        flood += file_start_bytes(1 << 20, "flood.bin");
    std::vector<TransferId> real;
    std::unique_ptr<ScriptedPeer> peer;
    for (int link = 0; link < links; ++link) {
        ScriptedPeer &on_link = link == 0 ? w.peer : *peer;
        // Now and then a real file between the floods.
        if (link % 16 == 0) {
            real.push_back(inside(w.window).next_transfer_id);
            QVERIFY(start(*w.window, on_link, 1, "real.bin"));
            QVERIFY(on_link.send_packet(DataPacketType::FILE_CHUNK, "r"));
            QVERIFY(on_link.send_packet(DataPacketType::FILE_END));
            QVERIFY(wait_until([&] { return w.status(real.back()) == u"✅ Complete"; }));
        }
        on_link.send_raw(flood);
        QVERIFY(wait_until([&] { return !inside(w.window).current_peer_socket; }));
        QVERIFY(on_link.wait_closed());
        peer = std::make_unique<ScriptedPeer>();
        w.window->handle_incoming_connection(direct_socket_to(*peer));
        QVERIFY(peer->read_until(DataPacketType::NICKNAME));
        QVERIFY(peer->read_packet()); // its HELLO
    }
    // Handled so far: every link's FILE_STARTs up to its limit.
    QCOMPARE(inside(w.window).next_transfer_id,
             TransferId(links * Session::MAX_EMPTY_TRANSFERS + real.size()));
    const int rows = inside(w.window).transfer_table->rowCount();
    qInfo("%d links of %d empty FILE_STARTs: %d rows", links, Session::MAX_EMPTY_TRANSFERS, rows);
    QVERIFY(rows <= Session::MAX_IDLE_ROWS + int(real.size()) + 1);
    QCOMPARE(int(inside(w.window).transfer_rows.size()), rows);
    for (TransferId id : real)
        QCOMPARE(w.status(id), QStringLiteral("✅ Complete"));
    // The newest empty rows are the ones kept, each where the table shows it.
    const TransferId last = inside(w.window).next_transfer_id - 1;
    QCOMPARE(inside(w.window).transfer_table->item(w.row(last), 1)->text(),
             QStringLiteral("flood.bin"));
    QCOMPARE(w.row(last), rows - 1);
    QVERIFY(!inside(w.window).transfer_rows.contains(TransferId(1)));
    QCOMPARE(entries(w.downloads.path()).size(), real.size());

    // The link after it all works as ever, and so does a Cancel on a kept row.
    QVERIFY(start(*w.window, *peer, 3, "after.bin"));
    QVERIFY(peer->send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(peer->send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(last + 1) == u"✅ Complete"; }));
    QCOMPARE(w.row(last + 1), rows);
    QVERIFY(w.cancel_enabled(last - 1));
    w.click_cancel(last - 1);
    QCOMPARE(w.status(last - 1), QStringLiteral("❌ Cancelled"));
}

QUILLMOOR_TEST_MAIN(tst_WindowReceiveGuards)
#include "tst_window_receive_guards.moc"
