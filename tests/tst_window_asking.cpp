// What the window shows of an offer: the menu entry, the prompt and its answers, the row. The
// offer logic is tested in tst_asking, without a window.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyleOptionButton>
#include <QtTest>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "connection/trust_store.h"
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

// A linked window that asks before receiving.
struct AskingWindow : LinkedWindow {
    AskingWindow() { window->session().set_ask_before_receiving(true); }

    ReceivePrompt *prompt() const { return window->open_offer_prompt(); }

    // FILE_START from the peer, handled: its row shows. Offers here get ids 0, 1, 2, ...
    bool offer(quint64 size, const QByteArray &name)
    {
        const TransferId id = offers++;
        return peer.send_raw(file_start_bytes(size, name))
               && wait_until([&] { return window->row_of(id).has_value(); });
    }

    // The window sends a NICKNAME now: the next packet the peer reads is it, unless the window
    // sent something else before.
    std::optional<RawPacket> next_after_probe()
    {
        widget<QLineEdit>(window, "nickname_input")->setText(u"Probe %1"_s.arg(++probes));
        window->set_nickname();
        return peer.read_packet();
    }
    bool nothing_sent_before_probe()
    {
        const auto packet = next_after_probe();
        return packet && packet->is(DataPacketType::NICKNAME)
               && packet->payload == u"Probe %1"_s.arg(probes).toUtf8();
    }

    TransferId offers = 0;
    int probes = 0;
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
    void countdown_shows_the_time_left_data();
    void countdown_shows_the_time_left();
    void always_box_seen_in_dark_theme();
};

void tst_WindowAsking::menu_entry_is_kept()
{
    {
        Quillmoor window;
        auto *ask = widget<QAction>(window, "ask_action");
        QVERIFY(ask->isCheckable());
        QVERIFY(!ask->isChecked());
        QVERIFY(!window.session().asks_before_receiving());
        QCOMPARE(ask->iconText(), u"Ask Before Receiving Files"_s);
        ask->trigger();
        QVERIFY(window.session().asks_before_receiving());
        QCOMPARE(QSettings().value(ASK_BEFORE_RECEIVING_KEY).toBool(), true);

        // The trusted peers come up beside the window, which goes on working.
        auto *trusted_peers = widget<QAction>(window, "trusted_peers_action");
        trusted_peers->trigger();
        const auto dialogs = window.findChildren<TrustedPeersDialog *>();
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(dialogs.front()->isVisible());
        QVERIFY(!dialogs.front()->isModal());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        trusted_peers->trigger();
        QCOMPARE(window.findChildren<TrustedPeersDialog *>(), dialogs);
    }
    Quillmoor again;
    auto *ask = widget<QAction>(again, "ask_action");
    QVERIFY(again.session().asks_before_receiving());
    QVERIFY(ask->isChecked());
    ask->trigger();
    QVERIFY(!again.session().asks_before_receiving());
    QCOMPARE(QSettings().value(ASK_BEFORE_RECEIVING_KEY).toBool(), false);
}

// The prompt, the row and the chat log through an accepted offer. What the session does with
// the bytes is tested in tst_asking.
void tst_WindowAsking::accept_takes_the_file()
{
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.barrier()); // the peer's nickname is known before the offer
    const QByteArray content = random_bytes(2 * CHUNK_SIZE + 17);
    QVERIFY(w.offer(quint64(content.size()), "report.pdf"));

    QCOMPARE(w.status(0), u"Waiting for your OK..."_s);
    QCOMPARE(w.table()->item(0, 0)->text(), u"📥 Receive"_s);
    QVERIFY(w.cancel_enabled(0));
    QPointer<ReceivePrompt> prompt = w.prompt();
    QVERIFY(prompt && prompt->isVisible());
    QVERIFY(!prompt->isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(prompt->offer().nickname, u"Barrier 1"_s);
    QCOMPARE(prompt->offer().address, u"127.0.0.1"_s);
    QCOMPARE(prompt->offer().file_name, u"report.pdf"_s);
    QCOMPARE(prompt->offer().size, quint64(content.size()));
    // It lapses before the sender's wait can, and says so.
    QVERIFY(prompt->lapse_after() < SendTiming{}.ack_timeout);

    // Unanswered, the window sends nothing.
    QVERIFY(w.nothing_sent_before_probe());
    QCOMPARE(w.status(0), u"Waiting for your OK..."_s);

    prompt->accept_button()->click();
    const auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(!w.window->session().has_waiting_offer());
    QVERIFY(wait_until([&] { return !prompt; }));
    QCOMPARE(w.status(0), u"Starting..."_s);

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.first(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, content.sliced(CHUNK_SIZE)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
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

// However the prompt ends unaccepted: the row says how, the prompt goes, no FILE_ACK, and
// later bytes change nothing shown.
void tst_WindowAsking::unaccepted_offer_ends()
{
    QFETCH(QString, how);
    QFETCH(QString, status);
    AskingWindow w;
    const std::chrono::milliseconds lapse = how == u"lapse" ? 50ms : ReceivePrompt::LAPSE_AFTER;
    w.window->set_offer_lapse(lapse);
    QVERIFY(w.link());
    QVERIFY(w.offer(1000, "unwanted.bin"));
    QPointer<ReceivePrompt> prompt = w.prompt();
    QVERIFY(prompt);
    QCOMPARE(prompt->lapse_after(), lapse);

    if (how == u"decline")
        prompt->decline_button()->click();
    else if (how == u"close")
        prompt->close();
    else if (how == u"cancel")
        w.click_cancel(0);
    else if (how == u"late accept") {
        w.window->session().age_waiting_offer(ReceivePrompt::SENDER_WAIT);
        prompt->accept_button()->click();
    }
    QVERIFY(wait_until([&] { return w.status(0) == status; }));
    QVERIFY(!w.cancel_enabled(0));
    QVERIFY(!w.window->session().has_waiting_offer());
    QVERIFY(wait_until([&] { return !prompt; }));

    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(1000)));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(w.barrier());
    QVERIFY(w.nothing_sent_before_probe());
    QCOMPARE(w.status(0), status);
    QVERIFY(entries(w.downloads.path()).isEmpty());
    QVERIFY(!w.chat().contains(u"Received:"_s));
}

// The prompt's "always" box, for a peer known only by its address.
void tst_WindowAsking::always_accept_by_address()
{
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "first.txt"));
    QPointer<ReceivePrompt> prompt = w.prompt();
    QVERIFY(prompt);
    // A base peer proves nothing: trust is by its address, and the prompt says so.
    QVERIFY(prompt->by_address_only());
    QVERIFY(prompt->always_box()->text().contains(u"127.0.0.1"_s));
    prompt->always_box()->setChecked(true);
    prompt->accept_button()->click();
    auto ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.window->session().trust().is_trusted_address(u"127.0.0.1"_s));
    QCOMPARE(w.window->session().trust().list().size(), std::size_t(1));
    QVERIFY(wait_until([&] { return !prompt; }));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "one"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));

    // The next file from that address goes through without a prompt.
    QVERIFY(w.offer(3, "second.txt"));
    QVERIFY(!w.prompt());
    QCOMPARE(w.status(1), u"Starting..."_s);
    ack = w.peer.read_packet();
    QVERIFY(ack && ack->is(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "two"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"; }));

    // Removed from the trusted peers, the address is asked about again.
    QVERIFY(w.window->session().trust().remove(w.window->session().trust().list().front()));
    QVERIFY(w.offer(3, "third.txt"));
    QVERIFY(w.prompt());
    QCOMPARE(w.status(2), u"Waiting for your OK..."_s);
}

void tst_WindowAsking::countdown_shows_the_time_left_data()
{
    QTest::addColumn<int>("after_ms"); // on the prompt's clock since it came
    QTest::addColumn<QString>("shown");
    QTest::newRow("at once") << 0 << u"Lapses in 1:20"_s;
    QTest::newRow("a second on") << 1000 << u"Lapses in 1:19"_s;
    QTest::newRow("a tick a little early") << 20400 << u"Lapses in 1:00"_s;
    QTest::newRow("past the minute") << 61000 << u"Lapses in 0:19"_s;
    QTest::newRow("its last moment") << 79700 << u"Lapses in 0:00"_s;
    QTest::newRow("past it") << 200000 << u"Lapses in 0:00"_s;
}

// Beside the lapse note, the time left moves with the clock; the lapse itself is the prompt's
// timer, which a clock does not move.
void tst_WindowAsking::countdown_shows_the_time_left()
{
    QFETCH(int, after_ms);
    QFETCH(QString, shown);
    AskingWindow w;
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "countdown.bin"));
    QPointer<ReceivePrompt> prompt = w.prompt();
    QVERIFY(prompt);
    auto now = std::chrono::steady_clock::now();
    prompt->set_countdown_clock([&now] { return now; }, 5ms);
    QCOMPARE(prompt->countdown_label()->text(), u"Lapses in 1:20"_s);
    QVERIFY(prompt->countdown_label()->isVisibleTo(prompt));
    now += std::chrono::milliseconds(after_ms);
    QVERIFY(wait_until([&] { return prompt->countdown_label()->text() == shown; }));
    // The specified note stays as it was.
    QStringList texts;
    for (const QLabel *label : prompt->findChildren<QLabel *>())
        texts << label->text();
    QVERIFY(texts.contains(u"Unanswered, the offer lapses after 80 s."_s));
    QVERIFY(prompt->isVisible());
    QVERIFY(w.window->session().has_waiting_offer());
}

// The dark sheet leaves the indicator to the style, which drew it dark on dark: the box's own
// sheet gives it a light border, and a tick once checked.
void tst_WindowAsking::always_box_seen_in_dark_theme()
{
    AskingWindow w;
    QVERIFY(w.window->dark_mode());
    QVERIFY(w.link());
    QVERIFY(w.offer(3, "dark.bin"));
    QPointer<ReceivePrompt> prompt = w.prompt();
    QVERIFY(prompt);
    QCheckBox *box = prompt->always_box();
    QVERIFY(QTest::qWaitForWindowExposed(prompt));
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QVERIFY(!indicator.isEmpty());
    const auto picture = [&] { return box->grab().toImage().copy(indicator); };
    const QImage unchecked = picture();
    const QColor background(0x1e, 0x1e, 0x1e);
    int contrasting = 0;
    for (int y = 0; y < unchecked.height(); ++y)
        for (int x = 0; x < unchecked.width(); ++x)
            contrasting +=
                qAbs(unchecked.pixelColor(x, y).lightness() - background.lightness()) > 80;
    // At least a border all round, of a pixel or more.
    QVERIFY2(contrasting >= 4 * (indicator.width() - 1),
             qPrintable(u"%1 pixels stand out"_s.arg(contrasting)));
    box->setChecked(true);
    const QImage checked = picture();
    int changed = 0;
    for (int y = 0; y < checked.height(); ++y)
        for (int x = 0; x < checked.width(); ++x)
            changed += checked.pixelColor(x, y) != unchecked.pixelColor(x, y);
    QVERIFY2(changed > indicator.width() * indicator.height() / 3,
             qPrintable(u"%1 pixels changed"_s.arg(changed)));
}

QUILLMOOR_TEST_MAIN(tst_WindowAsking)
#include "tst_window_asking.moc"
