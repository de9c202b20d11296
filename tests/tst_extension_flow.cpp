/*
 * Drives a real Session from the far end of a link through a scripted peer, and checks both the
 * bytes on the wire and what the user is shown: the row's end, the notices and the tooltip.
 * Whether the peer sends a HELLO decides between the base flow and the extension flow; a transfer
 * then runs from FILE_START over FILE_ACK and the chunks to FILE_END, a verdict or a cancel. Order
 * matters: a HELLO must be handled before a send starts, and a barrier must pass before a test
 * claims that a packet had no effect. Transfer ids on the wire are separate from the recorder's
 * rows, which count from 0.
 */
#include <QFile>
#include <QtTest>

#include "net/extensions.h"
#include "support/extension_codes.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/sha256.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using namespace extension_codes;

// Sets nothing but the extension names, so the peer announces no key or nonce of its own.
QByteArray hello_naming(const QByteArrayList &names)
{
    Hello hello;
    hello.extensions = names;
    return encode_hello(hello);
}

const QByteArrayList BOTH{EXT_VERIFY.toByteArray(), EXT_RECEIVER_CANCEL.toByteArray()};

// The id is the one carried on the wire. The third trailer field stays empty, as no test here
// needs it.
QByteArray trailer_start(quint64 size, const QString &name, quint32 id, quint32 features)
{
    return encode_file_start_with_trailer(size, name, {id, features, {}});
}

QString tooltip(const LinkedSession &s, TransferId id)
{
    return s.recorder->at(id).tooltip;
}

// Proves with a CHAT that all the peer sent before it was handled.
bool chat_barrier(LinkedSession &s, const QString &text)
{
    // Packets on one link are handled in order, so once this text shows up, what was sent before
    // it is done. The text must be new to the session, or the wait would end at once on an older
    // message.
    return s.peer.send_packet(DataPacketType::CHAT, text.toUtf8())
           && wait_until([&] { return s.recorder->messages.contains(text); });
}

// The session's last notices, oldest first.
QStringList last_notices(const LinkedSession &s, qsizetype n)
{
    return s.recorder->notice_texts().mid(s.recorder->notices.size() - n);
}

// Joining with a newline keeps a part from matching across the end of one notice and the start of
// the next.
bool any_notice_has(const LinkedSession &s, const QString &part)
{
    return s.recorder->notice_texts().join(u'\n').contains(part);
}

// Chunks until another packet comes, which is returned too.
struct Chunks {
    QByteArray content;
    int count = 0;
    // The packet that ended the run of chunks; empty if reading gave no further packet.
    std::optional<RawPacket> next;
};

Chunks read_chunks(ScriptedPeer &peer)
{
    Chunks chunks;
    // The packet that is not a chunk has already been taken from the stream, so it is handed back
    // in `next`; otherwise the caller would lose a FILE_END or FILE_CANCEL.
    while (auto packet = peer.read_packet()) {
        if (!packet->is(DataPacketType::FILE_CHUNK)) {
            chunks.next = packet;
            break;
        }
        chunks.content += packet->payload;
        ++chunks.count;
    }
    return chunks;
}

// A session linked to an extension peer, sending `content` to it: the peer has read the
// FILE_START, whose trailer is returned.
std::optional<FileStartTrailer> start_send(LinkedSession &s, const QByteArray &content,
                                           const QByteArrayList &peer_speaks = BOTH)
{
    // The file may go out only after the session has handled the HELLO. Started earlier, the send
    // could still treat the peer as a base one and leave out the trailer.
    if (!s.peer.send_packet(HELLO, hello_naming(peer_speaks))
        || !wait_until([&] { return bool(s.session->peer_announcement()); }))
        return std::nullopt;
    if (!s.session->send_file(write_file(s.downloads.filePath(u"out.bin"_s), content)).transfer_id)
        return std::nullopt;
    // Reads exactly one packet, so anything the session sent ahead of FILE_START makes the helper
    // fail.
    const auto start = s.peer.read_packet();
    if (!start || !start->is(DataPacketType::FILE_START))
        return std::nullopt;
    auto trailer = decode_file_start_trailer(start->payload);
    if (!std::holds_alternative<std::optional<FileStartTrailer>>(trailer))
        return std::nullopt;
    // The inner optional is empty when FILE_START carries no trailer. Callers therefore cannot
    // tell that from a failed step, and take both as a failure.
    return std::get<std::optional<FileStartTrailer>>(trailer);
}

} // namespace

// Every test creates its own LinkedSession, so rows, notices and transfer ids start afresh each
// time.
class tst_ExtensionFlow : public QObject
{
    Q_OBJECT

private slots:
    void base_peer_gets_base_bytes_and_one_hello();
    void base_sender_gets_base_answers();
    void verified_receive_data();
    void verified_receive();
    void verified_send_data();
    void verified_send();
    void receiver_cancel_stops_the_sender();
    void cancel_toward_extension_sender_data();
    void cancel_toward_extension_sender();
    void hostile_extension_packets_data();
    void hostile_extension_packets();
};

// A peer that speaks only the base protocol: the HELLO is the one packet more, and a send to
// it is the base flow byte for byte, shown with the base texts only.
void tst_ExtensionFlow::base_peer_gets_base_bytes_and_one_hello()
{
    LinkedSession s;
    // Links by hand instead of through link(), because the first bytes are themselves under test
    // and the nickname has to be set before the connection is handled.
    const DirectSocketPtr sock = direct_socket_to(s.peer);
    QVERIFY(sock);
    QVERIFY(s.session->set_nickname(u"Ada"_s));
    s.session->handle_incoming_connection(sock);
    // The expected HELLO is built up field by field and compared in encoded form, so an extra,
    // missing or changed field shows. The identity is added after the connection is handled, since
    // the nonce belongs to this link.
    Hello own;
    own.extensions = SPOKEN_EXTENSIONS;
    own.software = u"Quillmoor 3.5"_s;
    // With the installation's key and this link's nonce.
    s.session->announce_link_identity(own);
    QVERIFY(!own.public_key.isEmpty());
    QVERIFY(!own.nonce.isEmpty());
    // The packet types are written as numbers to pin the values on the wire, not just the names in
    // the code.
    QCOMPARE(s.peer.read_available(300),
             wire_packet(3, "Ada") + wire_packet(16, encode_hello(own)));

    // Not a multiple of CHUNK_SIZE, so the content ends in a short piece of 5 bytes.
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 5);
    QVERIFY(
        s.session->send_file(write_file(s.downloads.filePath(u"out.bin"_s), content)).transfer_id);
    const auto start = s.peer.read_packet();
    QVERIFY(start);
    // Puts the packet back together and compares all of it, so a trailer after the name would fail
    // here.
    QCOMPARE(wire_packet(start->type, start->payload), file_start_bytes(content.size(), "out.bin"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    const Chunks chunks = read_chunks(s.peer);
    QVERIFY(chunks.content == content);
    // FILE_END comes straight after the last chunk: a FILE_DIGEST in between would land in `next`
    // and fail this check.
    QVERIFY(chunks.next && chunks.next->is(DataPacketType::FILE_END));
    QVERIFY(chunks.next->payload.isEmpty());
    // The row completes although the peer answers nothing after FILE_END, since a base peer knows
    // no verdicts.
    QVERIFY(s.wait_end(0) && s.recorder->end(0) == u"Complete");
    QCOMPARE(s.recorder->last_notice(), u"File sent"_s);
    QVERIFY(!any_notice_has(s, u"SHA-256"_s));
    QVERIFY(tooltip(s, 0).isEmpty());
    // Nothing more came after FILE_END.
    QVERIFY(s.peer.read_available(300).isEmpty());
}

// A base sender, even one whose FILE_START has bytes after the name, gets FILE_ACK and, on the
// receiving user's cancel, FILE_CANCEL: no verdict, no rejection.
void tst_ExtensionFlow::base_sender_gets_base_answers()
{
    LinkedSession s;
    QVERIFY(s.link());
    // The trailer asks for verification, but this peer never sent a HELLO, so the session must
    // treat those bytes as meaningless.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_START,
                               trailer_start(3, u"a.bin"_s, 1, FEATURE_VERIFY)));
    auto ack = s.peer.read_packet();
    QVERIFY(ack && wire_packet(ack->type, ack->payload) == wire_packet(9));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(s.wait_end(0) && s.recorder->end(0) == u"Complete");
    QCOMPARE(s.recorder->last_notice(), u"Received: a.bin"_s);

    // Announces 10 bytes and delivers 3, which keeps the second transfer open until it is
    // cancelled.
    QVERIFY(s.peer.send_raw(file_start_bytes(10, "b.bin")));
    ack = s.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    // Makes sure the chunk was handled first, so that the cancel hits a transfer in progress.
    QVERIFY(s.barrier());
    s.session->cancel_transfer(1);
    // Compares everything the peer can read, so one empty FILE_CANCEL has to be the whole answer.
    QCOMPARE(s.peer.read_available(300), wire_packet(8));
    QVERIFY(!any_notice_has(s, u"SHA-256"_s));
}

void tst_ExtensionFlow::verified_receive_data()
{
    // The transfer under test has id 7 in all rows, so a digest_id of 8 names one that does not
    // exist.
    QTest::addColumn<int>("digests"); // FILE_DIGESTs sent: 0, or 1 and then a repeat or not
    QTest::addColumn<bool>("right_digest");
    QTest::addColumn<quint32>("digest_id");
    QTest::addColumn<quint8>("verdict");
    QTest::newRow("match") << 1 << true << 7u << quint8(Verdict::MATCH);
    QTest::newRow("digest differs") << 1 << false << 7u << quint8(Verdict::MISMATCH);
    // With no digest sent, the right_digest value has no effect in this row.
    QTest::newRow("no digest") << 0 << true << 7u << quint8(Verdict::NO_DIGEST);
    QTest::newRow("digest of another transfer") << 1 << true << 8u << quint8(Verdict::NO_DIGEST);
    QTest::newRow("a second, wrong digest") << 2 << true << 7u << quint8(Verdict::MATCH);
}

// An extension sender's verified file: the verdict's bytes, the row, the chat and the file.
void tst_ExtensionFlow::verified_receive()
{
    QFETCH(int, digests);
    QFETCH(bool, right_digest);
    QFETCH(quint32, digest_id);
    QFETCH(quint8, verdict);
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(s.peer.send_packet(HELLO, hello_naming(BOTH)));
    // One full chunk and 17 bytes more, so the hash has to run on across two packets.
    const QByteArray content = random_bytes(CHUNK_SIZE + 17);
    const QByteArray sha = Sha256::of(content);
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_START,
                               trailer_start(content.size(), u"v.bin"_s, 7, FEATURE_VERIFY)));
    QVERIFY(s.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, content.first(CHUNK_SIZE)));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, content.sliced(CHUNK_SIZE)));
    QByteArray told = right_digest ? sha : Sha256::of("something else");
    if (digests > 0)
        QVERIFY(s.peer.send_packet(DIGEST, encode_file_digest({digest_id, told})));
    // This one names the right transfer with a wrong hash. The verdict can be MATCH only if the
    // first digest is kept and the repeat ignored.
    if (digests > 1)
        QVERIFY(s.peer.send_packet(DIGEST, encode_file_digest({7, Sha256::of("x")})));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    const auto answer = s.peer.read_packet();
    QVERIFY(answer);
    // The verdict carries the hash the session computed itself, even when no digest came or the
    // one that came was wrong.
    QCOMPARE(wire_packet(answer->type, answer->payload),
             wire_packet(VERDICT, encode_file_verdict({7, verdict, sha})));

    const QString hex = Sha256::hex(sha);
    QCOMPARE(hex, QString::fromLatin1(sha.toHex()));
    // Checked for every row, so the file is on disk under its own name even after a mismatch, and
    // already there when the verdict has been sent.
    QCOMPARE(read_file(s.downloads.filePath(u"v.bin"_s)), content);
    if (verdict == quint8(Verdict::MATCH)) {
        QVERIFY(s.wait_end(0));
        QCOMPARE(s.recorder->end(0), u"Complete"_s);
        QCOMPARE(last_notices(s, 2), (QStringList{u"Received: v.bin"_s, u"SHA-256 "_s + hex}));
        QVERIFY(tooltip(s, 0).contains(u"SHA-256 "_s + hex));
    } else {
        QVERIFY(s.wait_end(0));
        // A missing digest ends the same way as a differing one: both rows show a checksum
        // mismatch.
        QCOMPARE(s.recorder->end(0), u"Failed: Checksum mismatch"_s);
        QVERIFY(!any_notice_has(s, u"Received:"_s));
        QCOMPARE(s.recorder->last_notice(), u"Checksum mismatch: v.bin"_s);
        QVERIFY(tooltip(s, 0).contains(u"Receiver's SHA-256 "_s + hex));
    }
}

void tst_ExtensionFlow::verified_send_data()
{
    // The text is more than a label: verified_send looks at how it begins and ends to choose the
    // verdicts to send.
    QTest::addColumn<QString>("answers"); // what the peer sends after FILE_END
    QTest::addColumn<QString>("status");
    QTest::newRow("match") << u"match"_s << u"Complete"_s;
    QTest::newRow("mismatch") << u"mismatch"_s << u"Failed: Checksum mismatch"_s;
    QTest::newRow("not kept") << u"not kept"_s << u"Failed: Receiver could not keep the file"_s;
    QTest::newRow("another transfer's, then the match") << u"other match"_s << u"Complete"_s;
    QTest::newRow("none") << u""_s << u"Failed: Receiver did not confirm the checksum"_s;
}

// A send to an extension peer: trailer, FILE_DIGEST of the bytes sent before FILE_END, and the
// row settled by the verdict alone.
void tst_ExtensionFlow::verified_send()
{
    QFETCH(QString, answers);
    QFETCH(QString, status);
    LinkedSession s;
    QVERIFY(s.link());
    SendTiming timing;
    // Only the row without an answer is meant to run into the timeout, so it gets 300 ms. The
    // others get 20 seconds, so that a slow machine does not fail them.
    timing.verdict_timeout = std::chrono::milliseconds(answers.isEmpty() ? 300 : 20000);
    s.session->set_send_waits(timing);
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 1);
    const QByteArray sha = Sha256::of(content);
    const auto trailer = start_send(s, content);
    QVERIFY(trailer);
    // The first send has id 1 on the wire but row 0 in the recorder. Id 0 is not available, as
    // packets that carry it are dropped.
    QCOMPARE(trailer->transfer_id, 1u);
    // Both features are set because start_send announced both extensions by default.
    QCOMPARE(trailer->features, quint32(FEATURE_VERIFY | FEATURE_RECEIVER_CANCEL));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    const Chunks chunks = read_chunks(s.peer);
    QVERIFY(chunks.content == content);
    QVERIFY(chunks.next);
    // The first packet after the chunks must be the digest: the receiver needs it before FILE_END
    // to judge the file.
    QCOMPARE(wire_packet(chunks.next->type, chunks.next->payload),
             wire_packet(DIGEST, encode_file_digest({1, sha})));
    QVERIFY(s.peer.read_until(DataPacketType::FILE_END));
    // FILE_END does not finish a verified send; it stays active until a verdict comes or the wait
    // runs out.
    QVERIFY(s.session->sending_on_current_link());

    const QByteArray other = Sha256::of("other");
    if (answers.startsWith(u"other")) {
        // Names transfer 2 while 1 is being sent. The barrier shows that it was handled, and the
        // row must still be open.
        QVERIFY(s.peer.send_packet(VERDICT, encode_file_verdict({2, 0, sha})));
        QVERIFY(s.barrier());
        QCOMPARE(s.recorder->at(0).ends, 0);
    }
    // "mismatch" ends in "match" too, so the beginning has to be checked as well. "other match"
    // passes and sends the real verdict after the stray one.
    if (answers.endsWith(u"match") && !answers.startsWith(u"mis"))
        QVERIFY(s.peer.send_packet(VERDICT, encode_file_verdict({1, 0, sha})));
    else if (answers == u"mismatch")
        QVERIFY(s.peer.send_packet(VERDICT, encode_file_verdict({1, 1, other})));
    else if (answers == u"not kept")
        QVERIFY(s.peer.send_packet(VERDICT, encode_file_verdict({1, 3, QByteArray(32, 0)})));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), status);
    // The row can end a little before the send is taken down, so this waits instead of checking
    // once.
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));
    const QString hex = Sha256::hex(sha);
    if (answers.endsWith(u"match") && !answers.startsWith(u"mis")) {
        QCOMPARE(last_notices(s, 2), (QStringList{u"File sent"_s, u"SHA-256 "_s + hex}));
        QVERIFY(tooltip(s, 0).contains(u"SHA-256 "_s + hex));
    } else {
        // A failed check must not leave a notice that claims success.
        QVERIFY(!any_notice_has(s, u"File sent"_s));
    }
    if (answers == u"mismatch")
        QVERIFY(tooltip(s, 0).contains(u"Receiver's SHA-256 "_s + Sha256::hex(other)));
}

// FILE_REJECT stops the send before its next chunk; the row and the chat say who stopped it.
void tst_ExtensionFlow::receiver_cancel_stops_the_sender()
{
    LinkedSession s;
    QVERIFY(s.link());
    SendTiming timing;
    // Thirty chunks with 100 ms between them take about three seconds, long enough for the
    // rejection to arrive in the middle.
    timing.chunk_pause = std::chrono::milliseconds(100);
    s.session->set_send_waits(timing);
    const auto trailer = start_send(s, random_bytes(30 * CHUNK_SIZE));
    QVERIFY(trailer && trailer->has(FEATURE_RECEIVER_CANCEL));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_ACK));
    // Reading one chunk first proves that the send is under way before it is rejected.
    const auto first = s.peer.read_packet();
    QVERIFY(first && first->is(DataPacketType::FILE_CHUNK));
    // A rejection for another transfer is dropped; the send goes on.
    QVERIFY(s.peer.send_packet(REJECT, encode_file_reject({9, 1})));
    QVERIFY(s.peer.send_packet(REJECT, encode_file_reject({1, 1})));
    const Chunks rest = read_chunks(s.peer);
    // One more chunk is allowed, because it may have left before the rejection was handled.
    QVERIFY2(rest.count <= 1, qPrintable(QString::number(rest.count)));
    // The sender still closes the transfer with FILE_CANCEL, so the peer sees a definite end after
    // its rejection.
    QVERIFY(rest.next && rest.next->is(DataPacketType::FILE_CANCEL));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), u"Failed: Cancelled by receiver"_s);
    QCOMPARE(s.recorder->last_notice(), u"File not sent: Cancelled by receiver"_s);
    QVERIFY(wait_until([&] { return !s.session->sending_on_current_link(); }));
}

void tst_ExtensionFlow::cancel_toward_extension_sender_data()
{
    QTest::addColumn<quint32>("features");
    QTest::addColumn<QByteArray>("expected");
    // In the expected FILE_REJECT, 5 is the id from the FILE_START and 1 is the same reason code
    // that a sender shows as "Cancelled by receiver".
    QTest::newRow("receiver-cancel set") << quint32(FEATURE_VERIFY | FEATURE_RECEIVER_CANCEL)
                                         << wire_packet(REJECT, encode_file_reject({5, 1}));
    QTest::newRow("verify only") << quint32(FEATURE_VERIFY) << wire_packet(8);
}

// The receiving user's cancel: FILE_REJECT in place of FILE_CANCEL, only when the trailer asks.
void tst_ExtensionFlow::cancel_toward_extension_sender()
{
    QFETCH(quint32, features);
    QFETCH(QByteArray, expected);
    LinkedSession s;
    QVERIFY(s.link());
    // The HELLO names both extensions in both rows, so a difference in the answer can come only
    // from the features in the trailer.
    QVERIFY(s.peer.send_packet(HELLO, hello_naming(BOTH)));
    // Ten bytes are announced and three sent, so the file is still incomplete when the user
    // cancels.
    QVERIFY(
        s.peer.send_packet(DataPacketType::FILE_START, trailer_start(10, u"c.bin"_s, 5, features)));
    QVERIFY(s.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(s.barrier());
    s.session->cancel_transfer(0);
    // Checked without waiting: the receive must be over by the time cancel_transfer returns.
    QVERIFY(!s.session->receiving());
    QCOMPARE(s.peer.read_available(300), expected);
    // The sender's FILE_CANCEL that follows changes nothing.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(s.barrier());
    // The user's own cancel does not count as an end in the recorder, and the peer's late
    // FILE_CANCEL must not add one.
    QCOMPARE(s.recorder->at(0).ends, 0);
    QVERIFY(!any_notice_has(s, u"cancelled by peer"_s));
}

void tst_ExtensionFlow::hostile_extension_packets_data()
{
    QTest::addColumn<QByteArray>("packet");
    // A part of the line the session prints when it drops the packet, so each row also pins the
    // reason for the drop.
    QTest::addColumn<QString>("line");
    const QByteArray sha = QByteArray(32, 'a');
    // A digest is a 4-byte id and a 32-byte hash, 36 bytes in all. This row sends 35 and the next
    // one 37.
    QTest::newRow("digest of the wrong length")
        << wire_packet(DIGEST, encode_file_digest({4, sha}).chopped(1)) << u"payload ends"_s;
    QTest::newRow("digest too long")
        << wire_packet(DIGEST, encode_file_digest({4, sha}) + 'x') << u"fixed size"_s;
    QTest::newRow("digest with id 0")
        << wire_packet(DIGEST, QByteArray(4, 0) + sha) << u"transfer id 0"_s;
    // Well formed, but the file being received has id 4.
    QTest::newRow("digest with a lying id")
        << wire_packet(DIGEST, encode_file_digest({99, sha})) << u"not the verified file"_s;
    QTest::newRow("verdict of the wrong length")
        << wire_packet(VERDICT, encode_file_verdict({4, 0, sha}) + 'x') << u"fixed size"_s;
    // Uses the id of the file being received. A verdict belongs to a send, so the matching number
    // must not be enough.
    QTest::newRow("verdict for no send")
        << wire_packet(VERDICT, encode_file_verdict({4, 0, sha})) << u"no verified send"_s;
    QTest::newRow("reject for no send")
        << wire_packet(REJECT, encode_file_reject({4, 1})) << u"no send that takes one"_s;
    // The payload is 4 + 2 + (1048576 - 6) bytes, exactly 1 MiB, and begins like a proper HELLO,
    // so its size is what gets it dropped.
    QTest::newRow("HELLO of 1 MiB")
        << wire_packet(HELLO, "QMEX" + QByteArray(2, 1) + QByteArray((1 << 20) - 6, 0))
        << u"longer than its limit"_s;
    // The length is given because the literal contains a zero byte, where the text would otherwise
    // end.
    QTest::newRow("HELLO without magic")
        << wire_packet(HELLO, QByteArray("QMEY\0\1", 6)) << u"does not begin with QMEX"_s;
    // The last two of the ten bytes announce an entry of 64 bytes, but only three follow. "abc" is
    // added separately so that the hex escape does not take its letters as digits.
    QTest::newRow("HELLO with a runaway entry")
        << wire_packet(HELLO, QByteArray("QMEX\0\1\0\1\0\x40", 10) + "abc") << u"payload ends"_s;
    // Valid in itself, and it names more extensions than the first HELLO did, so accepting it
    // would show in the later check of the extensions.
    QTest::newRow("a second HELLO") << wire_packet(HELLO, hello_naming(BOTH)) << u"second HELLO"_s;
    QTest::newRow("progress for no send") << wire_packet(24, encode_verify_progress({4, 1, 2}))
                                          << u"VERIFY_PROGRESS for transfer 4 dropped"_s;
    // Written out as hex: id 4, then 3 done out of a total of 2, each in eight bytes.
    QTest::newRow("progress past its total")
        << wire_packet(24, QByteArray::fromHex("00000004"
                                               "0000000000000003"
                                               "0000000000000002"))
        << u"Dropped extension packet 24"_s;
    QTest::newRow("resume offer unannounced")
        << wire_packet(quint8(ExtensionPacketType::RESUME_OFFER), QByteArray(44, 1))
        << u"RESUME_OFFER dropped: no send takes one"_s;
}

// Malformed or misdirected extension packets while a verified file is being received: each is
// dropped with a line, the link stays, the file and the peer's standing are untouched.
void tst_ExtensionFlow::hostile_extension_packets()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, line);
    LinkedSession s;
    QVERIFY(s.link());
    QVERIFY(s.peer.send_packet(HELLO, hello_naming({EXT_VERIFY.toByteArray()})));
    // Id 4 is the one most rows refer to, which puts their packets as close as possible to a real
    // transfer.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_START,
                               trailer_start(3, u"h.bin"_s, 4, FEATURE_VERIFY)));
    QVERIFY(s.peer.read_until(DataPacketType::FILE_ACK));
    // All three bytes are in but FILE_END is not, so the transfer is still open when the packet
    // under test arrives.
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    // Created only now, so that lines printed while linking cannot satisfy the check.
    StdoutCapture output;
    QVERIFY(s.peer.send_raw(packet));
    // The chat coming through also proves that the stream is still in step after the dropped
    // packet.
    QVERIFY(chat_barrier(s, u"after the packet"_s));
    QVERIFY2(!output.lines().filter(line).isEmpty(), qPrintable(output.lines().join(u'\n')));
    QVERIFY(s.session->linked());
    QVERIFY(s.session->peer_announcement());
    // The list must still be that of the first HELLO, untouched by a second or a malformed one.
    QCOMPARE(s.session->peer_announcement()->extensions, QByteArrayList{EXT_VERIFY.toByteArray()});

    // The transfer still verifies as it should.
    QVERIFY(s.peer.send_packet(DIGEST, encode_file_digest({4, Sha256::of("abc")})));
    QVERIFY(s.peer.send_packet(DataPacketType::FILE_END));
    const auto verdict = s.peer.read_until(DataPacketType(VERDICT));
    QVERIFY(verdict);
    // The verdict byte comes after the 4-byte transfer id.
    QCOMPARE(quint8(verdict->payload[4]), quint8(Verdict::MATCH));
    QVERIFY(s.wait_end(0));
    QCOMPARE(s.recorder->end(0), u"Complete"_s);
}

QUILLMOOR_CORE_TEST_MAIN(tst_ExtensionFlow)
#include "tst_extension_flow.moc"
