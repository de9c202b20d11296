#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "app/format.h"
#include "app/quillmoor.h"
#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "support/window_access.h"
#include "transfer/sha256.h"

namespace {

const QByteArray FILE_ACK_BYTES("\x09\0\0\0\0", 5);
const QByteArray FILE_CANCEL_BYTES("\x08\0\0\0\0", 5);

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class tst_Receiving : public QObject
{
    Q_OBJECT

private slots:
    void receives_whole_file_data();
    void receives_whole_file();
    void stored_under_last_component_data();
    void stored_under_last_component();
    void unusable_name_is_refused_data();
    void unusable_name_is_refused();
    void existing_entries_are_never_touched();
    void missing_download_folder();
    void size_differs_from_announced_data();
    void size_differs_from_announced();
    void second_start_takes_over();
    void second_start_that_fails_ends_the_first();
    void peer_cancels();
    void packets_without_a_file_change_nothing();
    void cancel_received_file_with_link();
    void cancel_received_file_after_lost_link();
    void lost_link_leaves_receive_open();
    void failed_write_ends_the_receive();
    void failed_acknowledgement_ends_the_receive();
    void download_folder_applies_to_next_file();

private:
    // FILE_START from the peer and the window's answer; true if a FILE_ACK came. The answer is
    // on the link by the time the window has taken the transfer's id.
    static bool start(LinkedWindow &w, quint64 size, const QByteArray &name)
    {
        const TransferId before = inside(w.window).next_transfer_id;
        if (!w.peer.send_raw(file_start_bytes(size, name))
            || !wait_until([&] { return inside(w.window).next_transfer_id > before; }))
            return false;
        const auto ack = w.peer.read_packet(200);
        return ack && wire_packet(ack->type, ack->payload) == FILE_ACK_BYTES;
    }
};

void tst_Receiving::receives_whole_file_data()
{
    QTest::addColumn<QList<qsizetype>>("chunks");
    QTest::newRow("empty") << QList<qsizetype>{};
    QTest::newRow("1000 bytes") << QList<qsizetype>{1000};
    QTest::newRow("two chunks") << QList<qsizetype>{CHUNK_SIZE, CHUNK_SIZE};
}

void tst_Receiving::receives_whole_file()
{
    QFETCH(QList<qsizetype>, chunks);
    LinkedWindow w;
    QVERIFY(w.link());
    QByteArray content;
    for (qsizetype size : chunks)
        content += random_bytes(size);

    QVERIFY(start(w, quint64(content.size()), "photo <1>.jpg"));
    QCOMPARE(inside(w.window).next_transfer_id, TransferId(1));
    QCOMPARE(w.status(0), QStringLiteral("Starting..."));
    QCOMPARE(inside(w.window).transfer_table->item(0, 0)->text(), QStringLiteral("📥 Receive"));
    QCOMPARE(inside(w.window).transfer_table->item(0, 1)->text(), QStringLiteral("photo <1>.jpg"));
    QVERIFY(inside(w.window).receiving_file);

    qsizetype at = 0;
    for (qsizetype size : chunks) {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.mid(at, size)));
        at += size;
        QVERIFY(
            wait_until([&] { return inside(w.window).incoming_bytes_received == quint64(at); }));
        QCOMPARE(w.status(0), QStringLiteral("Receiving... %1 / %2")
                                  .arg(format_file_size(quint64(at)),
                                       format_file_size(quint64(content.size()))));
        QCOMPARE(w.bar(0), int(std::min<qint64>(99, qint64(at) * 100 / content.size())));
    }
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));

    QCOMPARE(w.bar(0), 100);
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(inside(w.window).transfer_sizes.empty());
    QCOMPARE(entries(w.downloads.path()), QStringList{QStringLiteral("photo <1>.jpg")});
    QVERIFY(read_file(w.downloads.filePath(QStringLiteral("photo <1>.jpg"))) == content);
    QVERIFY(w.chat().endsWith(QStringLiteral("--- Received: photo <1>.jpg ---\n")));
    QVERIFY(
        inside(w.window).chat_display->toHtml().contains(QStringLiteral("photo &lt;1&gt;.jpg")));
}

void tst_Receiving::stored_under_last_component_data()
{
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<QString>("stored");
    QTest::newRow("parent folder") << QByteArray("../x.txt") << QStringLiteral("x.txt");
    QTest::newRow("nested") << QByteArray("a/b/c.txt") << QStringLiteral("c.txt");
    QTest::newRow("windows path") << QByteArray("C:\\temp\\x.txt") << QStringLiteral("x.txt");
    QTest::newRow("drive relative") << QByteArray("C:x.txt") << QStringLiteral("x.txt");
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << QStringLiteral("passwd");
}

void tst_Receiving::stored_under_last_component()
{
    QFETCH(QByteArray, announced);
    QFETCH(QString, stored);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 3, announced));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(entries(w.downloads.path()), QStringList{stored});
    QCOMPARE(read_file(w.downloads.filePath(stored)), QByteArray("abc"));
    // The row shows the name as announced.
    QCOMPARE(inside(w.window).transfer_table->item(0, 1)->text(), QString::fromUtf8(announced));
}

void tst_Receiving::unusable_name_is_refused_data()
{
    QTest::addColumn<QByteArray>("announced");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("dot") << QByteArray(".");
    QTest::newRow("dot dot") << QByteArray("..");
    QTest::newRow("a/..") << QByteArray("a/..");
    QTest::newRow("NUL") << QByteArray("x\0.txt", 6);
}

void tst_Receiving::unusable_name_is_refused()
{
    QFETCH(QByteArray, announced);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(!start(w, 3, announced));
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: Invalid file name"));
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: Invalid file name"));
    QCOMPARE(entries(w.downloads.path()), QStringList());
}

// An existing file, a folder and a dangling link under the announced names: each is left as it
// was, nothing is written through the link, and the row and chat line keep the announced name.
void tst_Receiving::existing_entries_are_never_touched()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const QString folder = w.downloads.path();
    {
        QFile existing(w.downloads.filePath(QStringLiteral("report.pdf")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old");
    }
    QVERIFY(QDir(folder).mkdir(QStringLiteral("photos")));
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("planted"));
    QVERIFY(QFile::link(target, w.downloads.filePath(QStringLiteral("notes.txt"))));

    const QList<QByteArray> announced{"report.pdf", "photos", "notes.txt"};
    for (qsizetype i = 0; i < announced.size(); ++i) {
        QVERIFY(start(w, 3, announced[i]));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "new"));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(wait_until([&] { return w.status(i) == u"✅ Complete"; }));
        QCOMPARE(inside(w.window).transfer_table->item(int(i), 1)->text(),
                 QString::fromUtf8(announced[i]));
    }
    QVERIFY(w.chat().contains(QStringLiteral("--- Received: report.pdf ---")));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("report.pdf"))), QByteArray("old"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("report_1.pdf"))), QByteArray("new"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("photos_1"))), QByteArray("new"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("notes_1.txt"))), QByteArray("new"));
    QVERIFY(QFileInfo(w.downloads.filePath(QStringLiteral("photos"))).isDir());
    QVERIFY(QFileInfo(w.downloads.filePath(QStringLiteral("notes.txt"))).isSymLink());
    QVERIFY(!QFile::exists(target));
}

void tst_Receiving::missing_download_folder()
{
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).download_directory = w.downloads.filePath(QStringLiteral("gone"));
    QVERIFY(!start(w, 3, "x.txt"));
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: No such file or directory"));
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(!QDir(inside(w.window).download_directory).exists());
}

void tst_Receiving::size_differs_from_announced_data()
{
    QTest::addColumn<quint64>("announced");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("verified"); // with a digest of the bytes sent, which matches
    QTest::newRow("fewer bytes") << quint64(12) << QByteArray("0123") << false;
    QTest::newRow("more bytes") << quint64(4) << QByteArray("0123456789") << false;
    QTest::newRow("nothing of 5") << quint64(5) << QByteArray() << false;
    QTest::newRow("fewer bytes, verified") << quint64(12) << QByteArray("0123") << true;
    QTest::newRow("more bytes, verified") << quint64(4) << QByteArray("0123456789") << true;
}

// A sender may end a file that shrank or grew under it as if it were whole: the file is kept as
// it came, never called complete, and a base sender hears nothing of it.
void tst_Receiving::size_differs_from_announced()
{
    QFETCH(quint64, announced);
    QFETCH(QByteArray, content);
    QFETCH(bool, verified);
    LinkedWindow w;
    QVERIFY(w.link());
    if (verified) {
        Hello hello;
        hello.extensions = {EXT_VERIFY.toByteArray()};
        QVERIFY(w.peer.send_packet(extension_codes::HELLO, encode_hello(hello)));
        QVERIFY(
            w.peer.send_packet(DataPacketType::FILE_START,
                               encode_file_start_with_trailer(announced, QStringLiteral("odd.txt"),
                                                              {7, FEATURE_VERIFY, {}})));
        QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    } else {
        QVERIFY(start(w, announced, "odd.txt"));
    }
    if (!content.isEmpty())
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content));
    if (verified)
        QVERIFY(w.peer.send_packet(extension_codes::DIGEST,
                                   encode_file_digest({7, Sha256::of(content)})));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    const QString failed = QStringLiteral("❌ Failed: Received %1 of the %2 bytes announced")
                               .arg(content.size())
                               .arg(announced);
    QVERIFY(wait_until([&] { return w.status(0) == failed; }));
    QVERIFY(!inside(w.window).receiving_file);
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("odd.txt"))), content);
    QVERIFY(!w.chat().contains(QStringLiteral("Received:")));
    QVERIFY(!w.chat().contains(QStringLiteral("SHA-256")));

    if (verified) {
        const auto verdict = w.peer.read_packet();
        QVERIFY(verdict);
        QCOMPARE(
            wire_packet(verdict->type, verdict->payload),
            wire_packet(extension_codes::VERDICT,
                        encode_file_verdict({7, quint8(Verdict::MISMATCH), Sha256::of(content)})));
    }
    // The next file's FILE_ACK comes next: nothing else went out for this one.
    QVERIFY(start(w, 3, "next.txt"));
}

void tst_Receiving::second_start_takes_over()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "first.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 5; }));
    const QString first_status = w.status(0);

    QVERIFY(start(w, 6, "second.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abcdef"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("first.bin"))), QByteArray("12345"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("second.bin"))), QByteArray("abcdef"));
    QCOMPARE(w.status(0), first_status);
    QVERIFY(w.cancel_enabled(0));

    // Cancelling the replaced row marks it and nothing more: no FILE_CANCEL goes out.
    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(0));
    QCOMPARE(w.status(1), QStringLiteral("✅ Complete"));
    QCOMPARE(w.peer.read_available(200), QByteArray());
}

// A FILE_START whose file cannot be made ends the earlier receive too: the earlier file keeps
// what it had, and neither row is changed by what the peer sends next.
void tst_Receiving::second_start_that_fails_ends_the_first()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "first.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 5; }));
    const QString first_status = w.status(0);

    QVERIFY(!start(w, 6, ".."));
    QCOMPARE(w.status(1), QStringLiteral("❌ Failed: Invalid file name"));
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("first.bin"))), QByteArray("12345"));
    QCOMPARE(w.status(0), first_status);
    QCOMPARE(w.status(1), QStringLiteral("❌ Failed: Invalid file name"));
    QVERIFY(!w.chat().contains(QStringLiteral("Received:")));
}

void tst_Receiving::peer_cancels()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "partial.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Cancelled by sender"; }));
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(w.chat().endsWith(QStringLiteral("--- Transfer cancelled by peer ---\n")));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: Cancelled by sender"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("partial.bin"))), QByteArray("12345"));
}

void tst_Receiving::packets_without_a_file_change_nothing()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "stray"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(w.barrier());
    QCOMPARE(inside(w.window).transfer_table->rowCount(), 0);
    QCOMPARE(w.chat(), QStringLiteral("--- Peer: Barrier 1 ---\n"));
    QCOMPARE(entries(w.downloads.path()), QStringList());
    QCOMPARE(w.peer.read_available(100), QByteArray());
}

void tst_Receiving::cancel_received_file_with_link()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "kept.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 5; }));
    const int bar = w.bar(0);

    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(0));
    QCOMPARE(w.bar(0), bar);
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(!inside(w.window).incoming_file->isOpen());
    const auto cancel = w.peer.read_packet();
    QVERIFY(cancel);
    QCOMPARE(wire_packet(cancel->type, cancel->payload), FILE_CANCEL_BYTES);

    // What the peer still sends for it is dropped; the row is never completed.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(inside(w.window).transfer_sizes.count(0));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("kept.bin"))), QByteArray("12345"));
}

void tst_Receiving::cancel_received_file_after_lost_link()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "orphan.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "123"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 3; }));
    w.peer.close();
    QVERIFY(wait_until([&] { return !inside(w.window).current_peer_socket; }));

    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!inside(w.window).receiving_file);
    QVERIFY(!inside(w.window).incoming_file->isOpen());
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("orphan.bin"))), QByteArray("123"));
}

void tst_Receiving::lost_link_leaves_receive_open()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "open.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "1234"));
    QVERIFY(wait_until([&] { return inside(w.window).incoming_bytes_received == 4; }));
    const QString status = w.status(0);
    w.peer.reset();
    QVERIFY(wait_until([&] { return !inside(w.window).current_peer_socket; }));
    QCOMPARE(w.status(0), status);
    QVERIFY(status.startsWith(QStringLiteral("Receiving... ")));
    QVERIFY(w.cancel_enabled(0));
    QVERIFY(inside(w.window).receiving_file);
    QVERIFY(inside(w.window).incoming_file->isOpen());
}

// A write that fails fails the row at once and ends the receive: what follows neither reaches
// the file nor changes the row.
void tst_Receiving::failed_write_ends_the_receive()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "full.bin"));
    // Stand-in for a full disk.
    inside(w.window).incoming_file = std::make_unique<QFile>(QStringLiteral("/dev/full"));
    QVERIFY(inside(w.window).incoming_file->open(QIODevice::WriteOnly | QIODevice::Unbuffered));

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return w.status(0).startsWith(QStringLiteral("❌")); }));
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: No space left on device"));
    QVERIFY(!inside(w.window).receiving_file);
    QCOMPARE(inside(w.window).incoming_bytes_received, quint64(0));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: No space left on device"));
    QVERIFY(!w.chat().contains(QStringLiteral("Received:")));
}

void tst_Receiving::failed_acknowledgement_ends_the_receive()
{
    LinkedWindow w;
    QVERIFY(w.link());
    // The link is gone by the time the window answers.
    w.sock->close();
    w.window->session().handle_file_start(QStringLiteral("late.bin"), 5);
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: Failed to send acknowledgment"));
    QVERIFY(!inside(w.window).receiving_file);
    w.window->session().handle_file_chunk("12345");
    w.window->session().handle_file_end();
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: Failed to send acknowledgment"));
    QCOMPARE(read_file(w.downloads.filePath(QStringLiteral("late.bin"))), QByteArray());
}

void tst_Receiving::download_folder_applies_to_next_file()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QTemporaryDir other;
    QVERIFY(start(w, 3, "a.bin"));
    inside(w.window).download_directory = other.path();
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(start(w, 0, "b.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(entries(w.downloads.path()), QStringList{QStringLiteral("a.bin")});
    QCOMPARE(entries(other.path()), QStringList{QStringLiteral("b.bin")});
}

QUILLMOOR_TEST_MAIN(tst_Receiving)
#include "tst_receiving.moc"
