// What the window shows of an offer: the menu entry, the prompt and its answers, the row. The
// offer logic is tested in tst_asking, without a window.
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

class tst_WindowAsking : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void menu_entry_is_kept();
    void accept_takes_the_file();
    void unaccepted_offer_ends_data();
    void unaccepted_offer_ends();
    void always_accept_by_address();
};

void tst_WindowAsking::menu_entry_is_kept()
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

void tst_WindowAsking::accept_takes_the_file()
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

void tst_WindowAsking::unaccepted_offer_ends_data()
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
void tst_WindowAsking::unaccepted_offer_ends()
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

void tst_WindowAsking::always_accept_by_address()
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

QUILLMOOR_TEST_MAIN(tst_WindowAsking)
#include "tst_window_asking.moc"
