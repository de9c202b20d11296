#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "connection/identity.h"
#include "connection/trust_store.h"
#include "net/extensions.h"
#include "net/server_listener.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/receive_prompt.h"
#include "ui/trusted_peers_dialog.h"
#include "support/window_access.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

ReceivePrompt *prompt_of(const Quillmoor &window)
{
    return inside(window).offer_prompt.data();
}

// A linked window that asks before receiving.
struct AskingWindow : LinkedWindow {
    AskingWindow() { inside(window).ask_before_receiving = true; }

    // FILE_START from the peer, handled: its row exists.
    bool offer(quint64 size, const QByteArray &name)
    {
        const TransferId before = inside(window).next_transfer_id;
        return peer.send_raw(file_start_bytes(size, name))
               && wait_until([&] { return inside(window).next_transfer_id > before; });
    }

    // The window sends a NICKNAME now: the next packet the peer reads is it, unless the window
    // sent something else before.
    std::optional<RawPacket> next_after_probe()
    {
        inside(window).nickname_input->setText(u"Probe %1"_s.arg(++probes));
        window->set_nickname();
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

// Two windows in this process: `a` listens, `b` links to it. Both lock port 8000.
struct TwoWindows {
    TwoWindows()
    {
        inside(a).download_directory = a_folder.path();
        inside(b).download_directory = b_folder.path();
    }

    bool link()
    {
        quint16 port = Quillmoor::SERVER_PORT;
        if (!wait_until(
                [&] {
                    return inside(a).server_listener
                           && inside(a).server_listener->listening_port() == port;
                },
                3000)) {
            inside(a).server_listener = inside(a).threads.unique(new ServerListener(0));
            QObject::connect(inside(a).server_listener.get(), &ServerListener::new_connection, &a,
                             &Quillmoor::handle_incoming_connection, Qt::QueuedConnection);
            inside(a).server_listener->start();
            if (!wait_until([&] { return inside(a).server_listener->listening_port() != 0; }))
                return false;
            port = inside(a).server_listener->listening_port();
        }
        inside(b).peer_ip_input->setText(u"127.0.0.1"_s);
        inside(b).peer_port_input->setText(QString::number(port));
        b.connect_to_peer();
        return inside(b).listener_thread
               && wait_until([&] { return bool(inside(a).listener_thread); });
    }

    static QString status(const Quillmoor &window, TransferId id)
    {
        const auto row = inside(window).transfer_rows.find(id);
        if (row == inside(window).transfer_rows.end())
            return {};
        const QTableWidgetItem *item = inside(window).transfer_table->item(row->second, 4);
        return item ? item->text() : QString();
    }

    QTemporaryDir a_folder;
    QTemporaryDir b_folder;
    Quillmoor a;
    Quillmoor b;
};

} // namespace

class tst_Asking : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void menu_entry_is_kept();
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

void tst_Asking::menu_entry_is_kept()
{
    {
        Quillmoor window;
        QVERIFY(inside(window).ask_action->isCheckable());
        QVERIFY(!inside(window).ask_action->isChecked());
        QVERIFY(!inside(window).ask_before_receiving);
        QCOMPARE(inside(window).ask_action->iconText(), u"Ask Before Receiving Files"_s);
        inside(window).ask_action->trigger();
        QVERIFY(inside(window).ask_before_receiving);
        QCOMPARE(inside(window).settings.value(ASK_BEFORE_RECEIVING_KEY).toBool(), true);

        // The trusted peers come up beside the window, which goes on working.
        inside(window).trusted_peers_action->trigger();
        QVERIFY(inside(window).trusted_peers_dialog
                && inside(window).trusted_peers_dialog->isVisible());
        QVERIFY(!inside(window).trusted_peers_dialog->isModal());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        const TrustedPeersDialog *first = inside(window).trusted_peers_dialog;
        inside(window).trusted_peers_action->trigger();
        QCOMPARE(inside(window).trusted_peers_dialog.data(), first);
    }
    Quillmoor again;
    QVERIFY(inside(again).ask_before_receiving);
    QVERIFY(inside(again).ask_action->isChecked());
    inside(again).ask_action->trigger();
    QCOMPARE(inside(again).settings.value(ASK_BEFORE_RECEIVING_KEY).toBool(), false);
}

void tst_Asking::accept_takes_the_file()
{
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.barrier()); // the peer's nickname is known before the offer
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 17);
    QVERIFY(w.offer(quint64(content.size()), "report.pdf"));

    QCOMPARE(w.status(0), u"Waiting for your OK..."_s);
    QCOMPARE(inside(w.window).transfer_table->item(0, 0)->text(), u"📥 Receive"_s);
    QVERIFY(w.cancel_enabled(0));
    ReceivePrompt *prompt = prompt_of(*w.window);
    QVERIFY(prompt && prompt->isVisible());
    QVERIFY(!prompt->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(prompt->offer().nickname, u"Barrier 1"_s);
    QCOMPARE(prompt->offer().address, u"127.0.0.1"_s);
    QCOMPARE(prompt->offer().file_name, u"report.pdf"_s);
    QCOMPARE(prompt->offer().size, quint64(content.size()));
    // It lapses before the sender's wait can, and says so.
    QVERIFY(prompt->lapse_after() < SendTiming{}.ack_timeout);

    // Nothing is made or answered yet, and bytes sent ahead of the answer go nowhere.
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "early bytes"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QVERIFY(w.nothing_sent_before_probe());
    QVERIFY(entries(w.downloads.path()).isEmpty());
    QCOMPARE(w.status(0), u"Waiting for your OK..."_s);

    prompt->accept_button()->click();
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(!inside(w.window).pending_offer);
    QCOMPARE(w.status(0), u"Starting..."_s);
    QVERIFY(inside(w.window).trust_store->list().empty());

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.first(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.sliced(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    QCOMPARE(entries(w.downloads.path()), QStringList{u"report.pdf"_s});
    QVERIFY(read_file(w.downloads.filePath(u"report.pdf"_s)) == content);
    QVERIFY(w.chat().endsWith(u"--- Received: report.pdf ---\n"_s));
}

void tst_Asking::unaccepted_offer_ends_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("status");
    QTest::newRow("declined") << u"decline"_s << u"❌ Failed: Declined"_s;
    QTest::newRow("prompt closed") << u"close"_s << u"❌ Failed: Declined"_s;
    QTest::newRow("lapsed") << u"lapse"_s << u"❌ Failed: Not answered in time"_s;
    QTest::newRow("row cancelled") << u"cancel"_s << u"❌ Cancelled"_s;
    // The window was held past the sender's whole wait: an Accept then could only come late.
    QTest::newRow("accepted after the sender's wait")
        << u"late accept"_s << u"❌ Failed: Not answered in time"_s;
}

// However the offer ends unaccepted: no file, no FILE_ACK, later bytes dropped.
void tst_Asking::unaccepted_offer_ends()
{
    QFETCH(QString, how);
    QFETCH(QString, status);
    AskingWindow w;
    if (how == u"lapse")
        inside(w.window).offer_lapse = 50ms;
    QVERIFY(w.link());
    QVERIFY(w.offer(1000, "unwanted.bin"));
    QPointer<ReceivePrompt> prompt = prompt_of(*w.window);
    QVERIFY(prompt);
    QCOMPARE(prompt->lapse_after(), inside(w.window).offer_lapse);

    if (how == u"decline")
        prompt->decline_button()->click();
    else if (how == u"close")
        prompt->close();
    else if (how == u"cancel")
        w.click_cancel(0);
    else if (how == u"late accept") {
        inside(w.window).pending_offer->arrived -= ReceivePrompt::SENDER_WAIT;
        prompt->accept_button()->click();
    }
    QVERIFY(wait_until([&] { return w.status(0) == status; }));
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!inside(w.window).pending_offer);
    QVERIFY(wait_until([&] { return !prompt; }));

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(1000)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QVERIFY(w.nothing_sent_before_probe());
    QCOMPARE(w.status(0), status);
    QVERIFY(entries(w.downloads.path()).isEmpty());
    QVERIFY(!w.chat().contains(u"Received:"_s));
}

void tst_Asking::always_accept_by_address()
{
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "first.txt"));
    ReceivePrompt *prompt = prompt_of(*w.window);
    QVERIFY(prompt);
    // A base peer proves nothing: trust is by its address, and the prompt says so.
    QVERIFY(prompt->by_address_only());
    QVERIFY(prompt->always_box()->text().contains(u"127.0.0.1"_s));
    prompt->always_box()->setChecked(true);
    prompt->accept_button()->click();
    auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(inside(w.window).trust_store->is_trusted_address(u"127.0.0.1"_s));
    QCOMPARE(inside(w.window).trust_store->list().size(), std::size_t(1));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "one"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));

    // The next file from that address goes through without a prompt.
    QVERIFY(w.offer(3, "second.txt"));
    QVERIFY(!inside(w.window).pending_offer);
    QCOMPARE(w.status(1), u"Starting..."_s);
    ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "two"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(read_file(w.downloads.filePath(u"second.txt"_s)), QByteArray("two"));

    // Removed from the trusted peers, the address is asked about again.
    QVERIFY(inside(w.window).trust_store->remove(inside(w.window).trust_store->list().front()));
    QVERIFY(w.offer(3, "third.txt"));
    QVERIFY(prompt_of(*w.window));
    QCOMPARE(w.status(2), u"Waiting for your OK..."_s);
}

// As a second FILE_START takes over a receive, a second offer takes over from the first. The
// first one's row fails, since no prompt is left that could still take it.
void tst_Asking::second_offer_withdraws_the_first()
{
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.offer(5, "first.txt"));
    QPointer<ReceivePrompt> first = prompt_of(*w.window);
    QVERIFY(first);
    QVERIFY(w.offer(6, "second.txt"));
    QCOMPARE(w.status(0), u"❌ Failed: Replaced by a newer offer"_s);
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(wait_until([&] { return !first; }));
    ReceivePrompt *second = prompt_of(*w.window);
    QVERIFY(second && second->isVisible());
    QCOMPARE(second->offer().file_name, u"second.txt"_s);
    QCOMPARE(w.status(1), u"Waiting for your OK..."_s);

    second->accept_button()->click();
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "second"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(entries(w.downloads.path()), QStringList{u"second.txt"_s});
    QCOMPARE(w.status(0), u"❌ Failed: Replaced by a newer offer"_s);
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
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.offer(5, "gone.txt"));
    QPointer<ReceivePrompt> prompt = prompt_of(*w.window);
    QVERIFY(prompt);
    if (lose_link) {
        w.peer.close();
        QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Connection lost"; }));
    } else {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
        QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Cancelled by sender"; }));
        QVERIFY(w.chat().endsWith(u"--- Transfer cancelled by peer ---\n"_s));
    }
    QVERIFY(!inside(w.window).pending_offer);
    QVERIFY(wait_until([&] { return !prompt; }));
    QVERIFY(entries(w.downloads.path()).isEmpty());
}

// A base sender hears nothing of a decline: its own wait for FILE_ACK ends the send.
void tst_Asking::base_sender_gives_up_after_decline()
{
    TwoWindows two;
    inside(two.b).ask_before_receiving = true;
    inside(two.a).send_timing.ack_timeout = 1500ms;
    inside(two.a).own_extensions.clear(); // a sender that speaks the base protocol only
    QVERIFY(two.link());
    inside(two.a).selected_file_path =
        write_file(two.a_folder.filePath(u"declined.bin"_s), random_bytes(5000));
    two.a.send_file();
    QVERIFY(wait_until([&] { return bool(prompt_of(two.b)); }));
    QCOMPARE(TwoWindows::status(two.b, 0), u"Waiting for your OK..."_s);
    prompt_of(two.b)->decline_button()->click();
    QCOMPARE(TwoWindows::status(two.b, 0), u"❌ Failed: Declined"_s);

    QVERIFY(wait_until([&] {
        return TwoWindows::status(two.a, 0)
               == u"❌ Failed: Receiver did not acknowledge - transfer cancelled";
    }));
    QVERIFY(entries(two.b_folder.path()).isEmpty());
    QCOMPARE(TwoWindows::status(two.b, 0), u"❌ Failed: Declined"_s);
}

void tst_Asking::extension_sender_ends_at_once_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("sender");
    QTest::newRow("declined") << u"decline"_s << u"❌ Failed: Declined"_s
                              << u"❌ Failed: Declined by receiver"_s;
    QTest::newRow("lapsed") << u"lapse"_s << u"❌ Failed: Not answered in time"_s
                            << u"❌ Failed: Receiver did not answer"_s;
    QTest::newRow("row cancelled")
        << u"cancel"_s << u"❌ Cancelled"_s << u"❌ Failed: Cancelled by receiver"_s;
}

// A sender of this program hears of the answer at once, well before its 90 s wait is out.
void tst_Asking::extension_sender_ends_at_once()
{
    QFETCH(QString, how);
    QFETCH(QString, receiver);
    QFETCH(QString, sender);
    TwoWindows two;
    inside(two.b).ask_before_receiving = true;
    if (how == u"lapse")
        inside(two.b).offer_lapse = 100ms;
    QVERIFY(two.link());
    QVERIFY(wait_until([&] { return inside(two.a).peer_hello && inside(two.b).peer_hello; }));
    inside(two.a).selected_file_path =
        write_file(two.a_folder.filePath(u"x.bin"_s), random_bytes(5000));
    two.a.send_file();
    QVERIFY(wait_until([&] { return bool(prompt_of(two.b)); }));
    if (how == u"decline")
        prompt_of(two.b)->decline_button()->click();
    else if (how == u"cancel")
        QTest::mouseClick(
            inside(two.b).transfer_table->viewport(), Qt::LeftButton, {},
            inside(two.b)
                .transfer_table->visualRect(inside(two.b).transfer_table->model()->index(0, 5))
                .center());

    QVERIFY(wait_until([&] { return TwoWindows::status(two.a, 0) == sender; }));
    QCOMPARE(TwoWindows::status(two.b, 0), receiver);
    QVERIFY(entries(two.b_folder.path()).isEmpty());
    QVERIFY(inside(two.a).send_file_button->isEnabled());
}

void tst_Asking::accept_after_the_sender_gave_up_data()
{
    QTest::addColumn<bool>("extensions");
    QTest::newRow("sender of this program") << true;
    QTest::newRow("base sender") << false;
}

// The user accepts just after the sender's own wait for FILE_ACK ended: the FILE_ACK reaches a
// sender that stopped, and nothing ever comes. The row ends, and no empty file stays.
void tst_Asking::accept_after_the_sender_gave_up()
{
    QFETCH(bool, extensions);
    TwoWindows two;
    inside(two.b).ask_before_receiving = true;
    inside(two.a).send_timing.ack_timeout = 300ms;
    if (!extensions)
        inside(two.a).own_extensions.clear();
    QVERIFY(two.link());
    if (extensions)
        QVERIFY(wait_until([&] { return inside(two.a).peer_hello && inside(two.b).peer_hello; }));
    inside(two.a).selected_file_path =
        write_file(two.a_folder.filePath(u"late.bin"_s), random_bytes(5000));
    two.a.send_file();
    QVERIFY(wait_until([&] { return bool(prompt_of(two.b)); }));
    const QString gave_up = u"❌ Failed: Receiver did not acknowledge - transfer cancelled"_s;
    QVERIFY(wait_until([&] { return TwoWindows::status(two.a, 0) == gave_up; }));

    inside(two.b).sender_start_wait = 200ms;
    prompt_of(two.b)->accept_button()->click();
    QVERIFY(wait_until(
        [&] {
            return TwoWindows::status(two.b, 0) == u"❌ Failed: Sender did not start after your OK";
        },
        10000));
    QVERIFY(!inside(two.b).receiving_file);
    QVERIFY(entries(two.b_folder.path()).isEmpty());
    QCOMPARE(TwoWindows::status(two.a, 0), gave_up);
    QVERIFY(inside(two.a).send_file_button->isEnabled());
}

void tst_Asking::accepted_offer_without_a_start_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("status");
    QTest::newRow("stays silent") << u"silent"_s
                                  << u"❌ Failed: Sender did not start after your OK"_s;
    QTest::newRow("link lost") << u"close"_s << u"❌ Failed: Connection lost"_s;
    QTest::newRow("offers again") << u"offer"_s
                                  << u"❌ Failed: Sender did not start after your OK"_s;
    QTest::newRow("cancels") << u"cancel"_s << u"❌ Failed: Cancelled by sender"_s;
    QTest::newRow("user cancels") << u"user cancel"_s << u"❌ Cancelled"_s;
    QTest::newRow("starts") << u"start"_s << u"✅ Complete"_s;
}

// After its FILE_ACK an accepted offer waits for its sender's first packet, and only so long:
// then it ends, with its empty file gone. A sender that starts is not hurried.
void tst_Asking::accepted_offer_without_a_start()
{
    QFETCH(QString, sender);
    QFETCH(QString, status);
    AskingWindow w;
    // A new offer ends the earlier one at once, long before the wait would.
    inside(w.window).sender_start_wait = sender == u"offer" ? 60s : 100ms;
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "accepted.bin"));
    prompt_of(*w.window)->accept_button()->click();
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QCOMPARE(w.status(0), u"Starting..."_s);
    QCOMPARE(entries(w.downloads.path()), QStringList{u"accepted.bin"_s});

    if (sender == u"close") {
        w.peer.close();
    } else if (sender == u"offer") {
        QVERIFY(w.offer(4, "again.bin"));
        QCOMPARE(w.status(0), status);
        QCOMPARE(w.status(1), u"Waiting for your OK..."_s);
    } else if (sender == u"start") {
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "abc"));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    } else if (sender == u"cancel") {
        // A base sender cancelled during its wait: the FILE_ACK brings its FILE_CANCEL.
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    } else if (sender == u"user cancel") {
        w.click_cancel(0);
    }
    QVERIFY(wait_until([&] { return !inside(w.window).awaited_start; }));
    QVERIFY(wait_until([&] { return w.status(0) == status; }));
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!inside(w.window).receiving_file);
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
    QCOMPARE(w.status(0), status);
    QVERIFY(entries(w.downloads.path()).isEmpty());
}

// An accepted offer that the window answers with a resume offer: a sender that stopped waiting
// never answers it, and the row ends instead of showing its check for good. The part already
// received stays, to be resumed by a later send.
void tst_Asking::accepted_resume_without_an_answer()
{
    TestEnvironment::clear_settings();
    AskingWindow w;
    inside(w.window).sender_start_wait = 100ms;
    QVERIFY(w.link());
    Hello hello;
    hello.extensions = {EXT_VERIFY.toByteArray(), EXT_RESUME.toByteArray(),
                        EXT_RECEIVER_CANCEL.toByteArray()};
    // Only a peer that proves its key can resume; the proof goes right after the HELLO.
    Hello window_hello;
    inside(w.window).link_identity->announce(window_hello);
    LinkIdentity peer_identity(IdentityKey::generate());
    peer_identity.announce(hello);
    const std::optional<QByteArray> proof = peer_identity.on_peer_hello(window_hello);
    QVERIFY(proof);
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::HELLO), encode_hello(hello)));
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::IDENTITY_PROOF), *proof));
    QVERIFY(wait_until([&] { return inside(w.window).link_identity->verified(); }));
    const quint32 features = FEATURE_VERIFY | FEATURE_RESUME | FEATURE_RECEIVER_CANCEL;
    const QByteArray part = random_bytes(2 * CHUNK_SIZE);
    auto offer = [&](quint32 wire_id) {
        const TransferId before = inside(w.window).next_transfer_id;
        return w.peer.send_packet(DataPacketType::FILE_START,
                                  encode_file_start_with_trailer(4 * CHUNK_SIZE, u"big.bin"_s,
                                                                 {wire_id, features, "tag"}))
               && wait_until([&] { return inside(w.window).next_transfer_id > before; })
               && prompt_of(*w.window);
    };
    QVERIFY(offer(1));
    prompt_of(*w.window)->accept_button()->click();
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, part.first(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, part.sliced(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(wait_until([&] { return w.status(0) == u"❌ Failed: Cancelled by sender"; }));

    QVERIFY(offer(2));
    prompt_of(*w.window)->accept_button()->click();
    const auto resume = w.peer.read_packet();
    QVERIFY(resume && resume->type == quint8(ExtensionPacketType::RESUME_OFFER));
    const auto refuse = w.peer.read_packet();
    QVERIFY(refuse && refuse->type == quint8(ExtensionPacketType::RESUME_REFUSE));
    QCOMPARE(refuse->payload, encode_resume_refuse({2, quint8(RefuseReason::CANCELLED)}));
    QVERIFY(
        wait_until([&] { return w.status(1) == u"❌ Failed: Sender did not start after your OK"; }));
    QVERIFY(!w.cancel_enabled(1));
    QVERIFY(!inside(w.window).incoming_resume);
    QCOMPARE(entries(w.downloads.path()), QStringList{u"big.bin"_s});
    QCOMPARE(read_file(w.downloads.filePath(u"big.bin"_s)), part);
    QCOMPARE(inside(w.window).partial_store.records().size(), std::size_t(1));
}

// A peer of this program with a key of its own is trusted by that key, not by its address.
void tst_Asking::always_accept_by_key()
{
    TwoWindows two;
    // Windows of one process share the installation's key, which neither signs for; `a`
    // stands for another installation.
    inside(two.a).identity_key = IdentityKey::generate();
    inside(two.b).ask_before_receiving = true;
    QVERIFY(two.link());
    QVERIFY(wait_until([&] {
        return inside(two.b).link_identity && inside(two.b).link_identity->verified()
               && inside(two.a).link_identity && inside(two.a).link_identity->verified();
    }));
    QCOMPARE(inside(two.b).link_identity->verified_key(), inside(two.a).identity_key->public_key());

    const QByteArray first = random_bytes(3000);
    inside(two.a).selected_file_path = write_file(two.a_folder.filePath(u"first.bin"_s), first);
    two.a.send_file();
    QVERIFY(wait_until([&] { return bool(prompt_of(two.b)); }));
    ReceivePrompt *prompt = prompt_of(two.b);
    QVERIFY(!prompt->by_address_only());
    QCOMPARE(prompt->offer().verified_key, inside(two.a).identity_key->public_key());
    prompt->always_box()->setChecked(true);
    prompt->accept_button()->click();
    QVERIFY(wait_until([&] {
        return TwoWindows::status(two.a, 0) == u"✅ Complete"
               && TwoWindows::status(two.b, 0) == u"✅ Complete";
    }));
    QCOMPARE(inside(two.b).trust_store->list().size(), std::size_t(1));
    QCOMPARE(inside(two.b).trust_store->list().front().kind, TrustedPeer::Kind::KEY);
    QVERIFY(inside(two.b).trust_store->is_trusted_key(inside(two.a).identity_key->public_key()));
    QVERIFY(!inside(two.b).trust_store->is_trusted_address(u"127.0.0.1"_s));

    const QByteArray second = random_bytes(4000);
    inside(two.a).selected_file_path = write_file(two.a_folder.filePath(u"second.bin"_s), second);
    two.a.send_file();
    QVERIFY(wait_until([&] {
        return TwoWindows::status(two.a, 1) == u"✅ Complete"
               && TwoWindows::status(two.b, 1) == u"✅ Complete";
    }));
    QVERIFY(!inside(two.b).pending_offer);
    QVERIFY(read_file(two.b_folder.filePath(u"first.bin"_s)) == first);
    QVERIFY(read_file(two.b_folder.filePath(u"second.bin"_s)) == second);
}

// A HELLO and proof captured from a trusted peer's link, played back on a later link: the
// proof covered the earlier link's nonce, so the key is not taken as proven.
void tst_Asking::replayed_announcement_gains_nothing()
{
    AskingWindow w;
    const IdentityKey victim = IdentityKey::generate();
    QVERIFY(inside(w.window).trust_store->trust_key(victim.public_key(), u"Victim"_s));

    // The genuine link: the victim answers the window's HELLO with its proof.
    QVERIFY(w.link());
    std::optional<Hello> window_hello;
    {
        // link() has read the HELLO; the window's own announcement is what it sent.
        Hello own;
        inside(w.window).link_identity->announce(own);
        window_hello = own;
    }
    LinkIdentity genuine(victim);
    Hello victim_hello;
    victim_hello.extensions = {EXT_IDENTITY.toByteArray()};
    genuine.announce(victim_hello);
    const std::optional<QByteArray> proof = genuine.on_peer_hello(*window_hello);
    QVERIFY(proof);
    const QByteArray captured_hello = encode_hello(victim_hello);
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::HELLO), captured_hello));
    QVERIFY(w.peer.send_packet(quint8(ExtensionPacketType::IDENTITY_PROOF), *proof));
    QVERIFY(w.barrier());
    QVERIFY(inside(w.window).link_identity->verified());
    // Trusted by its key, the victim's file needs no OK.
    QVERIFY(w.offer(3, "genuine.txt"));
    QVERIFY(!inside(w.window).pending_offer);
    auto ack = w.peer.read_until(DataPacketType::FILE_ACK);
    QVERIFY(ack);

    // The replay, on a new link from someone else.
    w.peer.close();
    QVERIFY(wait_until([&] { return !inside(w.window).listener_thread; }));
    ScriptedPeer intruder;
    DirectSocketPtr sock = direct_socket_to(intruder);
    QVERIFY(sock);
    w.window->handle_incoming_connection(sock);
    QVERIFY(intruder.read_until(DataPacketType(quint8(ExtensionPacketType::HELLO))));
    QVERIFY(intruder.send_packet(quint8(ExtensionPacketType::HELLO), captured_hello));
    QVERIFY(intruder.send_packet(quint8(ExtensionPacketType::IDENTITY_PROOF), *proof));
    QVERIFY(intruder.send_packet(DataPacketType::NICKNAME, "Victim"));
    QVERIFY(wait_until([&] { return inside(w.window).peer_nickname == u"Victim"; }));
    QVERIFY(!inside(w.window).link_identity->verified());
    QCOMPARE(inside(w.window).link_identity->peer_key(), victim.public_key());

    const TransferId before = inside(w.window).next_transfer_id;
    QVERIFY(intruder.send_raw(file_start_bytes(3, "intruder.txt")));
    QVERIFY(wait_until([&] { return inside(w.window).next_transfer_id > before; }));
    ReceivePrompt *prompt = prompt_of(*w.window);
    QVERIFY(prompt);
    QVERIFY(prompt->by_address_only());
    QCOMPARE(w.status(before), u"Waiting for your OK..."_s);
    // No FILE_ACK went out before the probe; the window's own proof for this link did.
    inside(w.window).nickname_input->setText(u"Probe"_s);
    w.window->set_nickname();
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
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(!inside(w.window).ask_before_receiving);
    QVERIFY(w.peer.send_raw(file_start_bytes(2, "plain.txt")));
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(!inside(w.window).pending_offer);
    QCOMPARE(w.status(0), u"Starting..."_s);
}

QUILLMOOR_TEST_MAIN(tst_Asking)
#include "tst_asking.moc"
