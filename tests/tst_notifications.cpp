#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTableWidget>
#include <QWidget>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/linked_window.h"
#include "support/peer_link.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"
#include "ui/notifier.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

namespace {

const QString SERVICE = u"org.freedesktop.Notifications"_s;
const QString PATH = u"/org/freedesktop/Notifications"_s;

struct NotifyCall {
    QString app_name;
    uint replaces_id = 0;
    QString app_icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout = 0;
    uint id = 0; // as the server gave it, never the same twice in one run
};

int count_unavailable(const StdoutCapture &capture)
{
    int count = 0;
    for (const QString &line : capture.lines())
        count += line.contains(u"Desktop notifications unavailable"_s) ? 1 : 0;
    return count;
}

} // namespace

// A notification server that only records what it is asked to show.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QList<NotifyCall> calls;
    QStringList capabilities;
    // What CloseNotification was asked for; a window of an earlier test may still be closing.
    QList<uint> closed;
    uint issued = 0;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    void CloseNotification(uint id) { closed.append(id); }
    uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon,
                const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int expire_timeout)
    {
        calls.append({app_name, replaces_id, app_icon, summary, body, actions, hints,
                      expire_timeout, ++issued});
        return issued;
    }
};

class tst_Notifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void shorten_data();
    void shorten();
    void notify_call_data();
    void notify_call();
    void nothing_while_the_window_is_active();
    void without_a_service_one_line_and_no_wait();
    void a_burst_is_told_once_then_summed();
    void a_run_of_received_files_is_gathered_data();
    void a_run_of_received_files_is_gathered();
    void window_tells_of_arrivals_data();
    void window_tells_of_arrivals();
    void offer_actions_data();
    void offer_actions();
    void offer_ends_data();
    void offer_ends();

private:
    bool register_service() { return _service.registerService(SERVICE); }
    // What the server sends when the user picks one of a notification's actions.
    void invoke(uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(PATH, SERVICE, u"ActionInvoked"_s);
        signal << id << action;
        QVERIFY(_service.send(signal));
    }

    QTemporaryDir _bus_dir;
    QProcess _bus;
    QDBusConnection _service{u""_s};
    FakeNotifications _fake;
};

// A bus of the test's own with no service files, so nothing is started behind the test's back;
// the program reaches it as its session bus.
void tst_Notifications::initTestCase()
{
    if (QStandardPaths::findExecutable(u"dbus-daemon"_s).isEmpty())
        QSKIP("dbus-daemon is not installed (package dbus)");
    QFile config(_bus_dir.filePath(u"bus.conf"_s));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir="
        + _bus_dir.path().toUtf8()
        + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    _bus.start(u"dbus-daemon"_s, {u"--config-file="_s + config.fileName(), u"--nofork"_s,
                                  u"--nopidfile"_s, u"--print-address"_s});
    QVERIFY(_bus.waitForStarted(10000));
    QVERIFY(wait_until([&] { return _bus.canReadLine(); }, 10000));
    const QByteArray address = _bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    // Before the first use of the session bus, which Qt then keeps for the whole process.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    _service = QDBusConnection::connectToBus(QString::fromUtf8(address), u"fake-notifications"_s);
    QVERIFY(_service.isConnected());
    QVERIFY(_service.registerObject(PATH, &_fake, QDBusConnection::ExportAllSlots));
    QVERIFY(register_service());
}

void tst_Notifications::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(u"fake-notifications"_s);
    if (_bus.state() != QProcess::NotRunning) {
        _bus.terminate();
        if (!_bus.waitForFinished(5000)) {
            _bus.kill();
            _bus.waitForFinished(5000);
        }
    }
}

void tst_Notifications::init()
{
    TestEnvironment::clear_settings();
    _fake.calls.clear();
    _fake.closed.clear();
    _fake.capabilities.clear();
}

void tst_Notifications::shorten_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("max");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short stays") << u"hello"_s << qsizetype(10) << u"hello"_s;
    QTest::newRow("exactly the bound") << u"hello"_s << qsizetype(5) << u"hello"_s;
    QTest::newRow("cut with ellipsis") << u"hello world"_s << qsizetype(5) << u"hello…"_s;
    // An emoji is two UTF-16 units: a cut between them would leave half a character.
    QTest::newRow("cut counts code points") << u"😀😀😀"_s << qsizetype(2) << u"😀😀…"_s;
    QTest::newRow("controls become spaces")
        << u"a\nb\tc\u2028d\x1b"_s << qsizetype(20) << u"a b c d "_s;
}

void tst_Notifications::shorten()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, max);
    QFETCH(QString, expected);
    QCOMPARE(Notifier::shorten(text, max), expected);
}

void tst_Notifications::notify_call_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("category");

    QTest::newRow("file arrived") << u"arrived"_s << u"report.pdf"_s << QString()
                                  << u"File received"_s << u"report.pdf"_s
                                  << u"transfer.complete"_s;
    QTest::newRow("file failed") << u"failed"_s << u"a&b.txt"_s << u"Cancelled by sender"_s
                                 << u"File transfer failed"_s
                                 << u"a&amp;b.txt: Cancelled by sender"_s << u"transfer.error"_s;
    QTest::newRow("file offered") << u"offered"_s << u"Alice"_s << u"a&b.txt"_s
                                  << u"Alice offers a file"_s
                                  << u"a&amp;b.txt (1.50 KB): waiting for your OK"_s
                                  << u"transfer"_s;
    QTest::newRow("chat markup escaped")
        << u"chat"_s << u"Alice"_s << u"<b>bold</b> & <a href='x'>link</a>"_s
        << u"Message from Alice"_s
        << u"&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href='x'&gt;link&lt;/a&gt;"_s << u"im.received"_s;
    // Cut before escaping, so that no entity is split; the summary is plain text.
    QTest::newRow("long chat and nickname shortened")
        << u"chat"_s << QString(200, u'N') << QString(158, u'x') + u"<<<<"_s
        << u"Message from "_s + QString(Notifier::MAX_NICKNAME, u'N') + u"…"_s
        << QString(158, u'x') + u"&lt;&lt;…"_s << u"im.received"_s;
}

void tst_Notifications::notify_call()
{
    QFETCH(QString, kind);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QWidget window; // never shown, so never active
    Notifier notifier(&window);
    if (kind == u"arrived")
        notifier.file_arrived(first);
    else if (kind == u"failed")
        notifier.file_failed(first, second);
    else if (kind == u"offered")
        notifier.file_offered(first, second, u"1.50 KB"_s);
    else
        notifier.message_arrived(first, second);

    QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
    QCOMPARE(_fake.calls.size(), 1);
    const NotifyCall &call = _fake.calls[0];
    QCOMPARE(call.app_name, u"Quillmoor"_s);
    QCOMPARE(call.replaces_id, 0u);
    QCOMPARE(call.app_icon, u"quillmoor"_s);
    QTEST(call.summary, "summary");
    QTEST(call.body, "body");
    QVERIFY(call.actions.isEmpty());
    QTEST(call.hints.value(u"category"_s).toString(), "category");
    // The installed desktop entry's id, which the window's class names too.
    QCOMPARE(call.hints.value(u"desktop-entry"_s).toString(), u"com.varnock.quillmoor"_s);
    QCOMPARE(call.expire_timeout, -1);
}

void tst_Notifications::nothing_while_the_window_is_active()
{
    QWidget window;
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    Notifier notifier(&window);
    notifier.message_arrived(u"Alice"_s, u"while active"_s);
    notifier.file_arrived(u"while active.bin"_s);

    // Another window takes the focus; the next arrival is told, and it is the only one.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!window.isActiveWindow());
    notifier.message_arrived(u"Alice"_s, u"while away"_s);
    QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
    QCOMPARE(_fake.calls.size(), 1);
    QCOMPARE(_fake.calls[0].body, u"while away"_s);
}

void tst_Notifications::without_a_service_one_line_and_no_wait()
{
    QVERIFY(_service.unregisterService(SERVICE));
    auto restore = qScopeGuard([this] { register_service(); });
    StdoutCapture capture;
    QWidget window;
    // No hold: the calls that fail and the one that gets through are all of one kind.
    Notifier notifier(&window, std::chrono::milliseconds(0));

    notifier.file_arrived(u"first.bin"_s);
    QVERIFY(wait_until([&] { return count_unavailable(capture) == 1; }));
    notifier.message_arrived(u"Alice"_s, u"second"_s);
    notifier.file_failed(u"third.bin"_s, u"Cancelled by sender"_s);

    // The service comes back: its first call is the barrier for the two failed ones.
    QVERIFY(register_service());
    notifier.file_arrived(u"fourth.bin"_s);
    // Sent without waiting for an answer: the fake, on this thread, has not been reached yet.
    QVERIFY(_fake.calls.isEmpty());
    QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
    QCOMPARE(_fake.calls.size(), 1);
    QCOMPARE(_fake.calls[0].body, u"fourth.bin"_s);
    QCOMPARE(count_unavailable(capture), 1);
}

void tst_Notifications::a_burst_is_told_once_then_summed()
{
    QWidget window;
    Notifier notifier(&window, std::chrono::milliseconds(300));
    for (int i = 1; i <= 50; ++i)
        notifier.message_arrived(u"Alice"_s, u"line %1"_s.arg(i));
    notifier.file_arrived(u"other kind.bin"_s);
    // The first message and the file go out at once; the other 49 wait for the hold to end.
    QVERIFY(wait_until([&] { return _fake.calls.size() >= 2; }));
    QCOMPARE(_fake.calls[0].body, u"line 1"_s);
    QCOMPARE(_fake.calls[1].body, u"other kind.bin"_s);
    QVERIFY(wait_until([&] { return _fake.calls.size() >= 3; }));
    QCOMPARE(_fake.calls[2].summary, u"Message from Alice (and 48 more)"_s);
    QCOMPARE(_fake.calls[2].body, u"line 50"_s);
    // A barrier for anything still in flight: one more file, after its own kind's hold.
    notifier.file_arrived(u"barrier.bin"_s);
    QVERIFY(wait_until([&] { return _fake.calls.size() >= 4; }));
    QCOMPARE(_fake.calls.size(), 4);
    QCOMPARE(_fake.calls[3].body, u"barrier.bin"_s);
}

void tst_Notifications::a_run_of_received_files_is_gathered_data()
{
    QTest::addColumn<bool>("spread"); // arriving one by one past the hold, not in one burst
    QTest::newRow("in one burst") << false;
    QTest::newRow("spread past the hold") << true;
}

// The first file is told at once; the rest of the run once it pauses for a hold, in one.
void tst_Notifications::a_run_of_received_files_is_gathered()
{
    QFETCH(bool, spread);
    QWidget window;
    const std::chrono::milliseconds hold(spread ? 1000 : 200);
    Notifier notifier(&window, hold);
    int files = 0;
    QElapsedTimer clock;
    clock.start();
    do {
        notifier.file_arrived(u"f%1.bin"_s.arg(++files), u"Bob"_s);
        if (spread)
            QTest::qWait(40);
    } while (spread ? clock.elapsed() < 3 * hold.count() : files < 300);
    QVERIFY(wait_until([&] { return _fake.calls.size() >= 2; }, 10000));
    // A barrier: a kind of its own goes out at once, after anything already due.
    notifier.message_arrived(u"Bob"_s, u"done"_s);
    QVERIFY(wait_until([&] { return _fake.calls.size() >= 3; }));
    QCOMPARE(_fake.calls.size(), 3);
    QCOMPARE(_fake.calls[0].summary, u"File received"_s);
    QCOMPARE(_fake.calls[0].body, u"f1.bin"_s);
    QCOMPARE(_fake.calls[1].summary, u"%1 files received from Bob"_s.arg(files));
    QCOMPARE(_fake.calls[1].body, u"f%1.bin"_s.arg(files));
}

void tst_Notifications::window_tells_of_arrivals_data()
{
    QTest::addColumn<QByteArrayList>("packets"); // type code, then payload, in turn
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");

    QTest::newRow("file arrived") << QByteArrayList{"start", "a <b>.txt", "\x06", "abc", "\x07", {}}
                                  << u"File received"_s << u"a &lt;b&gt;.txt"_s;
    QTest::newRow("cancelled by sender")
        << QByteArrayList{"start", "gone.bin", "\x08", {}} << u"File transfer failed"_s
        << u"gone.bin: Cancelled by sender"_s;
    QTest::newRow("chat message") << QByteArrayList{"\x03", "Alice", "\x01", "hi & bye"}
                                  << u"Message from Alice"_s << u"hi &amp; bye"_s;
    // With asking on, the offer itself is told: the user has a prompt to answer.
    QTest::newRow("offer waits") << QByteArrayList{"ask", {}, "offer", "big <1>.iso"}
                                 << u"Peer offers a file"_s
                                 << u"big &lt;1&gt;.iso (3.00 B): waiting for your OK"_s;
}

// Through the real window, not shown and so in the background; each row ends with one notice.
void tst_Notifications::window_tells_of_arrivals()
{
    QFETCH(QByteArrayList, packets);
    LinkedWindow w;
    QVERIFY(w.link());
    for (qsizetype i = 0; i + 1 < packets.size(); i += 2) {
        if (packets[i] == "ask") {
            w.window->set_ask_before_receiving(true);
        } else if (packets[i] == "offer") {
            QVERIFY(w.peer.send_raw(file_start_bytes(3, packets[i + 1])));
        } else if (packets[i] == "start") {
            QVERIFY(w.peer.send_raw(file_start_bytes(3, packets[i + 1])));
            QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
        } else {
            QVERIFY(w.peer.send_packet(quint8(packets[i][0]), packets[i + 1]));
        }
    }
    QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
    // A chat line ends each script, so that nothing later is still on its way.
    QVERIFY(w.peer.send_packet(DataPacketType::NICKNAME, "Barrier"));
    QVERIFY(wait_until([&] { return w.chat().contains(u"Peer: Barrier"_s); }));
    QCOMPARE(_fake.calls.size(), 1);
    QTEST(_fake.calls[0].summary, "summary");
    QTEST(_fake.calls[0].body, "body");
}

void tst_Notifications::offer_actions_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<bool>("end_at_once"); // before the server has answered the Notify
    QTest::newRow("server with actions") << QStringList{u"body"_s, u"actions"_s} << false;
    QTest::newRow("server without actions") << QStringList{u"body"_s} << false;
    QTest::newRow("ended before the server answered") << QStringList{u"actions"_s} << true;
}

// Accept and Decline go only to a server that shows them; only the offer's own notification
// answers it; the notification is withdrawn when the offer ends, and one for an offer that ended
// meanwhile is never shown.
void tst_Notifications::offer_actions()
{
    QFETCH(QStringList, capabilities);
    QFETCH(bool, end_at_once);
    _fake.capabilities = capabilities;
    QWidget window;
    // No hold, so that a second offer is told at once.
    Notifier notifier(&window, std::chrono::milliseconds(0));
    QSignalSpy accepted(&notifier, &Notifier::offer_accepted);
    QSignalSpy declined(&notifier, &Notifier::offer_declined);
    notifier.file_offered(u"Alice"_s, u"a.iso"_s, u"3.00 B"_s);
    if (end_at_once) {
        notifier.offer_ended();
        // The next offer's notification goes out after anything the first one made.
        notifier.file_offered(u"Alice"_s, u"b.iso"_s, u"3.00 B"_s);
        QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
        QCOMPARE(_fake.calls.size(), 1);
        QCOMPARE(_fake.calls[0].body, u"b.iso (3.00 B): waiting for your OK"_s);
        return;
    }
    QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
    const uint id = _fake.calls[0].id;
    const bool actions = capabilities.contains(u"actions"_s);
    const QStringList buttons{u"accept"_s, u"Accept"_s, u"decline"_s, u"Decline"_s};
    QCOMPARE(_fake.calls[0].actions, actions ? buttons : QStringList());
    if (actions) {
        // Another notification's button is not this offer's answer; the second is the barrier.
        invoke(id + 100, u"accept"_s);
        invoke(id, u"decline"_s);
        QVERIFY(declined.count() || declined.wait());
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(declined.count(), 1);
    }
    QVERIFY(!_fake.closed.contains(id));
    notifier.offer_ended();
    QVERIFY(wait_until([&] { return _fake.closed.contains(id); }));
    // Once ended, its buttons answer nothing; a message through the same bus is the barrier.
    invoke(id, u"accept"_s);
    notifier.message_arrived(u"Alice"_s, u"barrier"_s);
    QVERIFY(wait_until([&] { return _fake.calls.size() == 2; }));
    QCOMPARE(accepted.count(), 0);
}

void tst_Notifications::offer_ends_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("status");  // of the offer's row, once it has ended
    QTest::addColumn<QString>("failure"); // the failure notice's body; empty when none

    QTest::newRow("accepted in the notification")
        << u"accept action"_s << u"Starting..."_s << QString();
    QTest::newRow("declined in the notification")
        << u"decline action"_s << u"❌ Failed: Declined"_s << QString();
    QTest::newRow("accepted in the prompt") << u"accept button"_s << u"Starting..."_s << QString();
    QTest::newRow("declined in the prompt")
        << u"decline button"_s << u"❌ Failed: Declined"_s << QString();
    QTest::newRow("lapsed") << u"lapse"_s << u"❌ Failed: Not answered in time"_s
                            << u"offered.iso: Not answered in time"_s;
    QTest::newRow("cancelled by the sender") << u"cancel"_s << u"❌ Failed: Cancelled by sender"_s
                                             << u"offered.iso: Cancelled by sender"_s;
}

// Through the real window: however the offer ends, its notification goes; a decline made here
// is no failure to tell the user of.
void tst_Notifications::offer_ends()
{
    QFETCH(QString, how);
    QFETCH(QString, failure);
    _fake.capabilities = {u"actions"_s};
    LinkedWindow w;
    QVERIFY(w.link());
    w.window->set_ask_before_receiving(true);
    if (how == u"lapse")
        w.window->set_offer_lapse(std::chrono::milliseconds(200));
    QVERIFY(w.peer.send_raw(file_start_bytes(3, "offered.iso")));
    QVERIFY(wait_until([&] { return !_fake.calls.isEmpty(); }));
    const uint id = _fake.calls[0].id;
    QCOMPARE(_fake.calls[0].actions.size(), 4);
    ReceivePrompt *prompt = w.window->open_offer_prompt();
    QVERIFY(prompt);

    if (how == u"accept action")
        invoke(id, u"accept"_s);
    else if (how == u"decline action")
        invoke(id, u"decline"_s);
    else if (how == u"accept button")
        prompt->accept_button()->click();
    else if (how == u"decline button")
        prompt->decline_button()->click();
    else if (how == u"cancel")
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CANCEL));
    QVERIFY(wait_until([&] { return w.status(0) != u"Waiting for your OK..."_s; }));
    QTEST(w.status(0), "status");
    if (how.startsWith(u"accept"))
        QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(wait_until([&] { return _fake.closed.contains(id); }));

    // A chat message is told after anything the end of the offer told, on the same bus.
    QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "barrier"));
    QVERIFY(wait_until([&] { return _fake.calls.last().summary.startsWith(u"Message from"_s); }));
    QStringList told;
    for (qsizetype i = 1; i + 1 < _fake.calls.size(); ++i)
        told << _fake.calls[i].summary + u" / "_s + _fake.calls[i].body;
    QCOMPARE(told, failure.isEmpty() ? QStringList()
                                     : QStringList{u"File transfer failed / "_s + failure});
}

QUILLMOOR_TEST_MAIN(tst_Notifications)
#include "tst_notifications.moc"
