#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"

namespace {

const QByteArray FILE_ACK_BYTES("\x09\0\0\0\0", 5);
const QByteArray FILE_CANCEL_BYTES("\x08\0\0\0\0", 5);
const QString LOST_FILE = QStringLiteral("Failed: File was moved or deleted during the transfer");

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

// FILE_START from `peer` and the session's answer; true if a FILE_ACK came.
bool start(LinkedSession &s, ScriptedPeer &peer, quint64 size, const QByteArray &name)
{
    const TransferId before = s.count();
    if (!peer.send_raw(file_start_bytes(size, name))
        || !wait_until([&] { return s.count() > before; }))
        return false;
    const auto ack = peer.read_packet(200);
    return ack && wire_packet(ack->type, ack->payload) == FILE_ACK_BYTES;
}

// A CHAT whose arrival shows that everything the peer sent before it was handled.
bool barrier(LinkedSession &s, ScriptedPeer &peer, const QString &text)
{
    return peer.send_packet(DataPacketType::CHAT, text.toUtf8())
           && wait_until([&] { return s.recorder->messages.contains(text); });
}

// `peer` links to the session after the link before it went; it has read the NICKNAME and
// HELLO.
bool link_again(LinkedSession &s, ScriptedPeer &peer)
{
    s.session->handle_incoming_connection(direct_socket_to(peer));
    return peer.read_until(DataPacketType::NICKNAME) && peer.read_packet();
}

bool no_received_notice(const LinkedSession &s)
{
    return !s.recorder->notice_texts().join(u'\n').contains(QStringLiteral("Received:"));
}

// The transfers the session still tells of: those it has not dropped.
int kept(const LinkedSession &s)
{
    return int(std::count_if(s.recorder->transfers.begin(), s.recorder->transfers.end(),
                             [](const auto &entry) { return !entry.second.removed; }));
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
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, s.peer, 10, "early.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 3; }));
    const QString status = s.recorder->status(0);
    s.peer.reset();
    QVERIFY(wait_until([&] { return !s.session->linked(); }));

    ScriptedPeer stranger;
    QVERIFY(link_again(s, stranger));
    StdoutCapture output;
    QVERIFY(stranger.send_packet(type, payload));
    QVERIFY(barrier(s, stranger, QStringLiteral("after the packet")));

    QCOMPARE(s.recorder->status(0), status);
    QCOMPARE(s.recorder->at(0).ends, 0);
    QVERIFY(s.session->receiving());
    QCOMPARE(s.session->bytes_received(), quint64(3));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("early.bin"))), QByteArray("abc"));
    QVERIFY(no_received_notice(s));
    QVERIFY(!s.recorder->notice_texts().join(u'\n').contains(QStringLiteral("cancelled by peer")));
    QVERIFY(output.lines().filter(QStringLiteral("dropped")).size() == 1);

    s.session->cancel_transfer(0);
    QVERIFY(!s.session->receiving());
    const auto cancel = stranger.read_packet();
    QVERIFY(cancel && wire_packet(cancel->type, cancel->payload) == FILE_CANCEL_BYTES);

    QVERIFY(start(s, stranger, 3, "later.bin"));
    QVERIFY(stranger.send_packet(DataPacketType::FILE_CHUNK, "new"));
    QVERIFY(stranger.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return s.recorder->end(1) == u"Complete"; }));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("later.bin"))), QByteArray("new"));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("early.bin"))), QByteArray("abc"));
}

// FILE_STARTs back to back, with no data: the link ends at the limit, what was queued behind
// is dropped, and no empty file is left behind.
void tst_ReceiveGuards::empty_start_flood_ends_the_link()
{
    LinkedSession s;
    QVERIFY(s.link());
    const int count = 10000;
    QByteArray flood;
    for (int i = 0; i < count; ++i)
        flood += file_start_bytes(1 << 20, "flood.bin");
    QElapsedTimer timer;
    timer.start();
    s.peer.send_raw(flood); // fails once the session has closed the link
    QVERIFY(wait_until([&] { return !s.session->linked(); }, 30000));
    // Whatever was still queued is handled as the events run out.
    QCoreApplication::processEvents();
    qInfo("%d FILE_STARTs handled in %lld ms", count, qint64(timer.elapsed()));

    QCOMPARE(kept(s), Session::MAX_EMPTY_TRANSFERS);
    QCOMPARE(s.count(), TransferId(Session::MAX_EMPTY_TRANSFERS));
    QCOMPARE(entries(s.downloads.path()), QStringList());
    QVERIFY(s.peer.wait_closed());
    QCOMPARE(s.recorder->links_lost.size(), 1);
    QVERIFY(s.recorder->links_lost[0].startsWith(QStringLiteral("Listener error: ")));

    // The session takes the next link as usual.
    ScriptedPeer next;
    QVERIFY(link_again(s, next));
    QVERIFY(start(s, next, 3, "flood.bin"));
    QVERIFY(next.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(next.send_packet(DataPacketType::FILE_END));
    const TransferId id = Session::MAX_EMPTY_TRANSFERS;
    QVERIFY(wait_until([&] { return s.recorder->end(id) == u"Complete"; }));
    QCOMPARE(entries(s.downloads.path()), QStringList{QStringLiteral("flood.bin")});
}

// A peer that links again after each flood: rows that never got a byte are kept up to a bound,
// the oldest go first, and every row of a real transfer stays, with its file.
void tst_ReceiveGuards::reconnecting_flood_keeps_the_table_bounded()
{
    LinkedSession s;
    QVERIFY(s.link());
    const int links = Session::MAX_IDLE_ROWS / Session::MAX_EMPTY_TRANSFERS + 4;
    QByteArray flood;
    for (int i = 0; i <= Session::MAX_EMPTY_TRANSFERS; ++i)
        flood += file_start_bytes(1 << 20, "flood.bin");
    std::vector<TransferId> real;
    std::unique_ptr<ScriptedPeer> peer;
    for (int link = 0; link < links; ++link) {
        ScriptedPeer &on_link = link == 0 ? s.peer : *peer;
        // Now and then a real file between the floods.
        if (link % 16 == 0) {
            real.push_back(s.count());
            QVERIFY(start(s, on_link, 1, "real.bin"));
            QVERIFY(on_link.send_packet(DataPacketType::FILE_CHUNK, "r"));
            QVERIFY(on_link.send_packet(DataPacketType::FILE_END));
            QVERIFY(wait_until([&] { return s.recorder->end(real.back()) == u"Complete"; }));
        }
        on_link.send_raw(flood);
        QVERIFY(wait_until([&] { return !s.session->linked(); }));
        QVERIFY(on_link.wait_closed());
        peer = std::make_unique<ScriptedPeer>();
        QVERIFY(link_again(s, *peer));
    }
    // Handled so far: every link's FILE_STARTs up to its limit.
    QCOMPARE(s.count(), TransferId(links * Session::MAX_EMPTY_TRANSFERS + real.size()));
    const int rows = kept(s);
    qInfo("%d links of %d empty FILE_STARTs: %d rows", links, Session::MAX_EMPTY_TRANSFERS, rows);
    QVERIFY(rows <= Session::MAX_IDLE_ROWS + int(real.size()) + 1);
    for (TransferId id : real) {
        QCOMPARE(s.recorder->end(id), QStringLiteral("Complete"));
        QVERIFY(!s.recorder->at(id).removed);
    }
    // The newest empty rows are the ones kept, the oldest went.
    const TransferId last = s.count() - 1;
    QCOMPARE(s.recorder->at(last).name, QStringLiteral("flood.bin"));
    QVERIFY(!s.recorder->at(last).removed);
    QVERIFY(s.recorder->at(TransferId(1)).removed);
    QCOMPARE(entries(s.downloads.path()).size(), real.size());

    // The link after it all works as ever, and so does a Cancel on a kept row.
    QVERIFY(start(s, *peer, 3, "after.bin"));
    QVERIFY(peer->send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(peer->send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return s.recorder->end(last + 1) == u"Complete"; }));
    QCOMPARE(kept(s), rows + 1);
    QVERIFY(s.session->running(last - 1));
    s.session->cancel_transfer(last - 1);
    QCOMPARE(s.recorder->at(last - 1).ends, 0);
    QVERIFY(!s.recorder->at(last - 1).removed);
}

// Files of any size, empty ones included, each with its FILE_END, far past the limit on one
// link: every one is received and the link stands.
void tst_ReceiveGuards::real_sequences_are_never_counted()
{
    LinkedSession s;
    QVERIFY(s.link());
    const int count = Session::MAX_EMPTY_TRANSFERS + 8;
    for (int i = 0; i < count; ++i) {
        const bool empty = i % 2 == 0;
        QVERIFY(start(s, s.peer, empty ? 0 : 1, "same.bin"));
        if (!empty)
            QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "x"));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until([&] { return s.recorder->end(i) == u"Complete"; }));
    }
    QVERIFY(s.session->linked());
    QCOMPARE(entries(s.downloads.path()).size(), count);
}

// Files of one name back to back, each with a byte: every one gets the next free name, and the
// search does not test every taken name again for each.
void tst_ReceiveGuards::run_of_one_name_is_not_searched_again()
{
    LinkedSession s;
    QVERIFY(s.link());
    const int count = 3000;
    QByteArray run;
    for (int i = 0; i < count; ++i)
        run += file_start_bytes(1, "run.bin") + wire_packet(6, QByteArray::number(i % 10));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(s.peer.send_raw(run + wire_packet(7)));
    QVERIFY(wait_until(
        [&] { return s.count() == TransferId(count) && s.recorder->end(count - 1) == u"Complete"; },
        60000));
    qInfo("%d files of one name received in %lld ms", count, qint64(timer.elapsed()));
    QCOMPARE(entries(s.downloads.path()).size(), count);
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("run_%1.bin").arg(count - 1))),
             QByteArray::number((count - 1) % 10));
    QVERIFY(s.session->linked());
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
    LinkedSession s;
    QVERIFY(s.link());
    for (int i = 0; i < 4; ++i) {
        QVERIFY(start(s, s.peer, 1, "r.bin"));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, QByteArray::number(i)));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until([&] { return s.recorder->end(i) == u"Complete"; }));
        if (i == removed_after)
            QVERIFY(QFile::remove(s.downloads.filePath(QStringLiteral("r_1.bin"))));
    }
    QStringList found;
    for (const QString &name : entries(s.downloads.path()))
        found << name + u':' + QString::fromUtf8(read_file(s.downloads.filePath(name)));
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
    LinkedSession s;
    QVERIFY(s.link());
    const QString first = s.downloads.filePath(QStringLiteral("first.bin"));
    QVERIFY(start(s, s.peer, 5, "first.bin"));
    if (meddling == u"end") {
        // Short of its size, so not complete; but its sender ended it, so it is kept.
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until(
            [&] { return s.recorder->end(0) == u"Failed: Received 0 of the 5 bytes announced"; }));
    } else if (meddling == u"write") {
        QFile other(first);
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Append));
        other.write("theirs");
    } else if (meddling == u"replace") {
        QVERIFY(QFile::remove(first));
        QFile other(first);
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    }
    QVERIFY(start(s, s.peer, 5, "second.bin"));
    QCOMPARE(QFile::exists(first), !removed);
    QVERIFY(QFile::exists(s.downloads.filePath(QStringLiteral("second.bin"))));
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
    LinkedSession s;
    QVERIFY(s.link());
    const QString folder = s.downloads.filePath(QStringLiteral("inner"));
    QVERIFY(QDir().mkdir(folder));
    s.session->set_download_directory(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("del.bin"));
    QVERIFY(start(s, s.peer, 6, "del.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 3; }));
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
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "def"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), LOST_FILE);
    QVERIFY(!s.session->receiving());
    QVERIFY(no_received_notice(s));
}

// A name that holds a line break or a terminal escape cannot forge or disturb a line.
void tst_ReceiveGuards::peer_text_stays_on_its_line()
{
    LinkedSession s;
    QVERIFY(s.link());
    StdoutCapture output;
    const QByteArray name = "x\n✓ New connection from 10.6.6.6:666\n\x1b[2Jy.txt";
    QVERIFY(start(s, s.peer, 3, name));
    const QStringList lines = output.lines();
    QVERIFY(!lines.contains(QStringLiteral("✓ New connection from 10.6.6.6:666")));
    QVERIFY(lines.filter(QStringLiteral("\x1b")).isEmpty());
    const QString shown = QStringLiteral("x\\n✓ New connection from 10.6.6.6:666\\n\\x1b[2Jy.txt");
    QCOMPARE(lines.filter(shown).size(), 2); // the listener's line and the session's
    // The file and the transfer keep the name as announced.
    QCOMPARE(s.recorder->at(0).name, QString::fromUtf8(name));
    QVERIFY(QFile::exists(s.downloads.filePath(QString::fromUtf8(name))));
}

QUILLMOOR_CORE_TEST_MAIN(tst_ReceiveGuards)
#include "tst_receive_guards.moc"
