// What the window shows of a received file: its row, its Cancel, its chat line. What the
// session does with the file is tested in tst_receiving, without a window.
#include <QApplication>
#include <QTextEdit>
#include <QSettings>
#include <QtTest>

#include "app/format.h"
#include "app/quillmoor.h"
#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

namespace {

const QByteArray FILE_ACK_BYTES("\x09\0\0\0\0", 5);

} // namespace

class tst_WindowReceiving : public QObject
{
    Q_OBJECT

private slots:
    void receives_whole_file_data();
    void receives_whole_file();
    void second_start_takes_over();
    void cancel_received_file_with_link();
    void first_file_on_a_fresh_account();

private:
    // FILE_START from the peer and the window's answer; true if a FILE_ACK came. The answer is
    // on the link by the time the window shows the transfer's row.
    static bool start(LinkedWindow &w, quint64 size, const QByteArray &name)
    {
        const int before = w.table()->rowCount();
        if (!w.peer.send_raw(file_start_bytes(size, name))
            || !wait_until([&] { return w.table()->rowCount() > before; }))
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
    QCOMPARE(w.table()->rowCount(), 1);
    QCOMPARE(w.status(0), QStringLiteral("Starting..."));
    QCOMPARE(w.table()->item(w.row(0), 0)->text(), QStringLiteral("📥 Receive"));
    QCOMPARE(w.table()->item(w.row(0), 1)->text(), QStringLiteral("photo <1>.jpg"));

    qsizetype at = 0;
    for (qsizetype size : chunks) {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.mid(at, size)));
        at += size;
        QVERIFY(wait_until([&] { return w.window->session().bytes_received() == quint64(at); }));
        QCOMPARE(w.status(0), QStringLiteral("Receiving... %1 / %2")
                                  .arg(format_file_size(quint64(at)),
                                       format_file_size(quint64(content.size()))));
        QCOMPARE(w.bar(0), int(std::min<qint64>(99, qint64(at) * 100 / content.size())));
    }
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));

    QCOMPARE(w.bar(0), 100);
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(w.chat().endsWith(QStringLiteral("--- Received: photo <1>.jpg ---\n")));
    QVERIFY(widget<QTextEdit>(w.window, "chat_display")
                ->toHtml()
                .contains(QStringLiteral("photo &lt;1&gt;.jpg")));
}

// No ~/Downloads and no folder chosen: start-up leaves it missing, the first file makes it,
// owner-only, and says so; a chosen folder that is missing is never made and is named.
void tst_WindowReceiving::first_file_on_a_fresh_account()
{
    QSettings(u"Varnock Software"_s, u"Quillmoor"_s).remove(u"download_directory"_s);
    // Only ever the test's own home, which the test environment made.
    QVERIFY(QDir::homePath().startsWith(QDir::tempPath() + u'/'));
    const QString downloads = QDir::home().filePath(u"Downloads"_s);
    QVERIFY(QDir(downloads).removeRecursively());
    LinkedWindow w(false);
    QVERIFY(!QFileInfo::exists(downloads));
    QVERIFY(w.link());

    QVERIFY(start(w, 3, "first.txt"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(read_file(QDir(downloads).filePath(u"first.txt"_s)), QByteArray("abc"));
    QVERIFY(!(QFile::permissions(downloads)
              & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                 | QFile::WriteOther | QFile::ExeOther)));
    QVERIFY(w.chat().contains(
        u"--- Made the download folder %1, readable only by you ---"_s.arg(downloads)));

    const QString gone = QDir::home().filePath(u"gone"_s);
    w.window->choose_download_folder(gone);
    QVERIFY(!start(w, 3, "second.txt"));
    QCOMPARE(w.status(1), u"❌ Failed: The download folder %1 does not exist: choose one with "
                          u"the Browse... button of the Download Folder"_s.arg(gone));
    QVERIFY(!QFileInfo::exists(gone));
}

void tst_WindowReceiving::second_start_takes_over()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "first.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return w.window->session().bytes_received() == 5; }));
    const QString first_status = w.status(0);

    QVERIFY(start(w, 6, "second.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abcdef"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(w.status(0), first_status);
    QVERIFY(w.cancel_enabled(0));

    // Cancelling the replaced row marks it and leaves the other as it was.
    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(0));
    QCOMPARE(w.status(1), QStringLiteral("✅ Complete"));
}

void tst_WindowReceiving::cancel_received_file_with_link()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(start(w, 10, "kept.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return w.window->session().bytes_received() == 5; }));
    const int bar = w.bar(0);

    w.click_cancel(0);
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(0));
    QCOMPARE(w.bar(0), bar);
    QVERIFY(!w.window->session().receiving()); // the click reached the session

    // What the peer still sends for it is dropped; the row is never completed.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QCOMPARE(w.status(0), QStringLiteral("❌ Cancelled"));
    QCOMPARE(w.bar(0), bar);
}

QUILLMOOR_TEST_MAIN(tst_WindowReceiving)
#include "tst_window_receiving.moc"
