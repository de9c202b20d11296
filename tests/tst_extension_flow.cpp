#include <QFile>
#include <QTableWidgetItem>
#include <QtTest>

#include "net/extensions.h"
#include "support/linked_window.h"
#include "support/stdout_capture.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/sha256.h"
#include "support/extension_codes.h"
#include "support/window_access.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using namespace extension_codes;

QByteArray hello_naming(const QByteArrayList &names)
{
    Hello hello;
    hello.extensions = names;
    return encode_hello(hello);
}

const QByteArrayList BOTH{EXT_VERIFY.toByteArray(), EXT_RECEIVER_CANCEL.toByteArray()};

QByteArray trailer_start(quint64 size, const QString &name, quint32 id, quint32 features)
{
    return encode_file_start_with_trailer(size, name, {id, features, {}});
}

QString tooltip(const LinkedWindow &w, TransferId id)
{
    return inside(w.window).transfer_table->item(w.row(id), 4)->toolTip();
}

// Proves with a CHAT that all the peer sent before it was handled.
bool chat_barrier(LinkedWindow &w, const QString &text)
{
    return w.peer.send_packet(DataPacketType::CHAT, text.toUtf8())
           && wait_until([&] { return w.chat().contains(text); });
}

// Chunks until another packet comes, which is returned too.
struct Chunks {
    QByteArray content;
    int count = 0;
    std::optional<RawPacket> next;
};

Chunks read_chunks(ScriptedPeer &peer)
{
    Chunks chunks;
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

// A window linked to an extension peer, sending `content` to it: the peer has read the
// FILE_START, whose trailer is returned.
std::optional<FileStartTrailer> start_send(LinkedWindow &w, const QByteArray &content,
                                           const QByteArrayList &peer_speaks = BOTH)
{
    if (!w.peer.send_packet(HELLO, hello_naming(peer_speaks))
        || !wait_until([&] { return bool(inside(w.window).peer_hello); }))
        return std::nullopt;
    inside(w.window).selected_file_path = write_file(w.downloads.filePath(u"out.bin"_s), content);
    w.window->send_file();
    const auto start = w.peer.read_packet();
    if (!start || !start->is(DataPacketType::FILE_START))
        return std::nullopt;
    auto trailer = decode_file_start_trailer(start->payload);
    if (!std::holds_alternative<std::optional<FileStartTrailer>>(trailer))
        return std::nullopt;
    return std::get<std::optional<FileStartTrailer>>(trailer);
}

} // namespace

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
    LinkedWindow w;
    const DirectSocketPtr sock = direct_socket_to(w.peer);
    QVERIFY(sock);
    inside(w.window).local_nickname = u"Ada"_s;
    w.window->handle_incoming_connection(sock);
    Hello own;
    own.extensions = SPOKEN_EXTENSIONS;
    own.software = u"Quillmoor 3.5"_s;
    // With the installation's key and this link's nonce.
    QVERIFY(inside(w.window).link_identity);
    inside(w.window).link_identity->announce(own);
    QCOMPARE(w.peer.read_available(300),
             wire_packet(3, "Ada") + wire_packet(16, encode_hello(own)));

    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 5);
    inside(w.window).selected_file_path = write_file(w.downloads.filePath(u"out.bin"_s), content);
    w.window->send_file();
    const auto start = w.peer.read_packet();
    QVERIFY(start);
    QCOMPARE(wire_packet(start->type, start->payload), file_start_bytes(content.size(), "out.bin"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const Chunks chunks = read_chunks(w.peer);
    QVERIFY(chunks.content == content);
    QVERIFY(chunks.next && chunks.next->is(DataPacketType::FILE_END));
    QVERIFY(chunks.next->payload.isEmpty());
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(w.chat().endsWith(u"--- File sent ---\n"_s));
    QVERIFY(!w.chat().contains(u"SHA-256"_s));
    QVERIFY(tooltip(w, 0).isEmpty());
    // Nothing more came after FILE_END.
    QVERIFY(w.peer.read_available(300).isEmpty());
}

// A base sender, even one whose FILE_START has bytes after the name, gets FILE_ACK and, on the
// receiving user's cancel, FILE_CANCEL: no verdict, no rejection.
void tst_ExtensionFlow::base_sender_gets_base_answers()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_START,
                               trailer_start(3, u"a.bin"_s, 1, FEATURE_VERIFY)));
    auto ack = w.peer.read_packet();
    QVERIFY(ack && wire_packet(ack->type, ack->payload) == wire_packet(9));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QVERIFY(w.chat().endsWith(u"--- Received: a.bin ---\n"_s));

    QVERIFY(w.peer.send_raw(file_start_bytes(10, "b.bin")));
    ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.barrier());
    w.click_cancel(1);
    QCOMPARE(w.peer.read_available(300), wire_packet(8));
    QVERIFY(!w.chat().contains(u"SHA-256"_s));
}

void tst_ExtensionFlow::verified_receive_data()
{
    QTest::addColumn<int>("digests"); // FILE_DIGESTs sent: 0, or 1 and then a repeat or not
    QTest::addColumn<bool>("right_digest");
    QTest::addColumn<quint32>("digest_id");
    QTest::addColumn<quint8>("verdict");
    QTest::newRow("match") << 1 << true << 7u << quint8(Verdict::MATCH);
    QTest::newRow("digest differs") << 1 << false << 7u << quint8(Verdict::MISMATCH);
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
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(HELLO, hello_naming(BOTH)));
    const QByteArray content = random_bytes(CHUNK_SIZE + 17);
    const QByteArray sha = Sha256::of(content);
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_START,
                               trailer_start(content.size(), u"v.bin"_s, 7, FEATURE_VERIFY)));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.first(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.sliced(CHUNK_SIZE)));
    QByteArray told = right_digest ? sha : Sha256::of("something else");
    if (digests > 0)
        QVERIFY(w.peer.send_packet(DIGEST, encode_file_digest({digest_id, told})));
    if (digests > 1)
        QVERIFY(w.peer.send_packet(DIGEST, encode_file_digest({7, Sha256::of("x")})));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    const auto answer = w.peer.read_packet();
    QVERIFY(answer);
    QCOMPARE(wire_packet(answer->type, answer->payload),
             wire_packet(VERDICT, encode_file_verdict({7, verdict, sha})));

    const QString hex = Sha256::hex(sha);
    QCOMPARE(hex, QString::fromLatin1(sha.toHex()));
    QCOMPARE(read_file(w.downloads.filePath(u"v.bin"_s)), content);
    if (verdict == quint8(Verdict::MATCH)) {
        QCOMPARE(w.status(0), u"✅ Complete"_s);
        QVERIFY2(
            w.chat().endsWith(u"--- Received: v.bin ---\n\n--- SHA-256 "_s + hex + u" ---\n"_s),
            qPrintable(w.chat()));
        QVERIFY(tooltip(w, 0).contains(u"SHA-256 "_s + hex));
    } else {
        QCOMPARE(w.status(0), u"❌ Failed: Checksum mismatch"_s);
        QVERIFY(!w.chat().contains(u"Received:"_s));
        QVERIFY(w.chat().endsWith(u"--- Checksum mismatch: v.bin ---\n"_s));
        QVERIFY(tooltip(w, 0).contains(u"Receiver's SHA-256 "_s + hex));
    }
}

void tst_ExtensionFlow::verified_send_data()
{
    QTest::addColumn<QString>("answers"); // what the peer sends after FILE_END
    QTest::addColumn<QString>("status");
    QTest::newRow("match") << u"match"_s << u"✅ Complete"_s;
    QTest::newRow("mismatch") << u"mismatch"_s << u"❌ Failed: Checksum mismatch"_s;
    QTest::newRow("not kept") << u"not kept"_s << u"❌ Failed: Receiver could not keep the file"_s;
    QTest::newRow("another transfer's, then the match") << u"other match"_s << u"✅ Complete"_s;
    QTest::newRow("none") << u""_s << u"❌ Failed: Receiver did not confirm the checksum"_s;
}

// A send to an extension peer: trailer, FILE_DIGEST of the bytes sent before FILE_END, and the
// row settled by the verdict alone.
void tst_ExtensionFlow::verified_send()
{
    QFETCH(QString, answers);
    QFETCH(QString, status);
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).send_timing.verdict_timeout =
        std::chrono::milliseconds(answers.isEmpty() ? 300 : 20000);
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 1);
    const QByteArray sha = Sha256::of(content);
    const auto trailer = start_send(w, content);
    QVERIFY(trailer);
    QCOMPARE(trailer->transfer_id, 1u);
    QCOMPARE(trailer->features, quint32(FEATURE_VERIFY | FEATURE_RECEIVER_CANCEL));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const Chunks chunks = read_chunks(w.peer);
    QVERIFY(chunks.content == content);
    QVERIFY(chunks.next);
    QCOMPARE(wire_packet(chunks.next->type, chunks.next->payload),
             wire_packet(DIGEST, encode_file_digest({1, sha})));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_END));
    QVERIFY(!inside(w.window).send_file_button->isEnabled());

    const QByteArray other = Sha256::of("other");
    if (answers.startsWith(u"other")) {
        QVERIFY(w.peer.send_packet(VERDICT, encode_file_verdict({2, 0, sha})));
        QVERIFY(w.barrier());
        QVERIFY(w.cancel_enabled(0));
    }
    if (answers.endsWith(u"match") && !answers.startsWith(u"mis"))
        QVERIFY(w.peer.send_packet(VERDICT, encode_file_verdict({1, 0, sha})));
    else if (answers == u"mismatch")
        QVERIFY(w.peer.send_packet(VERDICT, encode_file_verdict({1, 1, other})));
    else if (answers == u"not kept")
        QVERIFY(w.peer.send_packet(VERDICT, encode_file_verdict({1, 3, QByteArray(32, 0)})));
    QVERIFY(wait_until([&] { return w.status(0) == status; }));
    QVERIFY(inside(w.window).send_file_button->isEnabled());
    const QString hex = Sha256::hex(sha);
    if (answers.endsWith(u"match") && !answers.startsWith(u"mis")) {
        QVERIFY(w.chat().endsWith(u"--- File sent ---\n\n--- SHA-256 "_s + hex + u" ---\n"_s));
        QVERIFY(tooltip(w, 0).contains(u"SHA-256 "_s + hex));
    } else {
        QVERIFY(!w.chat().contains(u"File sent"_s));
    }
    if (answers == u"mismatch")
        QVERIFY(tooltip(w, 0).contains(u"Receiver's SHA-256 "_s + Sha256::hex(other)));
}

// FILE_REJECT stops the send before its next chunk; the row and the chat say who stopped it.
void tst_ExtensionFlow::receiver_cancel_stops_the_sender()
{
    LinkedWindow w;
    QVERIFY(w.link());
    inside(w.window).send_timing.chunk_pause = std::chrono::milliseconds(100);
    const auto trailer = start_send(w, random_bytes(30 * CHUNK_SIZE));
    QVERIFY(trailer && trailer->has(FEATURE_RECEIVER_CANCEL));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const auto first = w.peer.read_packet();
    QVERIFY(first && first->is(DataPacketType::FILE_CHUNK));
    // A rejection for another transfer is dropped; the send goes on.
    QVERIFY(w.peer.send_packet(REJECT, encode_file_reject({9, 1})));
    QVERIFY(w.peer.send_packet(REJECT, encode_file_reject({1, 1})));
    const Chunks rest = read_chunks(w.peer);
    QVERIFY2(rest.count <= 1, qPrintable(QString::number(rest.count)));
    QVERIFY(rest.next && rest.next->is(DataPacketType::FILE_CANCEL));
    QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Cancelled by receiver"; }));
    QVERIFY(w.chat().endsWith(u"--- File not sent: Cancelled by receiver ---\n"_s));
    QVERIFY(inside(w.window).send_file_button->isEnabled());
}

void tst_ExtensionFlow::cancel_toward_extension_sender_data()
{
    QTest::addColumn<quint32>("features");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("receiver-cancel set") << quint32(FEATURE_VERIFY | FEATURE_RECEIVER_CANCEL)
                                         << wire_packet(REJECT, encode_file_reject({5, 1}));
    QTest::newRow("verify only") << quint32(FEATURE_VERIFY) << wire_packet(8);
}

// The receiving user's cancel: FILE_REJECT in place of FILE_CANCEL, only when the trailer asks.
void tst_ExtensionFlow::cancel_toward_extension_sender()
{
    QFETCH(quint32, features);
    QFETCH(QByteArray, expected);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(HELLO, hello_naming(BOTH)));
    QVERIFY(
        w.peer.send_packet(DataPacketType::FILE_START, trailer_start(10, u"c.bin"_s, 5, features)));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    QVERIFY(w.barrier());
    w.click_cancel(0);
    QCOMPARE(w.status(0), u"❌ Cancelled"_s);
    QCOMPARE(w.peer.read_available(300), expected);
    // The sender's FILE_CANCEL that follows changes nothing.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(w.barrier());
    QCOMPARE(w.status(0), u"❌ Cancelled"_s);
    QVERIFY(!w.chat().contains(u"cancelled by peer"_s));
}

void tst_ExtensionFlow::hostile_extension_packets_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("line");
    const QByteArray sha = QByteArray(32, 'a');
    QTest::newRow("digest of the wrong length")
        << wire_packet(DIGEST, encode_file_digest({4, sha}).chopped(1)) << u"payload ends"_s;
    QTest::newRow("digest too long")
        << wire_packet(DIGEST, encode_file_digest({4, sha}) + 'x') << u"fixed size"_s;
    QTest::newRow("digest with id 0")
        << wire_packet(DIGEST, QByteArray(4, 0) + sha) << u"transfer id 0"_s;
    QTest::newRow("digest with a lying id")
        << wire_packet(DIGEST, encode_file_digest({99, sha})) << u"not the verified file"_s;
    QTest::newRow("verdict of the wrong length")
        << wire_packet(VERDICT, encode_file_verdict({4, 0, sha}) + 'x') << u"fixed size"_s;
    QTest::newRow("verdict for no send")
        << wire_packet(VERDICT, encode_file_verdict({4, 0, sha})) << u"no verified send"_s;
    QTest::newRow("reject for no send")
        << wire_packet(REJECT, encode_file_reject({4, 1})) << u"no send that takes one"_s;
    QTest::newRow("HELLO of 1 MiB")
        << wire_packet(HELLO, "QMEX" + QByteArray(2, 1) + QByteArray((1 << 20) - 6, 0))
        << u"longer than its limit"_s;
    QTest::newRow("HELLO without magic")
        << wire_packet(HELLO, QByteArray("QMEY\0\1", 6)) << u"does not begin with QMEX"_s;
    QTest::newRow("HELLO with a runaway entry")
        << wire_packet(HELLO, QByteArray("QMEX\0\1\0\1\0\x40", 10) + "abc") << u"payload ends"_s;
    QTest::newRow("a second HELLO") << wire_packet(HELLO, hello_naming(BOTH)) << u"second HELLO"_s;
    QTest::newRow("progress for no send") << wire_packet(24, encode_verify_progress({4, 1, 2}))
                                          << u"VERIFY_PROGRESS for transfer 4 dropped"_s;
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
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(w.peer.send_packet(HELLO, hello_naming({EXT_VERIFY.toByteArray()})));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_START,
                               trailer_start(3, u"h.bin"_s, 4, FEATURE_VERIFY)));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
    StdoutCapture output;
    QVERIFY(w.peer.send_raw(packet));
    QVERIFY(chat_barrier(w, u"after the packet"_s));
    QVERIFY2(!output.lines().filter(line).isEmpty(), qPrintable(output.lines().join(u'\n')));
    QVERIFY(inside(w.window).current_peer_socket);
    QCOMPARE(inside(w.window).peer_hello->extensions, QByteArrayList{EXT_VERIFY.toByteArray()});

    // The transfer still verifies as it should.
    QVERIFY(w.peer.send_packet(DIGEST, encode_file_digest({4, Sha256::of("abc")})));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    const auto verdict = w.peer.read_until(DataPacketType(VERDICT));
    QVERIFY(verdict);
    QCOMPARE(quint8(verdict->payload[4]), quint8(Verdict::MATCH));
    QCOMPARE(w.status(0), u"✅ Complete"_s);
}

QUILLMOOR_TEST_MAIN(tst_ExtensionFlow)
#include "tst_extension_flow.moc"
