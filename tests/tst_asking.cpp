#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/extensions.h"
#include "support/linked_session.h"
#include "support/peer_link.h"
#include "support/test_data.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

// A linked session that asks before receiving.
struct AskingSession : LinkedSession {
    AskingSession() { session->set_ask_before_receiving(true); }

    // FILE_START from the peer, handled: its transfer exists.
    bool offer(quint64 size, const QByteArray &name)
    {
        const TransferId before = count();
        return peer.send_raw(file_start_bytes(size, name))
               && wait_until([&] { return count() > before; });
    }

    // The session sends a NICKNAME now: the next packet the peer reads is it, unless the
    // session sent something else before.
    std::optional<RawPacket> next_after_probe()
    {
        session->set_nickname(u"Probe %1"_s.arg(++probes));
        return peer.read_packet();
    }
    bool nothing_sent_before_probe()
    {
        const auto packet = next_after_probe();
        return packet && packet->is(DataPacketType::NICKNAME)
               && packet->payload == u"Probe %1"_s.arg(probes).toUtf8();
    }

    int probes = 0;
};

// Two sessions in this process, each with a key of its own: `a` serves on a port the system
// picks, `b` links to it.
struct TwoSessions {
    bool link()
    {
        a.link_to_a_copy();
        b.link_to_a_copy();
        if (!a.session->start_server(0)
            || !wait_until([&] { return a.session->listening_port() != 0; }))
            return false;
        b.session->connect_to_peer(u"127.0.0.1"_s, a.session->listening_port());
        return b.session->linked() && wait_until([&] { return a.session->linked(); });
    }
    bool hellos()
    {
        return wait_until(
            [&] { return a.session->peer_announcement() && b.session->peer_announcement(); });
    }
    bool send(const QString &name, const QByteArray &content)
    {
        return bool(
            a.session->send_file(write_file(a.downloads.filePath(name), content)).transfer_id);
    }

    LinkedSession a;
    LinkedSession b;
};

} // namespace

class tst_Asking : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void accept_takes_the_file();
    void unaccepted_offer_ends_data();
    void unaccepted_offer_ends();
    void always_accept_by_address();
    void second_offer_withdraws_the_first();
    void offer_withdrawn_data();
    void offer_withdrawn();
    void base_sender_gives_up_after_decline();
    void extension_sender_ends_at_once_data();
    void extension_sender_ends_at_once();
    void accept_after_the_sender_gave_up_data();
    void accept_after_the_sender_gave_up();
    void accepted_offer_without_a_start_data();
    void accepted_offer_without_a_start();
    void accepted_resume_without_an_answer();
    void always_accept_by_key();
    void replayed_announcement_gains_nothing();
    void asking_off_ignores_trust();
};

void tst_Asking::accept_takes_the_file()
{
    AskingSession w;
    QVERIFY(w.link());
    QVERIFY(w.barrier()); // the peer's nickname is known before the offer
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 17);
    QVERIFY(w.offer(quint64(content.size()), "report.pdf"));

    QCOMPARE(w.recorder->at(0).direction, TransferDirection::RECEIVE);
    QCOMPARE(w.recorder->status(0), u"Waiting for your OK..."_s);
    QVERIFY(w.session->has_waiting_offer());
    QCOMPARE(w.recorder->offers_waiting.size(), 1u);
    const ReceiveOffer offer = w.recorder->offers_waiting.at(0);
    QCOMPARE(offer.nickname, u"Barrier 1"_s);
    QCOMPARE(offer.address, u"127.0.0.1"_s);
    QCOMPARE(offer.file_name, u"report.pdf"_s);
    QCOMPARE(offer.size, quint64(content.size()));

    // Nothing is made or answered yet, and bytes sent ahead of the answer go nowhere.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "early bytes"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QVERIFY(w.nothing_sent_before_probe());
    QVERIFY(entries(w.downloads.path()).isEmpty());
    QCOMPARE(w.recorder->at(0).ends, 0);

    w.session->answer_offer(0, OfferAnswer::ACCEPTED, false);
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(!w.session->has_waiting_offer());
    QCOMPARE(w.recorder->status(0), u"Starting..."_s);
    QVERIFY(w.session->trust().list().empty());

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.first(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.sliced(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), u"Complete"_s);
    QCOMPARE(entries(w.downloads.path()), QStringList{u"report.pdf"_s});
    QVERIFY(read_file(w.downloads.filePath(u"report.pdf"_s)) == content);
    QCOMPARE(w.recorder->last_notice(), u"Received: report.pdf"_s);
}

void tst_Asking::unaccepted_offer_ends_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("end"); // empty: the transfer does not end, as a cancel leaves it
    QTest::newRow("declined") << u"decline"_s << u"Failed: Declined"_s;
    QTest::newRow("lapsed") << u"lapse"_s << u"Failed: Not answered in time"_s;
    QTest::newRow("row cancelled") << u"cancel"_s << QString();
}

// However the offer ends unaccepted: no file, no FILE_ACK, later bytes dropped.
void tst_Asking::unaccepted_offer_ends()
{
    QFETCH(QString, how);
    QFETCH(QString, end);
    AskingSession w;
    QVERIFY(w.link());
    QVERIFY(w.offer(1000, "unwanted.bin"));
    QVERIFY(w.session->has_waiting_offer());

    if (how == u"decline")
        w.session->answer_offer(0, OfferAnswer::DECLINED, false);
    else if (how == u"lapse")
        w.session->answer_offer(0, OfferAnswer::LAPSED, false);
    else if (how == u"cancel")
        w.session->cancel_transfer(0);
    QCOMPARE(w.recorder->end(0), end);
    QVERIFY(!w.session->has_waiting_offer());
    if (how == u"cancel")
        QCOMPARE(w.recorder->offers_withdrawn, std::vector<TransferId>{0});

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(1000)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QVERIFY(w.nothing_sent_before_probe());
    QCOMPARE(w.recorder->end(0), end);
    QCOMPARE(w.recorder->at(0).ends, end.isEmpty() ? 0 : 1);
    QVERIFY(entries(w.downloads.path()).isEmpty());
    QVERIFY(!w.recorder->notice_texts().join(u'\n').contains(u"Received:"_s));
}

void tst_Asking::always_accept_by_address()
{
    AskingSession w;
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "first.txt"));
    // A base peer proves nothing: trust is by its address.
    QVERIFY(w.recorder->offers_waiting.at(0).verified_key.isEmpty());
    w.session->answer_offer(0, OfferAnswer::ACCEPTED, true);
    auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.session->trust().is_trusted_address(u"127.0.0.1"_s));
    QCOMPARE(w.session->trust().list().size(), std::size_t(1));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "one"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), u"Complete"_s);

    // The next file from that address goes through without an offer.
    QVERIFY(w.offer(3, "second.txt"));
    QVERIFY(!w.session->has_waiting_offer());
    QCOMPARE(w.recorder->offers_waiting.count(1), 0u);
    ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "two"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.wait_end(1));
    QCOMPARE(w.recorder->end(1), u"Complete"_s);
    QCOMPARE(read_file(w.downloads.filePath(u"second.txt"_s)), QByteArray("two"));

    // Removed from the trusted peers, the address is asked about again.
    QVERIFY(w.session->trust().remove(w.session->trust().list().front()));
    QVERIFY(w.offer(3, "third.txt"));
    QVERIFY(w.session->has_waiting_offer());
    QCOMPARE(w.recorder->offers_waiting.count(2), 1u);
    QCOMPARE(w.recorder->status(2), u"Waiting for your OK..."_s);
}

// As a second FILE_START takes over a receive, a second offer takes over from the first. The
// first one fails, since nothing is left that could still take it.
void tst_Asking::second_offer_withdraws_the_first()
{
    AskingSession w;
    QVERIFY(w.link());
    QVERIFY(w.offer(5, "first.txt"));
    QVERIFY(w.offer(6, "second.txt"));
    QCOMPARE(w.recorder->end(0), u"Failed: Replaced by a newer offer"_s);
    QCOMPARE(w.recorder->offers_withdrawn, std::vector<TransferId>{0});
    QCOMPARE(w.recorder->offers_waiting.at(1).file_name, u"second.txt"_s);
    QCOMPARE(w.recorder->status(1), u"Waiting for your OK..."_s);

    w.session->answer_offer(1, OfferAnswer::ACCEPTED, false);
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "second"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.wait_end(1));
    QCOMPARE(w.recorder->end(1), u"Complete"_s);
    QCOMPARE(entries(w.downloads.path()), QStringList{u"second.txt"_s});
    QCOMPARE(w.recorder->at(0).ends, 1);
}

void tst_Asking::offer_withdrawn_data()
{
    QTest::addColumn<bool>("lose_link");
    QTest::newRow("sender cancels") << false;
    QTest::newRow("link lost") << true;
}

void tst_Asking::offer_withdrawn()
{
    QFETCH(bool, lose_link);
    AskingSession w;
    QVERIFY(w.link());
    QVERIFY(w.offer(5, "gone.txt"));
    if (lose_link) {
        w.peer.close();
        QVERIFY(w.wait_end(0));
        QCOMPARE(w.recorder->end(0), u"Failed: Connection lost"_s);
    } else {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
        QVERIFY(w.wait_end(0));
        QCOMPARE(w.recorder->end(0), u"Failed: Cancelled by sender"_s);
        QCOMPARE(w.recorder->last_notice(), u"Transfer cancelled by peer"_s);
    }
    QVERIFY(!w.session->has_waiting_offer());
    QCOMPARE(w.recorder->offers_withdrawn, std::vector<TransferId>{0});
    QVERIFY(entries(w.downloads.path()).isEmpty());
}

// A base sender hears nothing of a decline: its own wait for FILE_ACK ends the send.
void tst_Asking::base_sender_gives_up_after_decline()
{
    TwoSessions two;
    two.b.session->set_ask_before_receiving(true);
    SendTiming timing;
    timing.ack_timeout = 1500ms;
    two.a.session->set_send_waits(timing);
    two.a.session->set_extensions({}); // a sender that speaks the base protocol only
    QVERIFY(two.link());
    QVERIFY(two.send(u"declined.bin"_s, random_bytes(5000)));
    QVERIFY(wait_until([&] { return two.b.session->has_waiting_offer(); }));
    QCOMPARE(two.b.recorder->status(0), u"Waiting for your OK..."_s);
    two.b.session->answer_offer(0, OfferAnswer::DECLINED, false);
    QCOMPARE(two.b.recorder->end(0), u"Failed: Declined"_s);

    QVERIFY(two.a.wait_end(0));
    QCOMPARE(two.a.recorder->end(0),
             u"Failed: Receiver did not acknowledge - transfer cancelled"_s);
    QVERIFY(entries(two.b.downloads.path()).isEmpty());
    QCOMPARE(two.b.recorder->end(0), u"Failed: Declined"_s);
    QCOMPARE(two.b.recorder->at(0).ends, 1);
}

void tst_Asking::extension_sender_ends_at_once_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("receiver"); // empty: not ended, as a cancel leaves it
    QTest::addColumn<QString>("sender");
    QTest::newRow("declined") << u"decline"_s << u"Failed: Declined"_s
                              << u"Failed: Declined by receiver"_s;
    QTest::newRow("lapsed") << u"lapse"_s << u"Failed: Not answered in time"_s
                            << u"Failed: Receiver did not answer"_s;
    QTest::newRow("row cancelled")
        << u"cancel"_s << QString() << u"Failed: Cancelled by receiver"_s;
}

// A sender of this program hears of the answer at once, well before its 90 s wait is out.
void tst_Asking::extension_sender_ends_at_once()
{
    QFETCH(QString, how);
    QFETCH(QString, receiver);
    QFETCH(QString, sender);
    TwoSessions two;
    two.b.session->set_ask_before_receiving(true);
    QVERIFY(two.link());
    QVERIFY(two.hellos());
    QVERIFY(two.send(u"x.bin"_s, random_bytes(5000)));
    QVERIFY(wait_until([&] { return two.b.session->has_waiting_offer(); }));
    if (how == u"decline")
        two.b.session->answer_offer(0, OfferAnswer::DECLINED, false);
    else if (how == u"lapse")
        two.b.session->answer_offer(0, OfferAnswer::LAPSED, false);
    else
        two.b.session->cancel_transfer(0);

    QVERIFY(two.a.wait_end(0));
    QCOMPARE(two.a.recorder->end(0), sender);
    QCOMPARE(two.b.recorder->end(0), receiver);
    QVERIFY(entries(two.b.downloads.path()).isEmpty());
    QVERIFY(wait_until([&] { return !two.a.session->sending_on_current_link(); }));
}

void tst_Asking::accept_after_the_sender_gave_up_data()
{
    QTest::addColumn<bool>("extensions");
    QTest::newRow("sender of this program") << true;
    QTest::newRow("base sender") << false;
}

// The user accepts just after the sender's own wait for FILE_ACK ended: the FILE_ACK reaches a
// sender that stopped, and nothing ever comes. The transfer ends, and no empty file stays.
void tst_Asking::accept_after_the_sender_gave_up()
{
    QFETCH(bool, extensions);
    TwoSessions two;
    two.b.session->set_ask_before_receiving(true);
    SendTiming timing;
    timing.ack_timeout = 300ms;
    two.a.session->set_send_waits(timing);
    if (!extensions)
        two.a.session->set_extensions({});
    QVERIFY(two.link());
    if (extensions)
        QVERIFY(two.hellos());
    QVERIFY(two.send(u"late.bin"_s, random_bytes(5000)));
    QVERIFY(wait_until([&] { return two.b.session->has_waiting_offer(); }));
    const QString gave_up = u"Failed: Receiver did not acknowledge - transfer cancelled"_s;
    QVERIFY(two.a.wait_end(0));
    QCOMPARE(two.a.recorder->end(0), gave_up);

    two.b.session->set_sender_start_wait(200ms);
    two.b.session->answer_offer(0, OfferAnswer::ACCEPTED, false);
    QVERIFY(two.b.wait_end(0, 10000));
    QCOMPARE(two.b.recorder->end(0), u"Failed: Sender did not start after your OK"_s);
    QVERIFY(!two.b.session->receiving());
    QVERIFY(entries(two.b.downloads.path()).isEmpty());
    QCOMPARE(two.a.recorder->end(0), gave_up);
    QVERIFY(wait_until([&] { return !two.a.session->sending_on_current_link(); }));
}

void tst_Asking::accepted_offer_without_a_start_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("end"); // empty: not ended, as a cancel leaves it
    QTest::newRow("stays silent") << u"silent"_s << u"Failed: Sender did not start after your OK"_s;
    QTest::newRow("link lost") << u"close"_s << u"Failed: Connection lost"_s;
    QTest::newRow("offers again") << u"offer"_s << u"Failed: Sender did not start after your OK"_s;
    QTest::newRow("cancels") << u"cancel"_s << u"Failed: Cancelled by sender"_s;
    QTest::newRow("user cancels") << u"user cancel"_s << QString();
    QTest::newRow("starts") << u"start"_s << u"Complete"_s;
}

// After its FILE_ACK an accepted offer waits for its sender's first packet, and only so long:
// then it ends, with its empty file gone. A sender that starts is not hurried.
void tst_Asking::accepted_offer_without_a_start()
{
    QFETCH(QString, sender);
    QFETCH(QString, end);
    AskingSession w;
    // A new offer ends the earlier one at once, long before the wait would.
    w.session->set_sender_start_wait(sender == u"offer" ? 60s : 100ms);
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "accepted.bin"));
    w.session->answer_offer(0, OfferAnswer::ACCEPTED, false);
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QCOMPARE(w.recorder->status(0), u"Starting..."_s);
    QVERIFY(w.session->awaiting_start());
    QCOMPARE(entries(w.downloads.path()), QStringList{u"accepted.bin"_s});

    if (sender == u"close") {
        w.peer.close();
    } else if (sender == u"offer") {
        QVERIFY(w.offer(4, "again.bin"));
        QCOMPARE(w.recorder->end(0), end);
        QCOMPARE(w.recorder->status(1), u"Waiting for your OK..."_s);
    } else if (sender == u"start") {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    } else if (sender == u"cancel") {
        // A base sender cancelled during its wait: the FILE_ACK brings its FILE_CANCEL.
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    } else if (sender == u"user cancel") {
        w.session->cancel_transfer(0);
    }
    QVERIFY(wait_until([&] { return !w.session->awaiting_start(); }));
    if (!end.isEmpty())
        QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), end);
    QVERIFY(!w.session->receiving());
    if (sender == u"start") {
        QCOMPARE(read_file(w.downloads.filePath(u"accepted.bin"_s)), QByteArray("abc"));
        return;
    }
    QVERIFY(entries(w.downloads.path()).isEmpty());
    if (sender != u"silent" && sender != u"offer")
        return;
    // A base sender hears nothing more; later bytes go nowhere.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "late"));
    QVERIFY(w.barrier());
    QVERIFY(w.nothing_sent_before_probe());
    QCOMPARE(w.recorder->end(0), end);
    QCOMPARE(w.recorder->at(0).ends, 1);
    QVERIFY(entries(w.downloads.path()).isEmpty());
}

// An accepted offer that the session answers with a resume offer: a sender that stopped
// waiting never answers it, and the transfer ends instead of showing its check for good. The
// part already received stays, to be resumed by a later send.
void tst_Asking::accepted_resume_without_an_answer()
{
    TestEnvironment::clear_settings();
    AskingSession w;
    w.session->set_sender_start_wait(100ms);
    w.link_to_a_copy();
    QVERIFY(w.link());
    // Only a peer that proves its key can resume: it does so by the link's handshake, and the
    // session's own proof for older copies follows inside it.
    QVERIFY(w.upgrade(IdentityKey::generate(), {EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray(),
                                                EXT_RECEIVER_CANCEL.toByteArray()}));
    const auto own_proof = w.peer.read_packet();
    QVERIFY(own_proof && own_proof->type == quint8(ExtensionPacketType::IDENTITY_PROOF));
    QVERIFY(!w.session->peer_proven_key().isEmpty());
    const quint32 features = FEATURE_VERIFY | FEATURE_RESUME | FEATURE_RECEIVER_CANCEL;
    const QByteArray part = random_bytes(2 * CHUNK_SIZE);
    auto offer = [&](quint32 wire_id) {
        const TransferId before = w.count();
        return w.peer.send_packet(DataPacketType::FILE_START,
                                  encode_file_start_with_trailer(4 * CHUNK_SIZE, u"big.bin"_s,
                                                                 {wire_id, features, "tag"}))
               && wait_until([&] { return w.count() > before; }) && w.session->has_waiting_offer();
    };
    QVERIFY(offer(1));
    w.session->answer_offer(0, OfferAnswer::ACCEPTED, false);
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, part.first(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, part.sliced(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(w.wait_end(0));
    QCOMPARE(w.recorder->end(0), u"Failed: Cancelled by sender"_s);

    QVERIFY(offer(2));
    w.session->answer_offer(1, OfferAnswer::ACCEPTED, false);
    const auto resume = w.peer.read_packet();
    QVERIFY(resume && resume->type == quint8(ExtensionPacketType::RESUME_OFFER));
    const auto refuse = w.peer.read_packet();
    QVERIFY(refuse && refuse->type == quint8(ExtensionPacketType::RESUME_REFUSE));
    QCOMPARE(refuse->payload, encode_resume_refuse({2, quint8(RefuseReason::CANCELLED)}));
    QVERIFY(w.wait_end(1));
    QCOMPARE(w.recorder->end(1), u"Failed: Sender did not start after your OK"_s);
    QVERIFY(!w.session->checking_resume());
    QCOMPARE(entries(w.downloads.path()), QStringList{u"big.bin"_s});
    QCOMPARE(read_file(w.downloads.filePath(u"big.bin"_s)), part);
    QCOMPARE(w.session->partials().records().size(), std::size_t(1));
}

// A peer of this program with a key of its own is trusted by that key, not by its address.
void tst_Asking::always_accept_by_key()
{
    TwoSessions two;
    two.b.session->set_ask_before_receiving(true);
    QVERIFY(two.link());
    QVERIFY(wait_until([&] {
        return !two.b.session->peer_proven_key().isEmpty()
               && !two.a.session->peer_proven_key().isEmpty();
    }));
    QCOMPARE(two.b.session->peer_proven_key(), two.a.public_key);

    const QByteArray first = random_bytes(3000);
    QVERIFY(two.send(u"first.bin"_s, first));
    QVERIFY(wait_until([&] { return two.b.session->has_waiting_offer(); }));
    QCOMPARE(two.b.recorder->offers_waiting.at(0).verified_key, two.a.public_key);
    two.b.session->answer_offer(0, OfferAnswer::ACCEPTED, true);
    QVERIFY(two.a.wait_end(0) && two.b.wait_end(0));
    QCOMPARE(two.a.recorder->end(0), u"Complete"_s);
    QCOMPARE(two.b.recorder->end(0), u"Complete"_s);
    QCOMPARE(two.b.session->trust().list().size(), std::size_t(1));
    QCOMPARE(two.b.session->trust().list().front().kind, TrustedPeer::Kind::KEY);
    QVERIFY(two.b.session->trust().is_trusted_key(two.a.public_key));
    QVERIFY(!two.b.session->trust().is_trusted_address(u"127.0.0.1"_s));

    const QByteArray second = random_bytes(4000);
    QVERIFY(wait_until([&] { return !two.a.session->sending_on_current_link(); }));
    QVERIFY(two.send(u"second.bin"_s, second));
    QVERIFY(two.a.wait_end(1) && two.b.wait_end(1));
    QCOMPARE(two.a.recorder->end(1), u"Complete"_s);
    QCOMPARE(two.b.recorder->end(1), u"Complete"_s);
    QCOMPARE(two.b.recorder->offers_waiting.size(), 1u);
    QVERIFY(read_file(two.b.downloads.filePath(u"first.bin"_s)) == first);
    QVERIFY(read_file(two.b.downloads.filePath(u"second.bin"_s)) == second);
}

// A HELLO and proof captured from a trusted peer's link, played back on a later link: the
// proof covered the earlier link's nonce, so the key is not taken as proven.
void tst_Asking::replayed_announcement_gains_nothing()
{
    AskingSession w;
    const IdentityKey victim = IdentityKey::generate();
    QVERIFY(w.session->trust().trust_key(victim.public_key(), u"Victim"_s));

    // The genuine link: the victim proves its key by the handshake; the proof it would send
    // an older copy is kept for the replay.
    w.link_to_a_copy();
    QVERIFY(w.link());
    Hello own;
    w.session->announce_link_identity(own);
    LinkIdentity genuine(victim);
    Hello victim_hello;
    victim_hello.extensions = {EXT_IDENTITY.toByteArray()};
    genuine.announce(victim_hello);
    const std::optional<QByteArray> proof = genuine.on_peer_hello(own);
    QVERIFY(proof);
    const QByteArray captured_hello = encode_hello(victim_hello);
    QVERIFY(w.upgrade(victim));
    QVERIFY(w.barrier());
    QCOMPARE(w.session->peer_proven_key(), victim.public_key());
    // Trusted by its key, the victim's file needs no OK.
    QVERIFY(w.offer(3, "genuine.txt"));
    QVERIFY(!w.session->has_waiting_offer());
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));

    // The replay, on a new link from someone else.
    w.peer.close();
    QVERIFY(wait_until([&] { return !w.session->linked(); }));
    ScriptedPeer intruder;
    DirectSocketPtr sock = direct_socket_to(intruder);
    QVERIFY(sock);
    w.session->handle_incoming_connection(sock);
    QVERIFY(intruder.read_until(DataPacketType(quint8(ExtensionPacketType::HELLO))));
    QVERIFY(intruder.send_packet(quint8(ExtensionPacketType::HELLO), captured_hello));
    QVERIFY(intruder.send_packet(quint8(ExtensionPacketType::IDENTITY_PROOF), *proof));
    QVERIFY(intruder.send_packet(DataPacketType::NICKNAME, "Victim"));
    QVERIFY(wait_until([&] { return w.session->peer_nickname() == u"Victim"; }));
    QVERIFY(w.session->peer_proven_key().isEmpty());
    QCOMPARE(w.session->peer_announced_key(), victim.public_key());

    const TransferId before = w.count();
    QVERIFY(intruder.send_raw(file_start_bytes(3, "intruder.txt")));
    QVERIFY(wait_until([&] { return w.count() > before; }));
    QVERIFY(w.session->has_waiting_offer());
    QVERIFY(w.recorder->offers_waiting.at(before).verified_key.isEmpty());
    QCOMPARE(w.recorder->status(before), u"Waiting for your OK..."_s);
    // No FILE_ACK went out before the probe; the session's own proof for this link did.
    w.session->set_nickname(u"Probe"_s);
    QList<quint8> sent;
    std::optional<RawPacket> next;
    while ((next = intruder.read_packet()) && !next->is(DataPacketType::NICKNAME))
        sent << next->type;
    QVERIFY(next && next->payload == "Probe");
    QCOMPARE(sent, QList<quint8>{quint8(ExtensionPacketType::IDENTITY_PROOF)});
    QVERIFY(!QFileInfo::exists(w.downloads.filePath(u"intruder.txt"_s)));
}

// With asking off nothing is asked, trusted or not.
void tst_Asking::asking_off_ignores_trust()
{
    LinkedSession w;
    QVERIFY(w.link());
    QVERIFY(!w.session->asks_before_receiving());
    QVERIFY(w.peer.send_raw(file_start_bytes(2, "plain.txt")));
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(!w.session->has_waiting_offer());
    QVERIFY(w.recorder->offers_waiting.empty());
    QVERIFY(w.recorder->status(0).isEmpty());
}

QUILLMOOR_CORE_TEST_MAIN(tst_Asking)
#include "tst_asking.moc"
