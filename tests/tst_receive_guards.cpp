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
const QByteArray FILE_CANCEL_BYTES("\x08\0\0\0\0", 5);
const QString LOST_FILE = QStringLiteral("❌ Failed: File was moved or deleted during the transfer");

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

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

// A CHAT whose line in the log shows that everything the peer sent before it was handled.
bool barrier(LinkedWindow &w, ScriptedPeer &peer, const QString &text)
{
    return peer.send_packet(DataPacketType::CHAT, text.toUtf8())
           && wait_until([&] { return w.chat().contains(text); });
}

} // namespace

class tst_ReceiveGuards : public QObject
{
    Q_OBJECT

private slots:
    void later_link_cannot_reach_earlier_file_data();
    void later_link_cannot_reach_earlier_file();
    void empty_start_flood_ends_the_link();
    void reconnecting_flood_keeps_the_table_bounded();
    void real_sequences_are_never_counted();
    void run_of_one_name_is_not_searched_again();
    void freed_name_is_used_again_data();
    void freed_name_is_used_again();
    void replaced_empty_file_data();
    void replaced_empty_file();
    void lost_file_is_not_complete_data();
    void lost_file_is_not_complete();
    void peer_text_stays_on_its_line();
};

void tst_ReceiveGuards::later_link_cannot_reach_earlier_file_data()
{
    QTest::addColumn<quint8>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("FILE_CHUNK") << quint8(DataPacketType::FILE_CHUNK) << QByteArray("XYZ");
    QTest::newRow("FILE_END") << quint8(DataPacketType::FILE_END) << QByteArray();
    QTest::newRow("FILE_CANCEL") << quint8(DataPacketType::FILE_CANCEL) << QByteArray();
}

// A file started on one link takes nothing from the next: the packet is dropped with a line,
// while the user's Cancel and a FILE_START of the new link work as before.
void tst_ReceiveGuards::later_link_cannot_reach_earlier_file()
{
    QFETCH(quint8, type);
    QFETCH(QByteArray, payload);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(*w.window, w.peer, 10, "early.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 3; }));
    const QString status = w.status(0);
    w.peer.reset();
    QVERIFY(wait_until([&] { return !inside(w.window).current_peer_socket; }));

    ScriptedPeer stranger;
    w.window->handle_incoming_connection(direct_socket_to(stranger));
    QVERIFY(stranger.read_until(DataPacketType::NICKNAME));
    QVERIFY(stranger.read_packet()); // its HELLO
    StdoutCapture output;
    QVERIFY(stranger.send_packet(type, payload));
    QVERIFY(barrier(w, stranger, QStringLiteral("after the packet")));

    QCOMPARE(w.status(0), status);
    QVERIFY(w.cancel_enabled(0));
    QVERIFY(inside(w.window).receiving_file);
    QCOMPARE(inside(w.window).incoming_bytes_received, quint64(3));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("early.bin"))), QByteArray("abc"));
    QVERIFY(!w.chat().contains(QStringLiteral("Received:")));
    QVERIFY(!w.chat().contains(QStringLiteral("cancelled by peer")));
    QVERIFY(output.lines().filter(QStringLiteral("dropped")).size() == 1);

    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!inside(w.window).receiving_file);
    const auto cancel = stranger.read_packet();
    QVERIFY(cancel && wire_packet(cancel->type, cancel->payload) == FILE_CANCEL_BYTES);

    QVERIFY(start(*w.window, stranger, 3, "later.bin"));
    QVERIFY(stranger.send_packet(DataPacketType::FILE_CHUNK, "new"));
    QVERIFY(stranger.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("later.bin"))), QByteArray("new"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("early.bin"))), QByteArray("abc"));
}

// FILE_STARTs back to back, with no data: the link ends at the limit, what was queued behind
// is dropped, and no empty file is left behind.
void tst_ReceiveGuards::empty_start_flood_ends_the_link()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const int count = 10000;
    QByteArray flood;
    for (int i = 0; i < count; ++i)
        flood += file_start_bytes(1 << 20, "flood.bin");
    QElapsedTimer timer;
    timer.start();
    w.peer.send_raw(flood); // fails once the window has closed the link
    QVERIFY(wait_until([&] { return !inside(w.window).current_peer_socket; }, 30000));
    // Whatever was still queued is handled as the events run out.
    QCoreApplication::processEvents();
    qInfo("%d FILE_STARTs handled in %lld ms", count, qint64(timer.elapsed()));

    QCOMPARE(inside(w.window).transfer_table->rowCount(), Session::MAX_EMPTY_TRANSFERS);
    QCOMPARE(entries(w.downloads.path()), QStringList());
    QVERIFY(w.peer.wait_closed());
    QVERIFY(inside(w.window).status_label->text().startsWith(
        QStringLiteral("Status: ⚠️ Listener error: ")));

    // The window takes the next link as usual.
    ScriptedPeer next;
    w.window->handle_incoming_connection(direct_socket_to(next));
    QVERIFY(next.read_until(DataPacketType::NICKNAME));
    QVERIFY(next.read_packet()); // its HELLO
    QVERIFY(start(*w.window, next, 3, "flood.bin"));
    QVERIFY(next.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(next.send_packet(DataPacketType::FILE_END));
    const TransferId id = Session::MAX_EMPTY_TRANSFERS;
    QVERIFY(wait_until([&] { return w.status(id) == u"✅ Complete"; }));
    QCOMPARE(entries(w.downloads.path()), QStringList{QStringLiteral("flood.bin")});
}

// A peer that links again after each flood: rows that never got a byte are kept up to a bound,
// the oldest go first, and every row of a real transfer stays, with its file.
void tst_ReceiveGuards::reconnecting_flood_keeps_the_table_bounded()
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

// Files of any size, empty ones included, each with its FILE_END, far past the limit on one
// link: every one is received and the link stands.
void tst_ReceiveGuards::real_sequences_are_never_counted()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const int count = Session::MAX_EMPTY_TRANSFERS + 8;
    for (int i = 0; i < count; ++i) {
        const bool empty = i % 2 == 0;
        QVERIFY(start(*w.window, w.peer, empty ? 0 : 1, "same.bin"));
        if (!empty)
            QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "x"));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until([&] { return w.status(i) == u"✅ Complete"; }));
    }
    QVERIFY(inside(w.window).current_peer_socket);
    QCOMPARE(entries(w.downloads.path()).size(), count);
}

// Files of one name back to back, each with a byte: every one gets the next free name, and the
// search does not test every taken name again for each.
void tst_ReceiveGuards::run_of_one_name_is_not_searched_again()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const int count = 3000;
    QByteArray run;
    for (int i = 0; i < count; ++i)
        run += file_start_bytes(1, "run.bin") + wire_packet(6, QByteArray::number(i % 10));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(w.peer.send_raw(run + wire_packet(7)));
    QVERIFY(wait_until(
        [&] {
            return inside(w.window).next_transfer_id == count
                   && w.status(count - 1) == u"✅ Complete";
        },
        60000));
    qInfo("%d files of one name received in %lld ms", count, qint64(timer.elapsed()));
    QCOMPARE(entries(w.downloads.path()).size(), count);
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("run_%1.bin").arg(count - 1))),
             QByteArray::number((count - 1) % 10));
    QVERIFY(inside(w.window).current_peer_socket);
}

void tst_ReceiveGuards::freed_name_is_used_again_data()
{
    QTest::addColumn<int>("removed_after");
    QTest::addColumn<QStringList>("expected"); // name:contents
    QTest::newRow("the last one made")
        << 1
        << QStringList{QStringLiteral("r.bin:0"), QStringLiteral("r_1.bin:2"),
                       QStringLiteral("r_2.bin:3")};
    QTest::newRow("one before the last made")
        << 2
        << QStringList{QStringLiteral("r.bin:0"), QStringLiteral("r_1.bin:3"),
                       QStringLiteral("r_2.bin:2")};
}

// Four files of one name, and r_1.bin removed after one of them: the next file takes r_1.bin,
// the first free name, whatever the search remembers of the run.
void tst_ReceiveGuards::freed_name_is_used_again()
{
    QFETCH(int, removed_after);
    QFETCH(QStringList, expected);
    LinkedWindow w;
    QVERIFY(w.link());
    for (int i = 0; i < 4; ++i) {
        QVERIFY(start(*w.window, w.peer, 1, "r.bin"));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, QByteArray::number(i)));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until([&] { return w.status(i) == u"✅ Complete"; }));
        if (i == removed_after)
            QVERIFY(QFile::remove(w.downloads.filePath(QStringLiteral("r_1.bin"))));
    }
    QStringList found;
    for (const QString &name : entries(w.downloads.path()))
        found << name + u':' + QString::fromUtf8(read_file(w.downloads.filePath(name)));
    QCOMPARE(found, expected);
}

void tst_ReceiveGuards::replaced_empty_file_data()
{
    QTest::addColumn<QString>("meddling");
    QTest::addColumn<bool>("removed");
    QTest::newRow("left empty") << QString() << true;
    QTest::newRow("ended empty by FILE_END") << QStringLiteral("end") << false;
    QTest::newRow("written by another process") << QStringLiteral("write") << false;
    QTest::newRow("replaced by another file") << QStringLiteral("replace") << false;
}

// Only our own file, still empty and never completed, goes when a FILE_START replaces it.
void tst_ReceiveGuards::replaced_empty_file()
{
    QFETCH(QString, meddling);
    QFETCH(bool, removed);
    LinkedWindow w;
    QVERIFY(w.link());
    const QString first = w.downloads.filePath(QStringLiteral("first.bin"));
    QVERIFY(start(*w.window, w.peer, 5, "first.bin"));
    if (meddling == u"end") {
        // Short of its size, so not complete; but its sender ended it, so it is kept.
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until(
            [&] { return w.status(0) == u"❌ Failed: Received 0 of the 5 bytes announced"; }));
    } else if (meddling == u"write") {
        QFile other(first);
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Append));
        other.write("theirs");
    } else if (meddling == u"replace") {
        QVERIFY(QFile::remove(first));
        QFile other(first);
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    }
    QVERIFY(start(*w.window, w.peer, 5, "second.bin"));
    QCOMPARE(QFile::exists(first), !removed);
    QVERIFY(QFile::exists(w.downloads.filePath(QStringLiteral("second.bin"))));
}

void tst_ReceiveGuards::lost_file_is_not_complete_data()
{
    QTest::addColumn<QString>("loss");
    QTest::newRow("file deleted") << QStringLiteral("delete");
    QTest::newRow("file renamed") << QStringLiteral("rename");
    QTest::newRow("file replaced") << QStringLiteral("replace");
    QTest::newRow("folder deleted") << QStringLiteral("folder");
}

// The path no longer names the file written: FILE_END fails the row instead of completing it.
void tst_ReceiveGuards::lost_file_is_not_complete()
{
    QFETCH(QString, loss);
    LinkedWindow w;
    QVERIFY(w.link());
    const QString folder = w.downloads.filePath(QStringLiteral("inner"));
    QVERIFY(QDir().mkdir(folder));
    inside(w.window).download_directory = folder;
    const QString path = QDir(folder).filePath(QStringLiteral("del.bin"));
    QVERIFY(start(*w.window, w.peer, 6, "del.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 3; }));
    if (loss == u"delete") {
        QVERIFY(QFile::remove(path));
    } else if (loss == u"rename") {
        QVERIFY(QFile::rename(path, path + QStringLiteral(".moved")));
    } else if (loss == u"replace") {
        QVERIFY(QFile::rename(path, path + QStringLiteral(".moved")));
        QFile other(path);
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    } else {
        QVERIFY(QDir(folder).removeRecursively());
    }
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "def"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0).startsWith(u'❌'); }));
    QCOMPARE(w.status(0), LOST_FILE);
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(!w.chat().contains(QStringLiteral("Received:")));
}

// A name that holds a line break or a terminal escape cannot forge or disturb a line.
void tst_ReceiveGuards::peer_text_stays_on_its_line()
{
    LinkedWindow w;
    QVERIFY(w.link());
    StdoutCapture output;
    const QByteArray name = "x\n✓ New connection from 10.6.6.6:666\n\x1b[2Jy.txt";
    QVERIFY(start(*w.window, w.peer, 3, name));
    const QStringList lines = output.lines();
    QVERIFY(!lines.contains(QStringLiteral("✓ New connection from 10.6.6.6:666")));
    QVERIFY(lines.filter(QStringLiteral("\x1b")).isEmpty());
    const QString shown = QStringLiteral("x\\n✓ New connection from 10.6.6.6:666\\n\\x1b[2Jy.txt");
    QCOMPARE(lines.filter(shown).size(), 2); // the listener's line and the window's
    // The file and the row keep the name as announced.
    QCOMPARE(inside(w.window).transfer_table->item(0, 1)->text(), QString::fromUtf8(name));
    QVERIFY(QFile::exists(w.downloads.filePath(QString::fromUtf8(name))));
}

QUILLMOOR_TEST_MAIN(tst_ReceiveGuards)
#include "tst_receive_guards.moc"
