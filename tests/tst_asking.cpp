#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "connection/trust_store.h"
#include "net/server_listener.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "ui/receive_prompt.h"
#include "ui/trusted_peers_dialog.h"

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
    return window.pending_offer ? window.pending_offer->prompt.data() : nullptr;
}

// A linked window that asks before receiving.
struct AskingWindow : LinkedWindow {
    AskingWindow() { window->ask_before_receiving = true; }

    // FILE_START from the peer, handled: its row exists.
    bool offer(quint64 size, const QByteArray &name)
    {
        const TransferId before = window->next_transfer_id;
        return peer.send_raw(file_start_bytes(size, name))
               && wait_until([&] { return window->next_transfer_id > before; });
    }

    // The window sends a NICKNAME now: the next packet the peer reads is it, unless the window
    // sent something else before.
    std::optional<RawPacket> next_after_probe()
    {
        window->nickname_input->setText(u"Probe %1"_s.arg(++probes));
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
        a.download_directory = a_folder.path();
        b.download_directory = b_folder.path();
    }

    bool link()
    {
        quint16 port = Quillmoor::SERVER_PORT;
        if (!wait_until(
                [&] { return a.server_listener && a.server_listener->listening_port() == port; },
                3000)) {
            a.server_listener = a.threads.unique(new ServerListener(0));
            QObject::connect(a.server_listener.get(), &ServerListener::new_connection, &a,
                             &Quillmoor::handle_incoming_connection, Qt::QueuedConnection);
            a.server_listener->start();
            if (!wait_until([&] { return a.server_listener->listening_port() != 0; }))
                return false;
            port = a.server_listener->listening_port();
        }
        b.peer_ip_input->setText(u"127.0.0.1"_s);
        b.peer_port_input->setText(QString::number(port));
        b.connect_to_peer();
        return b.listener_thread && wait_until([&] { return bool(a.listener_thread); });
    }

    static QString status(const Quillmoor &window, TransferId id)
    {
        const auto row = window.transfer_rows.find(id);
        if (row == window.transfer_rows.end())
            return {};
        const QTableWidgetItem *item = window.transfer_table->item(row->second, 4);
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
    void asking_off_ignores_trust();
};

void tst_Asking::menu_entry_is_kept()
{
    {
        Quillmoor window;
        QVERIFY(window.ask_action->isCheckable());
        QVERIFY(!window.ask_action->isChecked());
        QVERIFY(!window.ask_before_receiving);
        QCOMPARE(window.ask_action->text(), u"Ask Before Receiving Files"_s);
        window.ask_action->trigger();
        QVERIFY(window.ask_before_receiving);
        QCOMPARE(window.settings.value(ASK_BEFORE_RECEIVING_KEY).toBool(), true);

        // The trusted peers come up beside the window, which goes on working.
        window.trusted_peers_action->trigger();
        QVERIFY(window.trusted_peers_dialog && window.trusted_peers_dialog->isVisible());
        QVERIFY(!window.trusted_peers_dialog->isModal());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        const TrustedPeersDialog *first = window.trusted_peers_dialog;
        window.trusted_peers_action->trigger();
        QCOMPARE(window.trusted_peers_dialog.data(), first);
    }
    Quillmoor again;
    QVERIFY(again.ask_before_receiving);
    QVERIFY(again.ask_action->isChecked());
    again.ask_action->trigger();
    QCOMPARE(again.settings.value(ASK_BEFORE_RECEIVING_KEY).toBool(), false);
}

void tst_Asking::accept_takes_the_file()
{
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.barrier()); // the peer's nickname is known before the offer
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 17);
    QVERIFY(w.offer(quint64(content.size()), "report.pdf"));

    QCOMPARE(w.status(0), u"Waiting for your OK..."_s);
    QCOMPARE(w.window->transfer_table->item(0, 0)->text(), u"📥 Receive"_s);
    QVERIFY(w.cancel_button(0)->isEnabled());
    ReceivePrompt *prompt = prompt_of(*w.window);
    QVERIFY(prompt && prompt->isVisible());
    QVERIFY(!prompt->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(prompt->offer().nickname, u"Barrier 1"_s);
    QCOMPARE(prompt->offer().address, u"127.0.0.1"_s);
    QCOMPARE(prompt->offer().file_name, u"report.pdf"_s);
    QCOMPARE(prompt->offer().size, quint64(content.size()));
    QCOMPARE(prompt->lapse_after(), 90000ms);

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
    QVERIFY(!w.window->pending_offer);
    QCOMPARE(w.status(0), u"Starting..."_s);
    QVERIFY(w.window->trust_store->list().empty());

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
}

// However the offer ends unaccepted: no file, no FILE_ACK, later bytes dropped.
void tst_Asking::unaccepted_offer_ends()
{
    QFETCH(QString, how);
    QFETCH(QString, status);
    AskingWindow w;
    if (how == u"lapse")
        w.window->offer_lapse = 50ms;
    QVERIFY(w.link());
    QVERIFY(w.offer(1000, "unwanted.bin"));
    QPointer<ReceivePrompt> prompt = prompt_of(*w.window);
    QVERIFY(prompt);
    QCOMPARE(prompt->lapse_after(), w.window->offer_lapse);

    if (how == u"decline")
        prompt->decline_button()->click();
    else if (how == u"close")
        prompt->close();
    else if (how == u"cancel")
        w.cancel_button(0)->click();
    QVERIFY(wait_until([&] { return w.status(0) == status; }));
    QVERIFY(!w.cancel_button(0)->isEnabled());
    QVERIFY(!w.window->pending_offer);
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
    QVERIFY(w.window->trust_store->is_trusted_address(u"127.0.0.1"_s));
    QCOMPARE(w.window->trust_store->list().size(), std::size_t(1));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "one"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));

    // The next file from that address goes through without a prompt.
    QVERIFY(w.offer(3, "second.txt"));
    QVERIFY(!w.window->pending_offer);
    QCOMPARE(w.status(1), u"Starting..."_s);
    ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "two"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));
    QCOMPARE(read_file(w.downloads.filePath(u"second.txt"_s)), QByteArray("two"));

    // Removed from the trusted peers, the address is asked about again.
    QVERIFY(w.window->trust_store->remove(w.window->trust_store->list().front()));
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
    QVERIFY(!w.cancel_button(0)->isEnabled());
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
    QVERIFY(!w.window->pending_offer);
    QVERIFY(wait_until([&] { return !prompt; }));
    QVERIFY(entries(w.downloads.path()).isEmpty());
}

// A base sender hears nothing of a decline: its own wait for FILE_ACK ends the send.
void tst_Asking::base_sender_gives_up_after_decline()
{
    TwoWindows two;
    two.b.ask_before_receiving = true;
    two.a.send_timing.ack_timeout = 1500ms;
    QVERIFY(two.link());
    two.a.selected_file_path =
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

// With asking off nothing is asked, trusted or not.
void tst_Asking::asking_off_ignores_trust()
{
    LinkedWindow w;
    QVERIFY(w.link());
    QVERIFY(!w.window->ask_before_receiving);
    QVERIFY(w.peer.send_raw(file_start_bytes(2, "plain.txt")));
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(!w.window->pending_offer);
    QCOMPARE(w.status(0), u"Starting..."_s);
}

QUILLMOOR_TEST_MAIN(tst_Asking)
#include "tst_asking.moc"
