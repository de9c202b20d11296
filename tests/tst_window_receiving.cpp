// What the window shows of a received file: its row, its Cancel, its chat line. What the
// session does with the file is tested in tst_receiving, without a window.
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

class tst_WindowReceiving : public QObject
{
    Q_OBJECT

private slots:
    void receives_whole_file_data();
    void receives_whole_file();
    void second_start_takes_over();
    void cancel_received_file_with_link();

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

void tst_WindowReceiving::receives_whole_file_data()
{
    QTest::addColumn<QList<qsizetype>>("chunks");
    QTest::newRow("empty") << QList<qsizetype>{};
    QTest::newRow("1000 bytes") << QList<qsizetype>{1000};
    QTest::newRow("two chunks") << QList<qsizetype>{CHUNK_SIZE, CHUNK_SIZE};
}

void tst_WindowReceiving::receives_whole_file()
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

void tst_WindowReceiving::second_start_takes_over()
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

void tst_WindowReceiving::cancel_received_file_with_link()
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

QUILLMOOR_TEST_MAIN(tst_WindowReceiving)
#include "tst_window_receiving.moc"
