#include <QDir>
#include <QtTest>

#include "net/extensions.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "transfer/sha256.h"
#include "support/extension_codes.h"
#include "support/window_access.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using namespace extension_codes;

constexpr quint32 VERIFY_RESUME = FEATURE_VERIFY | FEATURE_RESUME;

bool announce(LinkedWindow &w)
{
    Hello hello;
    hello.extensions = {EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray()};
    return w.peer.send_packet(HELLO, encode_hello(hello))
           && wait_until([&] { return bool(inside(w.window).peer_hello); });
}

// Chunks until another packet comes, which is returned too.
std::pair<QByteArray, std::optional<RawPacket>> read_chunks(ScriptedPeer &peer)
{
    QByteArray content;
    while (auto packet = peer.read_packet()) {
        if (!packet->is(DataPacketType::FILE_CHUNK))
            return {content, packet};
        content += packet->payload;
    }
    return {content, std::nullopt};
}

QByteArray send_chunks(ScriptedPeer &peer, const QByteArray &bytes)
{
    for (qsizetype at = 0; at < bytes.size(); at += CHUNK_SIZE)
        if (!peer.send_packet(DataPacketType::FILE_CHUNK, bytes.mid(at, CHUNK_SIZE)))
            return {};
    return bytes;
}

} // namespace

class tst_Resume : public QObject
{
    Q_OBJECT

private slots:
    void sender_answers_offers_data();
    void sender_answers_offers();
    void receiver_offers_and_goes_on_data();
    void receiver_offers_and_goes_on();
};

void tst_Resume::sender_answers_offers_data()
{
    QTest::addColumn<QString>("offer"); // what the peer answers FILE_START with
    QTest::addColumn<QString>("reply"); // what the window answers: accept, refuse or nothing
    QTest::addColumn<bool>("resumed");  // chunks from the offset after the peer's FILE_ACK
    QTest::newRow("matching prefix") << u"good"_s << u"accept"_s << true;
    QTest::newRow("whole file there") << u"whole"_s << u"accept"_s << true;
    QTest::newRow("lying digest") << u"lie"_s << u"refuse"_s << false;
    QTest::newRow("offset past size") << u"past"_s << u""_s << false;
    QTest::newRow("offset zero") << u"zero"_s << u""_s << false;
    QTest::newRow("digest of the wrong length") << u"short"_s << u""_s << false;
    QTest::newRow("another transfer's id") << u"other id"_s << u""_s << false;
    QTest::newRow("accepted, then withdrawn") << u"withdrawn"_s << u"accept"_s << false;
}

// The window sends to a peer that speaks resume; the peer answers its FILE_START with an offer
// in place of FILE_ACK. Whatever the offer, the file that crosses is the right one, and only a
// verified prefix is skipped.
void tst_Resume::sender_answers_offers()
{
    QFETCH(QString, offer);
    QFETCH(QString, reply);
    QFETCH(bool, resumed);
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(announce(w));
    const QByteArray content = random_bytes(3 * CHUNK_SIZE + 5);
    const quint64 size = quint64(content.size());
    const quint64 offset = offer == u"whole" ? size : quint64(CHUNK_SIZE + 7);
    inside(w.window).selected_file_path = write_file(w.downloads.filePath(u"out.bin"_s), content);
    w.window->send_file();
    const auto start = w.peer.read_packet();
    QVERIFY(start && start->is(DataPacketType::FILE_START));
    const auto trailer =
        std::get<std::optional<FileStartTrailer>>(decode_file_start_trailer(start->payload));
    QVERIFY(trailer && trailer->features == VERIFY_RESUME);
    QCOMPARE(trailer->source_tag.size(), 8);

    const QByteArray prefix = Sha256::of(content.first(qsizetype(offset)));
    QByteArray payload = encode_resume_offer({1, offset, prefix});
    if (offer == u"lie")
        payload = encode_resume_offer({1, offset, Sha256::of("another file")});
    else if (offer == u"past")
        payload = encode_resume_offer({1, size + 1, prefix}); // the encoder does not check it
    else if (offer == u"zero")
        payload = QByteArray::fromHex("00000001") + QByteArray(8, '\0') + prefix; // not encodable
    else if (offer == u"short")
        payload.chop(1);
    else if (offer == u"other id")
        payload = encode_resume_offer({2, offset, prefix});
    QVERIFY(w.peer.send_packet(OFFER, payload));
    if (reply == u"accept") {
        const auto answer = w.peer.read_packet();
        QVERIFY(answer && answer->type == ACCEPT);
        QCOMPARE(answer->payload, encode_resume_accept({1, offset}));
    } else if (reply == u"refuse") {
        const auto answer = w.peer.read_packet();
        QVERIFY(answer && answer->type == REFUSE);
        QCOMPARE(answer->payload, encode_resume_refuse({1, 1}));
    }
    if (offer == u"withdrawn")
        QVERIFY(w.peer.send_packet(REFUSE, encode_resume_refuse({1, 3})));
    // A dropped offer leaves the send waiting for FILE_ACK; what follows it shows the offer had
    // no effect: the first packet after it is byte 0.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
    const auto [chunks, next] = read_chunks(w.peer);
    const QByteArray expected = resumed ? content.sliced(qsizetype(offset)) : content;
    QCOMPARE(chunks.size(), expected.size());
    QVERIFY(chunks == expected);
    QVERIFY(next && next->type == DIGEST);
    // The digest covers the whole file, the prefix that did not cross included.
    QCOMPARE(next->payload, encode_file_digest({1, Sha256::of(content)}));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_END));
    QVERIFY(w.peer.send_packet(VERDICT, encode_file_verdict({1, 0, Sha256::of(content)})));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
}

void tst_Resume::receiver_offers_and_goes_on_data()
{
    QTest::addColumn<QString>("answer"); // the sender's answer to the window's offer
    QTest::newRow("accepted") << u"accept"_s;
    QTest::newRow("accept of another offset, then the right one") << u"wrong offset"_s;
    QTest::newRow("refused: the prefix differs") << u"refuse"_s;
    QTest::newRow("another source tag") << u"other tag"_s;
}

// The window receives part of a file, the sender cancels, then sends the same file again: the
// window offers the part it holds, and goes on only when the sender accepts.
void tst_Resume::receiver_offers_and_goes_on()
{
    QFETCH(QString, answer);
    TestEnvironment::clear_settings();
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(announce(w));
    const QByteArray content = random_bytes(4 * CHUNK_SIZE + 11);
    const quint64 size = quint64(content.size());
    const QByteArray tag = "tag-1";
    const quint64 part = 2 * CHUNK_SIZE;
    QVERIFY(w.peer.send_packet(
        DataPacketType::FILE_START,
        encode_file_start_with_trailer(size, u"in.bin"_s, {1, VERIFY_RESUME, tag})));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(!send_chunks(w.peer, content.first(part)).isEmpty());
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Cancelled by sender"; }));
    const QString partial = w.downloads.filePath(u"in.bin"_s);
    QCOMPARE(read_file(partial), content.first(part));

    const QByteArray second_tag = answer == u"other tag" ? QByteArray("tag-2") : tag;
    QVERIFY(w.peer.send_packet(
        DataPacketType::FILE_START,
        encode_file_start_with_trailer(size, u"in.bin"_s, {2, VERIFY_RESUME, second_tag})));
    const auto reply = w.peer.read_packet();
    QVERIFY(reply);
    quint64 from = 0;
    if (answer == u"other tag") {
        // Another version of the file: no offer, a new file at once.
        QVERIFY(reply->is(DataPacketType::FILE_ACK));
    } else {
        QCOMPARE(reply->type, OFFER);
        QCOMPARE(reply->payload, encode_resume_offer({2, part, Sha256::of(content.first(part))}));
        if (answer == u"wrong offset")
            QVERIFY(w.peer.send_packet(ACCEPT, encode_resume_accept({2, part - 1})));
        if (answer == u"refuse") {
            QVERIFY(w.peer.send_packet(REFUSE, encode_resume_refuse({2, 1})));
        } else {
            QVERIFY(w.peer.send_packet(ACCEPT, encode_resume_accept({2, part})));
            from = part;
        }
        QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    }
    QVERIFY(!send_chunks(w.peer, content.sliced(qsizetype(from))).isEmpty());
    QVERIFY(w.peer.send_packet(DIGEST, encode_file_digest({2, Sha256::of(content)})));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    const auto verdict = w.peer.read_packet();
    QVERIFY(verdict && verdict->type == VERDICT);
    QCOMPARE(verdict->payload, encode_file_verdict({2, 0, Sha256::of(content)}));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));

    QStringList files = QDir(w.downloads.path()).entryList(QDir::Files, QDir::Name);
    if (from > 0) {
        QCOMPARE(files, QStringList{u"in.bin"_s});
        QCOMPARE(read_file(partial), content);
        // Complete: nothing is left to resume.
        QVERIFY(inside(w.window).partial_store.records().empty());
    } else {
        // The partial file is left as it was; the whole file is under a new name.
        QCOMPARE(files.size(), 2);
        QCOMPARE(read_file(partial), content.first(part));
        files.removeAll(u"in.bin"_s);
        QCOMPARE(read_file(w.downloads.filePath(files.front())), content);
    }
}

QUILLMOOR_TEST_MAIN(tst_Resume)
#include "tst_resume.moc"
