#include <atomic>

#include <QDir>
#include <QtTest>

#include "connection/identity.h"
#include "net/extensions.h"
#include "net/file_state.h"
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

constexpr quint32 VERIFY_RESUME = FEATURE_VERIFY | FEATURE_RESUME;
constexpr quint8 IDENTITY_PROOF = quint8(ExtensionPacketType::IDENTITY_PROOF);

// The peer's key, which it proves on each link as a copy of the program would.
const IdentityKey &owner_key()
{
    static const IdentityKey key = IdentityKey::generate();
    return key;
}

// Announces verify and resume; with a key, proves it as a copy of the program does, by the
// upgrade of the link, which the session must have been told to wait for (link_to_a_copy).
bool announce(Session &session, ScriptedPeer &peer, const QByteArray &session_hello,
              const IdentityKey *key = &owner_key())
{
    const QByteArrayList extensions{EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray()};
    if (!key) {
        Hello hello;
        hello.extensions = extensions;
        return peer.send_packet(HELLO, encode_hello(hello))
               && wait_until([&] { return session.peer_announcement().has_value(); })
               && session.peer_proven_key().isEmpty();
    }
    if (!upgrade_as_copy(session, peer, session_hello, *key, extensions)
        || !wait_until([&] { return session.peer_announcement().has_value(); }))
        return false;
    // The session's own proof, its answer to a HELLO that names identity, still goes.
    const auto answer = peer.read_packet();
    return answer && answer->type == IDENTITY_PROOF
           && session.peer_proven_key() == key->public_key();
}

bool announce(LinkedSession &w, const IdentityKey *key = &owner_key())
{
    return announce(*w.session, w.peer, w.session_hello, key);
}

// Links `peer` to the session in place of the peer before it.
bool relink(LinkedSession &w, ScriptedPeer &peer)
{
    w.peer.close();
    if (!wait_until([&] { return !w.session->linked(); }))
        return false;
    DirectSocketPtr sock = direct_socket_to(peer);
    if (!sock)
        return false;
    w.session->handle_incoming_connection(sock);
    const auto nickname = peer.read_packet();
    const auto hello = peer.read_packet();
    if (hello)
        w.session_hello = wire_packet(hello->type, hello->payload);
    return nickname && nickname->is(DataPacketType::NICKNAME) && hello && hello->type == HELLO;
}

// The sender's RESUME_ACCEPT for an offer of the first `offset` bytes of `content`.
QByteArray accept_of(const RawPacket &offer, const QByteArray &content, quint64 offset)
{
    const auto decoded = decode_resume_offer(offer.payload, quint64(content.size()));
    const ResumeOffer &o = std::get<ResumeOffer>(decoded);
    return encode_resume_accept({o.transfer_id, offset,
                                 resume_proof(o.challenge, o.transfer_id, offset,
                                              Sha256::of(content.first(qsizetype(offset))))});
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
    void closed_window_resumes_after_restart();
    void edited_record_never_leads_out_data();
    void edited_record_never_leads_out();
};

void tst_Resume::sender_answers_offers_data()
{
    QTest::addColumn<QString>("offer"); // what the peer answers FILE_START with
    QTest::addColumn<bool>("answered"); // the session answers with RESUME_ACCEPT and its proof
    QTest::addColumn<int>("withdraw");  // the peer's RESUME_REFUSE after the accept, or 0
    QTest::addColumn<bool>("resumed");  // chunks from the offset after the peer's FILE_ACK
    QTest::newRow("matching prefix") << u"good"_s << true << 0 << true;
    QTest::newRow("whole file there") << u"whole"_s << true << 0 << true;
    QTest::newRow("proof of another prefix") << u"good"_s << true << 1 << false;
    QTest::newRow("offset past size") << u"past"_s << false << 0 << false;
    QTest::newRow("offset zero") << u"zero"_s << false << 0 << false;
    QTest::newRow("challenge of the wrong length") << u"short"_s << false << 0 << false;
    QTest::newRow("another transfer's id") << u"other id"_s << false << 0 << false;
    QTest::newRow("accepted, then withdrawn") << u"good"_s << true << 3 << false;
}

// The session sends to a peer that speaks resume; the peer answers its FILE_START with an offer
// in place of FILE_ACK. Whatever the offer, the file that crosses is the right one, and only a
// prefix that the receiver confirmed is skipped.
void tst_Resume::sender_answers_offers()
{
    QFETCH(QString, offer);
    QFETCH(bool, answered);
    QFETCH(int, withdraw);
    QFETCH(bool, resumed);
    LinkedSession w;
    w.link_to_a_copy();
    QVERIFY(w.link());
    QVERIFY(announce(w));
    const QByteArray content = random_bytes(3 * CHUNK_SIZE + 5);
    const quint64 size = quint64(content.size());
    const quint64 offset = offer == u"whole" ? size : quint64(CHUNK_SIZE + 7);
    QVERIFY(
        w.session->send_file(write_file(w.downloads.filePath(u"out.bin"_s), content)).transfer_id);
    const auto start = w.peer.read_packet();
    QVERIFY(start && start->is(DataPacketType::FILE_START));
    const auto trailer =
        std::get<std::optional<FileStartTrailer>>(decode_file_start_trailer(start->payload));
    QVERIFY(trailer && trailer->features == VERIFY_RESUME);
    QCOMPARE(trailer->source_tag.size(), 8);

    const QByteArray challenge = random_bytes(32);
    QByteArray payload = encode_resume_offer({1, offset, challenge});
    if (offer == u"past")
        payload = encode_resume_offer({1, size + 1, challenge}); // the encoder does not check it
    else if (offer == u"zero")
        payload = QByteArray::fromHex("00000001") + QByteArray(8, '\0') + challenge;
    else if (offer == u"short")
        payload.chop(1);
    else if (offer == u"other id")
        payload = encode_resume_offer({2, offset, challenge});
    QVERIFY(w.peer.send_packet(OFFER, payload));
    if (answered) {
        // The proof is keyed with this offer's challenge, over the session's own prefix.
        const auto answer = w.peer.read_packet();
        QVERIFY(answer && answer->type == ACCEPT);
        QCOMPARE(
            answer->payload,
            encode_resume_accept({1, offset,
                                  resume_proof(challenge, 1, offset,
                                               Sha256::of(content.first(qsizetype(offset))))}));
    }
    if (withdraw)
        QVERIFY(w.peer.send_packet(REFUSE, encode_resume_refuse({1, quint8(withdraw)})));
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
    QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), u"Complete"_s);
}

void tst_Resume::receiver_offers_and_goes_on_data()
{
    QTest::addColumn<QString>("answer"); // the sender's answer to the session's offer
    QTest::addColumn<QString>("again");  // who sends the file again
    QTest::newRow("accepted") << u"accept"_s << u"same link"_s;
    QTest::newRow("accept of another offset, then the right one")
        << u"wrong offset"_s << u"same link"_s;
    QTest::newRow("proof of another prefix") << u"other prefix"_s << u"same link"_s;
    QTest::newRow("refused: the sender cannot read its prefix") << u"refuse"_s << u"same link"_s;
    QTest::newRow("another source tag") << u"other tag"_s << u"same link"_s;
    QTest::newRow("the same peer on a new link") << u"accept"_s << u"owner"_s;
    // Same name, size and tag, but not the peer that started the file: no offer at all.
    QTest::newRow("another peer with the same announcement") << u""_s << u"stranger"_s;
    QTest::newRow("a peer that proved no key") << u""_s << u"unproven"_s;
}

// The session receives part of a file, the sender cancels, then sends the same file again: the
// session offers the part it holds to the peer that started it, and goes on only when that
// sender proves the same prefix.
void tst_Resume::receiver_offers_and_goes_on()
{
    QFETCH(QString, answer);
    QFETCH(QString, again);
    TestEnvironment::clear_settings();
    LinkedSession w;
    w.link_to_a_copy();
    QVERIFY(w.link());
    const bool proven = again != u"unproven";
    QVERIFY(announce(w, proven ? &owner_key() : nullptr));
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
    QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), u"Failed: Cancelled by sender"_s);
    const QString partial = w.downloads.filePath(u"in.bin"_s);
    QCOMPARE(read_file(partial), content.first(part));
    // A file from a peer that proved no key is never recorded: none could resume it.
    QCOMPARE(w.session->partials().records().size(), proven ? 1u : 0u);

    ScriptedPeer other;
    ScriptedPeer *sender = &w.peer;
    if (again != u"same link") {
        QVERIFY(relink(w, other));
        sender = &other;
        const IdentityKey stranger = IdentityKey::generate();
        QVERIFY(announce(*w.session, other, w.session_hello,
                         again == u"owner"      ? &owner_key()
                         : again == u"stranger" ? &stranger
                                                : nullptr));
    }
    const QByteArray second_tag = answer == u"other tag" ? QByteArray("tag-2") : tag;
    QVERIFY(sender->send_packet(
        DataPacketType::FILE_START,
        encode_file_start_with_trailer(size, u"in.bin"_s, {2, VERIFY_RESUME, second_tag})));
    const auto reply = sender->read_packet();
    QVERIFY(reply);
    quint64 from = 0;
    if (answer == u"other tag" || answer.isEmpty()) {
        // Another version of the file, or another peer: no offer, a new file at once.
        QVERIFY(reply->is(DataPacketType::FILE_ACK));
    } else {
        QCOMPARE(reply->type, OFFER);
        // Only the length and a challenge: nothing of the content, no digest to build on.
        const auto offer = std::get<ResumeOffer>(decode_resume_offer(reply->payload, size));
        QCOMPARE(offer.transfer_id, 2u);
        QCOMPARE(offer.offset, part);
        QVERIFY(offer.challenge != Sha256::of(content.first(part)));
        if (answer == u"wrong offset")
            QVERIFY(sender->send_packet(ACCEPT, accept_of(*reply, content, part - 1)));
        if (answer == u"refuse") {
            QVERIFY(sender->send_packet(REFUSE, encode_resume_refuse({2, 2})));
        } else if (answer == u"other prefix") {
            QByteArray changed = content;
            changed[7] = char(changed[7] ^ 1);
            QVERIFY(sender->send_packet(ACCEPT, accept_of(*reply, changed, part)));
            // The session refuses the resume and takes the file from its start.
            const auto refusal = sender->read_packet();
            QVERIFY(refusal && refusal->type == REFUSE);
            QCOMPARE(refusal->payload, encode_resume_refuse({2, 1}));
        } else {
            QVERIFY(sender->send_packet(ACCEPT, accept_of(*reply, content, part)));
            from = part;
        }
        QVERIFY(sender->read_until(DataPacketType::FILE_ACK));
    }
    QVERIFY(!send_chunks(*sender, content.sliced(qsizetype(from))).isEmpty());
    QVERIFY(sender->send_packet(DIGEST, encode_file_digest({2, Sha256::of(content)})));
    QVERIFY(sender->send_packet(DataPacketType::FILE_END));
    const auto verdict = sender->read_packet();
    QVERIFY(verdict && verdict->type == VERDICT);
    QCOMPARE(verdict->payload, encode_file_verdict({2, 0, Sha256::of(content)}));
    QVERIFY(w.wait_end(1));
    QCOMPARE(w.recorder->end(1), u"Complete"_s);

    QStringList files = QDir(w.downloads.path()).entryList(QDir::Files, QDir::Name);
    if (from > 0) {
        QCOMPARE(files, QStringList{u"in.bin"_s});
        QCOMPARE(read_file(partial), content);
        // Complete: nothing is left to resume.
        QVERIFY(w.session->partials().records().empty());
    } else {
        // The partial file is left as it was; the whole file is under a new name.
        QCOMPARE(files.size(), 2);
        QCOMPARE(read_file(partial), content.first(part));
        files.removeAll(u"in.bin"_s);
        QCOMPARE(read_file(w.downloads.filePath(files.front())), content);
    }
}

// The user closes the receiving program early in a file, before its first checkpoint, while
// the listener still has a chunk on its way to the session. Started again, the session offers
// what it had when it closed, and the file goes on from there.
void tst_Resume::closed_window_resumes_after_restart()
{
    TestEnvironment::clear_settings();
    const QByteArray content = random_bytes(5 * CHUNK_SIZE + 3);
    const quint64 size = quint64(content.size());
    const quint64 part = 2 * CHUNK_SIZE;
    const FileStartTrailer first{1, VERIFY_RESUME, "tag"};
    QTemporaryDir downloads;
    auto session = std::make_unique<LinkedSession>();
    LinkedSession &w = *session;
    w.session->set_download_directory(downloads.path());
    w.link_to_a_copy();
    QVERIFY(w.link());
    QVERIFY(announce(w));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_START,
                               encode_file_start_with_trailer(size, u"closed.bin"_s, first)));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(!send_chunks(w.peer, content.first(part)).isEmpty());
    QVERIFY(w.barrier());
    // A chunk the listener has read off the socket, but the session has not handled yet, as
    // when the user's Ctrl+Q comes between them: no event is processed until the close.
    const QByteArray chunk = wire_packet(6, content.sliced(part, CHUNK_SIZE));
    QVERIFY(w.peer.send_raw(chunk));
    QDeadlineTimer bound(5000);
    while ((unsent_bytes(w.peer.fd()) != 0 || unread_bytes(w.sock->raw_socket()) != 0)
           && !bound.hasExpired())
        QThread::yieldCurrentThread();
    QCOMPARE(unread_bytes(w.sock->raw_socket()), 0);
    w.session->close();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(read_file(downloads.filePath(u"closed.bin"_s)), content.first(part));
    session.reset();

    LinkedSession restarted;
    restarted.session->set_download_directory(downloads.path());
    restarted.link_to_a_copy();
    QVERIFY(restarted.link());
    QVERIFY(announce(restarted));
    QVERIFY(restarted.peer.send_packet(
        DataPacketType::FILE_START,
        encode_file_start_with_trailer(size, u"closed.bin"_s, {1, VERIFY_RESUME, "tag"})));
    const auto offer = restarted.peer.read_packet();
    QVERIFY(offer);
    QCOMPARE(offer->type, OFFER);
    QCOMPARE(std::get<ResumeOffer>(decode_resume_offer(offer->payload, size)).offset, part);
    QVERIFY(restarted.peer.send_packet(ACCEPT, accept_of(*offer, content, part)));
    QVERIFY(restarted.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(!send_chunks(restarted.peer, content.sliced(qsizetype(part))).isEmpty());
    QVERIFY(restarted.peer.send_packet(DIGEST, encode_file_digest({1, Sha256::of(content)})));
    QVERIFY(restarted.peer.send_packet(DataPacketType::FILE_END));
    const auto verdict = restarted.peer.read_packet();
    QVERIFY(verdict && verdict->type == VERDICT);
    QCOMPARE(verdict->payload, encode_file_verdict({1, 0, Sha256::of(content)}));
    QCOMPARE(read_file(downloads.filePath(u"closed.bin"_s)), content);
}

void tst_Resume::edited_record_never_leads_out_data()
{
    QTest::addColumn<bool>("writing"); // marked as cut mid-write, which cuts the file back
    QTest::newRow("a stopped transfer's record") << false;
    QTest::newRow("a record cut mid-write") << true;
}

// A store edited, or restored from elsewhere, whose record names a file out of the download
// folder with its device, inode, size and prefix digest all right: no offer, and that file
// is neither cut nor written.
void tst_Resume::edited_record_never_leads_out()
{
    QFETCH(bool, writing);
    TestEnvironment::clear_settings();
    QTemporaryDir elsewhere;
    const QByteArray outside = random_bytes(2 * CHUNK_SIZE);
    const QString victim = write_file(elsewhere.filePath(u"in.bin"_s), outside);
    const std::optional<FileState> state = state_of_regular_entry(victim);
    QVERIFY(state);
    const quint64 size = 4 * CHUNK_SIZE;
    {
        PartialStore store(PartialStore::default_path());
        store.put({u"in.bin"_s, size, "tag", victim, state->identity, CHUNK_SIZE,
                   Sha256::of(outside.first(CHUNK_SIZE)), state->size, state->mtime_ns, writing,
                   owner_key().public_key()});
        QCOMPARE(store.save(), std::nullopt);
    }
    StdoutCapture out;
    LinkedSession w;
    QCOMPARE(w.session->partials().records().size(), 1u);
    w.link_to_a_copy();
    QVERIFY(w.link());
    QVERIFY(announce(w));
    QVERIFY(w.peer.send_packet(
        DataPacketType::FILE_START,
        encode_file_start_with_trailer(size, u"in.bin"_s, {1, VERIFY_RESUME, "tag"})));
    const auto reply = w.peer.read_packet();
    QVERIFY(reply && reply->is(DataPacketType::FILE_ACK));
    const QByteArray content = random_bytes(qsizetype(size));
    QVERIFY(!send_chunks(w.peer, content).isEmpty());
    QVERIFY(w.peer.send_packet(DIGEST, encode_file_digest({1, Sha256::of(content)})));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), u"Complete"_s);
    QCOMPARE(read_file(w.downloads.filePath(u"in.bin"_s)), content);
    QCOMPARE(read_file(victim), outside);
    QCOMPARE(out.lines().filter(u"is not a file directly inside the download folder"_s).size(), 1);
    QVERIFY(w.session->partials().records().empty());
}

QUILLMOOR_CORE_TEST_MAIN(tst_Resume)
#include "tst_resume.moc"
