/*
 * Plays the sending peer against a session and checks what the session stores, reports and
 * answers. A typical test links, announces a file with start(), sends chunks and then FILE_END or
 * FILE_CANCEL, and compares the recorded end with the bytes on disk. The recorder holds what the
 * session told of its transfers, and the peer side holds what it sent back. Packets are handled
 * some time after they are sent, so a test waits for a byte count, an end or a barrier before it
 * looks. Transfer ids count up from 0 within each session, refused files included.
 */
#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "app/format.h"
#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/sha256.h"

using namespace Qt::StringLiterals;

namespace {

// The explicit length keeps the four zero bytes, as a string taken from the pointer alone would
// stop at the first. Tests compare these with a packet's type and payload together, so an
// unexpected payload shows as a difference.
const QByteArray FILE_ACK_BYTES("\x09\0\0\0\0", 5);
const QByteArray FILE_CANCEL_BYTES("\x08\0\0\0\0", 5);

QStringList entries(const QString &folder)
{
    // Hidden and system entries are listed too, so a stray dot file or dangling link would break a
    // comparison. Sorting by name lets the result be compared with a fixed list.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

// Each test builds its own LinkedSession, so ids, notices and the download folder start afresh. A
// slot ending in _data fills the table from which Qt Test runs the slot of the same name, once per
// row.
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
    void missing_download_folder_data();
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
    // FILE_START from the peer and the session's answer; true if a FILE_ACK came. The answer is
    // on the link by the time the session has told of the transfer.
    static bool start(LinkedSession &s, quint64 size, const QByteArray &name)
    {
        // Counted before sending, so the wait ends at a new transfer however many came earlier. A
        // refused file is counted as well, and since false can also mean a failed send or a
        // timeout, callers that expect a refusal go on to check the recorded end.
        const TransferId before = s.count();
        if (!s.peer.send_raw(file_start_bytes(size, name))
            || !wait_until([&] { return s.count() > before; }))
            return false;
        // Exactly one packet is read, so anything the session sent earlier and nobody read makes
        // this false. Tests use that to show that nothing else went out. The short limit keeps
        // refusals, where no FILE_ACK comes, from slowing the run.
        const auto ack = s.peer.read_packet(200);
        return ack && wire_packet(ack->type, ack->payload) == FILE_ACK_BYTES;
    }
};

void tst_Receiving::receives_whole_file_data()
{
    QTest::addColumn<QList<qsizetype>>("chunks");
    // No chunk at all: the announced size is 0 and FILE_END follows the acknowledgement directly.
    // An empty file must still appear.
    QTest::newRow("empty") << QList<qsizetype>{};
    QTest::newRow("1000 bytes") << QList<qsizetype>{1000};
    QTest::newRow("two chunks") << QList<qsizetype>{CHUNK_SIZE, CHUNK_SIZE};
}

void tst_Receiving::receives_whole_file()
{
    QFETCH(QList<qsizetype>, chunks);
    LinkedSession s;
    QVERIFY(s.link());
    QByteArray content;
    for (qsizetype size : chunks)
        content += random_bytes(size);

    // The angle brackets have to survive unchanged in the recorded name, the file name and the
    // notice.
    QVERIFY(start(s, quint64(content.size()), "photo <1>.jpg"));
    QCOMPARE(s.count(), TransferId(1));
    QCOMPARE(s.recorder->at(0).direction, TransferDirection::RECEIVE);
    QCOMPARE(s.recorder->at(0).name, QStringLiteral("photo <1>.jpg"));
    QCOMPARE(s.recorder->at(0).size, quint64(content.size()));
    QVERIFY(s.session->receiving());

    qsizetype at = 0;
    for (qsizetype size : chunks) {
        // Sending one chunk at a time and waiting for its count lets the progress be checked at
        // each step. With two chunks the session reports CHUNK_SIZE first and twice that next,
        // both against the same total.
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, content.mid(at, size)));
        at += size;
        QVERIFY(wait_until([&] { return s.session->bytes_received() == quint64(at); }));
        QCOMPARE(s.recorder->at(0).done, quint64(at));
        QCOMPARE(s.recorder->status(0), QStringLiteral("Receiving... %1 / %2")
                                            .arg(format_file_size(quint64(at)),
                                                 format_file_size(quint64(content.size()))));
    }
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(0));

    QCOMPARE(s.recorder->end(0), QStringLiteral("Complete"));
    QVERIFY(!s.session->receiving());
    // receiving() tells whether the session is taking in a file now, running() whether this
    // transfer is still without an end. Both turn false here, but after a takeover or a local
    // cancel they differ.
    QVERIFY(!s.session->running(0));
    QCOMPARE(entries(s.downloads.path()), QStringList{QStringLiteral("photo <1>.jpg")});
    QVERIFY(read_file(s.downloads.filePath(QStringLiteral("photo <1>.jpg"))) == content);
    QCOMPARE(s.recorder->last_notice(), QStringLiteral("Received: photo <1>.jpg"));
}

void tst_Receiving::stored_under_last_component_data()
{
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<QString>("stored");
    QTest::newRow("parent folder") << QByteArray("../x.txt") << QStringLiteral("x.txt");
    QTest::newRow("nested") << QByteArray("a/b/c.txt") << QStringLiteral("c.txt");
    // The backslash and the drive prefix are cut off as well, although both are ordinary file name
    // characters on Unix. This row and the next both come out as x.txt.
    QTest::newRow("windows path") << QByteArray("C:\\temp\\x.txt") << QStringLiteral("x.txt");
    QTest::newRow("drive relative") << QByteArray("C:x.txt") << QStringLiteral("x.txt");
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << QStringLiteral("passwd");
}

void tst_Receiving::stored_under_last_component()
{
    QFETCH(QByteArray, announced);
    QFETCH(QString, stored);
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 3, announced));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Complete"));
    // The whole folder is compared, so a subfolder made for a/b/c.txt would show up here.
    QCOMPARE(entries(s.downloads.path()), QStringList{stored});
    QCOMPARE(read_file(s.downloads.filePath(stored)), QByteArray("abc"));
    // The transfer is told under the name as announced.
    QCOMPARE(s.recorder->at(0).name, QString::fromUtf8(announced));
}

void tst_Receiving::unusable_name_is_refused_data()
{
    QTest::addColumn<QByteArray>("announced");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("dot") << QByteArray(".");
    QTest::newRow("dot dot") << QByteArray("..");
    // The last component decides: once the folder part is cut off, only the two dots are left.
    QTest::newRow("a/..") << QByteArray("a/..");
    // The length is given so that the NUL at index 1 stays inside the name. Without it the name
    // would be just "x".
    QTest::newRow("NUL") << QByteArray("x\0.txt", 6);
}

void tst_Receiving::unusable_name_is_refused()
{
    QFETCH(QByteArray, announced);
    LinkedSession s;
    QVERIFY(s.link());
    // The refused file is still recorded as transfer 0, which is why its end can be read on the
    // next line.
    QVERIFY(!start(s, 3, announced));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Failed: Invalid file name"));
    QVERIFY(!s.session->receiving());
    // A sender may have these packets on the way before it learns of the refusal. They must
    // neither make a file nor end the transfer a second time.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    // No report is expected from the two packets, so there is no event to wait for. The barrier
    // makes sure that they have been handled before the checks.
    QVERIFY(s.barrier());
    QCOMPARE(s.recorder->at(0).ends, 1);
    QCOMPARE(entries(s.downloads.path()), QStringList());
}

// An existing file, a folder and a dangling link under the announced names: each is left as it
// was, nothing is written through the link, and the transfer and its notice keep the announced
// name.
void tst_Receiving::existing_entries_are_never_touched()
{
    LinkedSession s;
    QVERIFY(s.link());
    const QString folder = s.downloads.path();
    QVERIFY(!write_file(s.downloads.filePath(QStringLiteral("report.pdf")), "old").isEmpty());
    QVERIFY(QDir(folder).mkdir(QStringLiteral("photos")));
    // The link leads out of the download folder to a name that does not exist. Had the session
    // written through it, the file would appear there, which the last check rules out.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("planted"));
    QVERIFY(QFile::link(target, s.downloads.filePath(QStringLiteral("notes.txt"))));

    const QList<QByteArray> announced{"report.pdf", "photos", "notes.txt"};
    // The files go one after another in the same session, so the index in the list is also the
    // transfer id.
    for (qsizetype i = 0; i < announced.size(); ++i) {
        QVERIFY(start(s, 3, announced[i]));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "new"));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(s.wait_end(TransferId(i)));
        QCOMPARE(s.recorder->end(TransferId(i)), QStringLiteral("Complete"));
        QCOMPARE(s.recorder->at(TransferId(i)).name, QString::fromUtf8(announced[i]));
    }
    QVERIFY(s.recorder->notice_texts().contains(QStringLiteral("Received: report.pdf")));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("report.pdf"))), QByteArray("old"));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("report_1.pdf"))), QByteArray("new"));
    // The number goes before the extension, as in report_1.pdf, or at the end where there is none.
    // An occupied name counts as taken whether a file, a folder or a link holds it.
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("photos_1"))), QByteArray("new"));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("notes_1.txt"))), QByteArray("new"));
    QVERIFY(QFileInfo(s.downloads.filePath(QStringLiteral("photos"))).isDir());
    // Looks at the entry itself and not at what it points to, so it holds for a dangling link.
    QVERIFY(QFileInfo(s.downloads.filePath(QStringLiteral("notes.txt"))).isSymLink());
    QVERIFY(!QFile::exists(target));
}

void tst_Receiving::missing_download_folder_data()
{
    QTest::addColumn<QString>("folder");      // the download folder, below the temporary one
    QTest::addColumn<QString>("default_one"); // the default download folder
    QTest::addColumn<QString>("blocker");     // a regular file made first, if any
    QTest::addColumn<QString>("failure");     // %1 is the folder's path; empty: the file comes
    QTest::newRow("the default, missing: made")
        << u"Downloads"_s << u"Downloads"_s << u""_s << u""_s;
    // The chosen folder differs from the default one, and only the default may be made. A missing
    // chosen folder has to fail the file instead of appearing unasked.
    QTest::newRow("chosen, missing: never made")
        << u"gone"_s << u"Downloads"_s << u""_s
        << u"The download folder %1 does not exist: choose one with Browse"_s;
    QTest::newRow("chosen, a file in its place")
        << u"plain"_s << u"Downloads"_s << u"plain"_s
        << u"The download folder %1 is not a folder: choose one with Browse"_s;
    // Here the default folder would lie below a regular file, so making it fails and the system's
    // own error text ends the message.
    QTest::newRow("the default, cannot be made")
        << u"plain/Downloads"_s << u"plain/Downloads"_s << u"plain"_s
        << u"Could not make the download folder %1: Not a directory"_s;
}

// The first file on a fresh account: the default folder is made once, owner-only, and said
// so; any other missing folder fails the file with a message that names it.
void tst_Receiving::missing_download_folder()
{
    QFETCH(QString, folder);
    QFETCH(QString, default_one);
    QFETCH(QString, blocker);
    QFETCH(QString, failure);
    LinkedSession s;
    QVERIFY(s.link());
    const QString path = s.downloads.filePath(folder);
    if (!blocker.isEmpty())
        QVERIFY(!write_file(s.downloads.filePath(blocker), "x").isEmpty());
    // Both the folder and the rule have to be set before the file starts, because the folder is
    // looked at when FILE_START arrives.
    s.session->set_download_directory(path);
    s.session->set_missing_folder_rule(s.downloads.filePath(default_one),
                                       u"choose one with Browse"_s);

    if (!failure.isEmpty()) {
        QVERIFY(!start(s, 3, "x.txt"));
        QCOMPARE(s.recorder->end(0), u"Failed: "_s + failure.arg(path));
        QVERIFY(!s.session->receiving());
        // Fits all three failures: the folder is still missing, or a regular file stands in its
        // place or above it.
        QVERIFY(!QFileInfo(path).isDir());
        return;
    }
    // The second file finds the folder already there. It must not be announced as made again, and
    // since x.txt is taken the file is stored as x_1.txt.
    for (TransferId id = 0; id < 2; ++id) {
        QVERIFY(start(s, 3, "x.txt"));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
        QVERIFY(s.wait_end(id));
        QCOMPARE(s.recorder->end(id), u"Complete"_s);
    }
    // Owner and this user are one: nothing for group or others.
    QCOMPARE(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                           | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    QCOMPARE(entries(path), (QStringList{u"x.txt"_s, u"x_1.txt"_s}));
    // The list must hold exactly one entry, although two files were received.
    const QStringList made = s.recorder->notice_texts().filter(u"Made the download folder"_s);
    QCOMPARE(made, QStringList{u"Made the download folder %1, readable only by you"_s.arg(path)});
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
    LinkedSession s;
    QVERIFY(s.link());
    if (verified) {
        // The peer makes its support for verification known before the FILE_START that asks for
        // it. The 7 in the trailer comes back in the digest and in the expected verdict.
        Hello hello;
        hello.extensions = {EXT_VERIFY.toByteArray()};
        QVERIFY(s.peer.send_packet(extension_codes::HELLO, encode_hello(hello)));
        QVERIFY(
            s.peer.send_packet(DataPacketType::FILE_START,
                               encode_file_start_with_trailer(announced, QStringLiteral("odd.txt"),
                                                              {7, FEATURE_VERIFY, {}})));
        // start() sends a FILE_START without a trailer and looks at one packet only. Here a
        // trailer is needed, and packets ahead of the FILE_ACK are passed over.
        QVERIFY(s.peer.read_until(DataPacketType::FILE_ACK));
    } else {
        QVERIFY(start(s, announced, "odd.txt"));
    }
    if (!content.isEmpty())
        QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, content));
    // The digest is taken over the bytes really sent, so it agrees with the stored file. What
    // fails the transfer is the size alone.
    if (verified)
        QVERIFY(s.peer.send_packet(extension_codes::DIGEST,
                                   encode_file_digest({7, Sha256::of(content)})));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(0));
    // With 12 announced and 4 sent the text reads "Received 4 of the 12 bytes announced". With 4
    // announced and 10 sent it reads "Received 10 of the 4 bytes announced".
    QCOMPARE(s.recorder->end(0), QStringLiteral("Failed: Received %1 of the %2 bytes announced")
                                     .arg(content.size())
                                     .arg(announced));
    QVERIFY(!s.session->receiving());
    // Bytes past the announced size are kept too: with 4 announced and 10 sent, the file holds all
    // 10.
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("odd.txt"))), content);
    for (const QString &notice : s.recorder->notice_texts()) {
        QVERIFY2(!notice.contains(QStringLiteral("Received:")), qPrintable(notice));
        QVERIFY2(!notice.contains(QStringLiteral("SHA-256")), qPrintable(notice));
    }

    // The verdict is a mismatch even though the digests agree, and it carries the digest of what
    // arrived. It has to be read here, or start() below would take it for the answer to the next
    // file.
    if (verified) {
        const auto verdict = s.peer.read_packet();
        QVERIFY(verdict);
        QCOMPARE(
            wire_packet(verdict->type, verdict->payload),
            wire_packet(extension_codes::VERDICT,
                        encode_file_verdict({7, quint8(Verdict::MISMATCH), Sha256::of(content)})));
    }
    // The next file's FILE_ACK comes next: nothing else went out for this one.
    QVERIFY(start(s, 3, "next.txt"));
}

void tst_Receiving::second_start_takes_over()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 10, "first.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    // Waits until the chunk is counted, so the status saved next is the one it leaves behind.
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 5; }));
    const QString first_status = s.recorder->status(0);

    // No FILE_END or FILE_CANCEL comes first. The new FILE_START alone takes the receive away from
    // transfer 0 and opens transfer 1.
    QVERIFY(start(s, 6, "second.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abcdef"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(1));
    QCOMPARE(s.recorder->end(1), QStringLiteral("Complete"));
    // The replaced file keeps its 5 of 10 bytes, and none of the second file's bytes end up in it.
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("first.bin"))), QByteArray("12345"));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("second.bin"))), QByteArray("abcdef"));
    QCOMPARE(s.recorder->status(0), first_status);
    QCOMPARE(s.recorder->at(0).ends, 0);
    // The replaced transfer gets neither an end nor a new status, so it still counts as running
    // although no further bytes reach it.
    QVERIFY(s.session->running(0));

    // Cancelling the replaced transfer ends nothing else: no FILE_CANCEL goes out.
    s.session->cancel_transfer(0);
    QCOMPARE(s.recorder->at(0).ends, 0);
    QCOMPARE(s.recorder->end(1), QStringLiteral("Complete"));
    QCOMPARE(s.recorder->at(1).ends, 1);
    // start() has already read both acknowledgements, so an empty read means that neither the
    // finished file nor the cancel sent anything.
    QCOMPARE(s.peer.read_available(200), QByteArray());
}

// A FILE_START whose file cannot be made ends the earlier receive too: the earlier file keeps
// what it had, and neither transfer is changed by what the peer sends next.
void tst_Receiving::second_start_that_fails_ends_the_first()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 10, "first.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 5; }));
    const QString first_status = s.recorder->status(0);

    QVERIFY(!start(s, 6, ".."));
    QCOMPARE(s.recorder->end(1), QStringLiteral("Failed: Invalid file name"));
    QVERIFY(!s.session->receiving());
    // These 5 bytes would bring first.bin to the 10 announced. Had the refused start left it open,
    // it would now be completed.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.barrier());
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("first.bin"))), QByteArray("12345"));
    QCOMPARE(s.recorder->status(0), first_status);
    QCOMPARE(s.recorder->at(0).ends, 0);
    QCOMPARE(s.recorder->at(1).ends, 1);
    QVERIFY(!s.recorder->notice_texts().join(u'\n').contains(QStringLiteral("Received:")));
}

void tst_Receiving::peer_cancels()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 10, "partial.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    // A cancel from the sender gives the transfer a recorded end, unlike cancel_transfer() on this
    // side, which records none.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Failed: Cancelled by sender"));
    QVERIFY(!s.session->receiving());
    QCOMPARE(s.recorder->last_notice(), QStringLiteral("Transfer cancelled by peer"));
    // Again enough to reach the announced 10 bytes, so a receive left open would show as a second
    // end or a longer file.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.barrier());
    QCOMPARE(s.recorder->at(0).ends, 1);
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("partial.bin"))), QByteArray("12345"));
}

void tst_Receiving::packets_without_a_file_change_nothing()
{
    LinkedSession s;
    QVERIFY(s.link());
    // None of the three follows a FILE_START. Each has to be dropped without a transfer, a notice,
    // a file or an answer.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "stray"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(s.barrier());
    QCOMPARE(s.count(), TransferId(0));
    QVERIFY(s.recorder->notices.empty());
    QCOMPARE(entries(s.downloads.path()), QStringList());
    QCOMPARE(s.peer.read_available(100), QByteArray());
}

void tst_Receiving::cancel_received_file_with_link()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 10, "kept.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 5; }));

    // The local part is done when the call returns: the receive is over and the file closed
    // without any wait. The FILE_CANCEL for the peer is read afterwards.
    s.session->cancel_transfer(0);
    QVERIFY(!s.session->receiving());
    QVERIFY(!s.session->receive_file_open());
    const auto cancel = s.peer.read_packet();
    QVERIFY(cancel);
    QCOMPARE(wire_packet(cancel->type, cancel->payload), FILE_CANCEL_BYTES);

    // What the peer still sends for it is dropped; the transfer is never completed.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.barrier());
    // A local cancel leaves the transfer without an end, so running() stays true. What shows that
    // the later packets were dropped is the count, still 5 and not 10.
    QCOMPARE(s.recorder->at(0).ends, 0);
    QCOMPARE(s.recorder->at(0).done, quint64(5));
    QVERIFY(s.session->running(0));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("kept.bin"))), QByteArray("12345"));
}

void tst_Receiving::cancel_received_file_after_lost_link()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 10, "orphan.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "123"));
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 3; }));
    s.peer.close();
    // The session must have noticed the loss before the cancel, or this would repeat the case with
    // a live link. Cancelling still has to close the file when there is no peer to tell.
    QVERIFY(wait_until([&] { return !s.session->linked(); }));

    s.session->cancel_transfer(0);
    QCOMPARE(s.recorder->at(0).ends, 0);
    QVERIFY(!s.session->receiving());
    QVERIFY(!s.session->receive_file_open());
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("orphan.bin"))), QByteArray("123"));
}

void tst_Receiving::lost_link_leaves_receive_open()
{
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(start(s, 10, "open.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "1234"));
    QVERIFY(wait_until([&] { return s.session->bytes_received() == 4; }));
    // Kept for comparison: losing the link must leave the progress text as it was and must not
    // turn it into a failure.
    const QString status = s.recorder->status(0);
    s.peer.reset();
    QVERIFY(wait_until([&] { return !s.session->linked(); }));
    QCOMPARE(s.recorder->links_lost.size(), 1);
    QCOMPARE(s.recorder->status(0), status);
    QVERIFY(status.startsWith(QStringLiteral("Receiving... ")));
    QCOMPARE(s.recorder->at(0).ends, 0);
    QVERIFY(s.session->receiving());
    // The loss by itself does not close the file. Cancelling the transfer afterwards does, as the
    // test above shows.
    QVERIFY(s.session->receive_file_open());
}

// A write that fails fails the transfer at once and ends the receive: what follows neither
// reaches the file nor changes the transfer.
void tst_Receiving::failed_write_ends_the_receive()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");
    LinkedSession s;
    QVERIFY(s.link());
    // A download folder on a full disk: the file is made there, its writes go to /dev/full.
    s.session->set_received_file_maker([](const QString &folder, const QString &name, quint64) {
        // The file is really made in the folder, so its name is settled as usual, and only the
        // descriptor is exchanged. If it could not be made, the result is passed on unchanged.
        CreatedFile created = create_unique_file(folder, name);
        if (created.fd)
            created.fd = UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        return created;
    });
    // /dev/full can be opened and refuses only the writes, so the file is acknowledged as usual
    // and the failure comes with the first chunk.
    QVERIFY(start(s, 10, "full.bin"));

    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "12345"));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), u"Failed: No space left on device (download folder %1)"_s.arg(
                                     s.session->download_folder()));
    QVERIFY(!s.session->receiving());
    // Bytes whose write failed are not counted as received.
    QCOMPARE(s.session->bytes_received(), quint64(0));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "67890"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.barrier());
    // The late chunk and FILE_END must not add a second end to the failed transfer.
    QCOMPARE(s.recorder->at(0).ends, 1);
    QVERIFY(!s.recorder->notice_texts().join(u'\n').contains(QStringLiteral("Received:")));
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("full.bin"))), QByteArray());
}

void tst_Receiving::failed_acknowledgement_ends_the_receive()
{
    LinkedSession s;
    QVERIFY(s.link());
    // The link is gone by the time the session answers.
    s.sock->close();
    // With the socket closed no packet can come in, so the handlers are called directly. They
    // finish before returning, and the end can be checked without a wait.
    s.session->handle_file_start(QStringLiteral("late.bin"), 5);
    QCOMPARE(s.recorder->end(0), QStringLiteral("Failed: Failed to send acknowledgment"));
    QVERIFY(!s.session->receiving());
    // These are all 5 announced bytes. If the receive were still open, the FILE_END after them
    // would complete it.
    s.session->handle_file_chunk("12345");
    s.session->handle_file_end();
    QCOMPARE(s.recorder->at(0).ends, 1);
    QCOMPARE(read_file(s.downloads.filePath(QStringLiteral("late.bin"))), QByteArray());
}

void tst_Receiving::download_folder_applies_to_next_file()
{
    LinkedSession s;
    QVERIFY(s.link());
    QTemporaryDir other;
    QVERIFY(start(s, 3, "a.bin"));
    // The change comes while a.bin is under way. Its place was fixed at FILE_START, so it has to
    // finish in the old folder.
    s.session->set_download_directory(other.path());
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), QStringLiteral("Complete"));
    // With size 0 no chunk is needed, and FILE_END alone completes the file in the new folder.
    QVERIFY(start(s, 0, "b.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(1));
    QCOMPARE(s.recorder->end(1), QStringLiteral("Complete"));
    // Each folder must hold exactly its own file, so a copy or leftover in the other one would
    // show.
    QCOMPARE(entries(s.downloads.path()), QStringList{QStringLiteral("a.bin")});
    QCOMPARE(entries(other.path()), QStringList{QStringLiteral("b.bin")});
}

QUILLMOOR_CORE_TEST_MAIN(tst_Receiving)
#include "tst_receiving.moc"
