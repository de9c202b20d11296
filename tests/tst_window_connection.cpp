// What the window shows of its link: the status line, the chat log, the buttons, the inputs
// and their warnings. What the session does with the link is tested in tst_connection, without
// a window.
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include "app/quillmoor.h"
#include "net/socket_error.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

namespace {

const QString SERVER_RUNNING = u"Status: 🟢 Server running, waiting for connection"_s;

quint16 local_port(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// A loopback listening socket bound to `port` (0: the system's choice), closed with the object.
struct RawListener {
    explicit RawListener(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                && ::listen(fd, 1) == 0;
        this->port = local_port(fd);
    }
    ~RawListener() { ::close(fd); }
    int fd = -1;
    quint16 port = 0;
    bool bound = false;
};

// A port on which nothing listens.
quint16 closed_port()
{
    RawListener probe(0);
    return probe.port;
}

// Hands the window the server end of a fresh loopback link, as its server listener would.
void link_incoming(Quillmoor &window, ScriptedPeer &peer)
{
    const auto [client, server] = loopback_pair();
    peer.adopt(client);
    window.handle_incoming_connection(std::make_shared<DirectSocket>(UniqueFd(server)));
}

QLabel *status_label(const Quillmoor &window)
{
    return widget<QLabel>(window, "status_label");
}
QPushButton *button(const Quillmoor &window, const char *name)
{
    return widget<QPushButton>(window, name);
}
QTextEdit *chat_display(const Quillmoor &window)
{
    return widget<QTextEdit>(window, "chat_display");
}

// Types the peer's address into the window's fields and presses Connect.
void connect_with_fields(Quillmoor &window, const QString &host, const QString &port)
{
    widget<QLineEdit>(window, "peer_ip_input")->setText(host);
    widget<QLineEdit>(window, "peer_port_input")->setText(port);
    window.connect_to_peer();
}

// Connects the window out to `peer`, which then takes the connection.
bool link_outgoing(Quillmoor &window, ScriptedPeer &peer, const QString &host = u"127.0.0.1"_s,
                   const QString &port_prefix = {})
{
    const quint16 port = peer.listen();
    connect_with_fields(window, host, port_prefix + QString::number(port));
    return peer.accept(2000);
}

// The last paragraph of the chat log as plain text; a line-break element shows as U+2028.
QString last_chat_line(const Quillmoor &window)
{
    return chat_display(window)->document()->lastBlock().text();
}

const QChar BR(QChar::LineSeparator);

QColor last_chat_colour(const Quillmoor &window)
{
    const QTextBlock block = chat_display(window)->document()->lastBlock();
    return block.begin().fragment().charFormat().foreground().color();
}

// Records the status line's text at every paint, to see texts that a blocking call replaces
// before control returns to the test.
class PaintedTexts : public QObject
{
public:
    explicit PaintedTexts(QLabel *label)
        : _label(label)
    {
        label->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            texts << _label->text();
        return false;
    }
    QStringList texts;

private:
    QLabel *_label;
};

} // namespace

class tst_WindowConnection : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void link_in_each_direction_data();
    void link_in_each_direction();
    void lost_link_then_a_new_one();
    void connect_out_failure_keeps_the_link_data();
    void connect_out_failure_keeps_the_link();
    void empty_inputs_warn_data();
    void empty_inputs_warn();
    void incoming_while_linked_is_refused();
    void link_failing_at_its_first_packet_is_lost_data();
    void link_failing_at_its_first_packet_is_lost();
    void connect_out_replaces_the_link();
    void taken_port_8000_leaves_connecting_out();
};

enum class Way { Port8000, HandedOver, Outgoing };
Q_DECLARE_METATYPE(Way)

void tst_WindowConnection::link_in_each_direction_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port_prefix");
    QTest::addColumn<bool>("file_selected");
    QTest::addColumn<QString>("status"); // %1: the peer's port

    QTest::newRow("accepted on port 8000")
        << Way::Port8000 << QString() << QString() << false << u"Status: 🟢 Peer connected"_s;
    QTest::newRow("accepted, file selected")
        << Way::HandedOver << QString() << QString() << true << u"Status: 🟢 Peer connected"_s;
    QTest::newRow("connected out by address")
        << Way::Outgoing << u"127.0.0.1"_s << QString() << false
        << u"Status: 🟢 Connected to 127.0.0.1:%1"_s;
    QTest::newRow("connected out by host name, file selected")
        << Way::Outgoing << u"localhost"_s << QString() << true
        << u"Status: 🟢 Connected to localhost:%1"_s;
    QTest::newRow("connected out, leading zeros dropped")
        << Way::Outgoing << u" 127.0.0.1 "_s << u"00"_s << false
        << u"Status: 🟢 Connected to 127.0.0.1:%1"_s;
}

void tst_WindowConnection::link_in_each_direction()
{
    QFETCH(Way, way);
    QFETCH(QString, host);
    QFETCH(QString, port_prefix);
    QFETCH(bool, file_selected);
    QFETCH(QString, status);

    Quillmoor window;
    if (file_selected)
        window.offer_file(u"/tmp/picked.bin"_s);

    ScriptedPeer peer;
    switch (way) {
    case Way::Port8000:
        QVERIFY(wait_until([&] {
            return window.session().listening_port() == 8000
                   || status_label(window)->text().startsWith(u"Status: ❌ Server error"_s);
        }));
        if (window.session().listening_port() != 8000)
            QSKIP("Port 8000 is held by another process");
        QVERIFY(peer.connect_to(8000));
        QVERIFY(wait_until([&] { return window.session().linked(); }));
        break;
    case Way::HandedOver:
        link_incoming(window, peer);
        break;
    case Way::Outgoing:
        QVERIFY(link_outgoing(window, peer, host, port_prefix));
        break;
    }
    const quint16 peer_port = local_port(peer.fd());
    QCOMPARE(status_label(window)->text(), way == Way::Outgoing ? status.arg(peer_port) : status);
    QVERIFY(button(window, "send_button")->isEnabled());
    QCOMPARE(button(window, "send_file_button")->isEnabled(), file_selected);

    // What the peer says shows in the chat log under its name.
    QVERIFY(peer.send_packet(DataPacketType::NICKNAME, "Ren"));
    QVERIFY(peer.send_packet(DataPacketType::CHAT, "hello"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Ren: hello"_s; }));
}

void tst_WindowConnection::lost_link_then_a_new_one()
{
    Quillmoor window;
    ScriptedPeer first;
    link_incoming(window, first);
    // Read, so that the close below is an orderly one and not a reset for unread bytes.
    QVERIFY(first.read_packet());
    QVERIFY(first.read_packet()); // its HELLO
    QVERIFY(first.send_packet(DataPacketType::NICKNAME, "Ren"));
    QVERIFY(wait_until([&] { return window.session().peer_nickname() == u"Ren"_s; }));

    first.close();
    const QString reason = u"Connection lost: link failure"_s;
    QVERIFY(wait_until([&] { return !window.session().linked(); }));
    QCOMPARE(status_label(window)->text(), u"Status: ⚠️ "_s + reason);
    QCOMPARE(last_chat_line(window), u"--- "_s + reason + u" ---"_s + BR);
    QCOMPARE(last_chat_colour(window), QColor(Qt::red));
    QVERIFY(!button(window, "send_button")->isEnabled());
    QVERIFY(!button(window, "send_file_button")->isEnabled());

    // A new link, the other way round, turns the buttons back on.
    ScriptedPeer second;
    QVERIFY(link_outgoing(window, second));
    QVERIFY(status_label(window)->text().startsWith(u"Status: 🟢 Connected to 127.0.0.1:"_s));
    QVERIFY(button(window, "send_button")->isEnabled());
    QVERIFY(second.send_packet(DataPacketType::CHAT, "again"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Ren: again"_s; }));
}

void tst_WindowConnection::connect_out_failure_keeps_the_link_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port_text");  // "closed": a live port on which nothing listens
    QTest::addColumn<QString>("connecting"); // the status painted meanwhile; empty: none
    QTest::addColumn<QString>("failure");

    QTest::newRow("letters") << u"127.0.0.1"_s << u"80a0"_s << QString()
                             << u"Port \"80a0\" is not a whole number"_s;
    QTest::newRow("sign alone") << u"127.0.0.1"_s << u"-"_s << QString()
                                << u"Port \"-\" is not a whole number"_s;
    QTest::newRow("above 65535") << u"127.0.0.1"_s << u"70000"_s
                                 << u"Status: Connecting to 127.0.0.1:70000..."_s
                                 << u"Port 70000 is outside 0 to 65535"_s;
    QTest::newRow("far above 65535, zeros dropped")
        << u"127.0.0.1"_s << u"000123456789012345678901"_s
        << u"Status: Connecting to 127.0.0.1:123456789012345678901..."_s
        << u"Port 123456789012345678901 is outside 0 to 65535"_s;
    QTest::newRow("negative") << u"127.0.0.1"_s << u"-1"_s
                              << u"Status: Connecting to 127.0.0.1:-1..."_s
                              << u"Port -1 is outside 0 to 65535"_s;
    QTest::newRow("refused") << u"127.0.0.1"_s << u"closed"_s
                             << u"Status: Connecting to 127.0.0.1:%1..."_s
                             << system_error_text(ECONNREFUSED);
    QTest::newRow("08000 shown as 8000")
        << u"192.0.2.1"_s << u"08000"_s << u"Status: Connecting to 192.0.2.1:8000..."_s
        << QString(); // unreachable or unanswered, whichever this network says
}

void tst_WindowConnection::connect_out_failure_keeps_the_link()
{
    QFETCH(QString, host);
    QFETCH(QString, port_text);
    QFETCH(QString, connecting);
    QFETCH(QString, failure);

    Quillmoor window;
    window.session().set_connect_timeout(std::chrono::milliseconds(300));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ScriptedPeer peer;
    link_incoming(window, peer);
    QVERIFY(peer.read_packet());

    if (port_text == u"closed") {
        port_text = QString::number(closed_port());
        connecting = connecting.arg(port_text);
    }

    PaintedTexts painted(status_label(window));
    connect_with_fields(window, host, port_text);

    if (connecting.isEmpty())
        QVERIFY2(painted.texts.filter(u"Connecting"_s).isEmpty(),
                 qPrintable(painted.texts.join(u'|')));
    else
        QVERIFY2(painted.texts.contains(connecting), qPrintable(painted.texts.join(u'|')));
    // The failure is shown, and so is the link that still stands.
    const QString failed = u"Status: ❌ Connection failed: "_s;
    const QString still_linked =
        u" · 🟢 still linked to 127.0.0.1:%1"_s.arg(local_port(peer.fd()));
    const QString shown = status_label(window)->text();
    if (failure.isEmpty())
        QVERIFY2(shown.startsWith(failed) && shown.endsWith(still_linked), qPrintable(shown));
    else
        QCOMPARE(shown, failed + failure + still_linked);

    // The window still offers the link that stood before, and shows its chat.
    QVERIFY(button(window, "send_button")->isEnabled());
    QVERIFY(peer.send_packet(DataPacketType::CHAT, "still here"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Peer: still here"_s; }));
}

void tst_WindowConnection::empty_inputs_warn_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::newRow("no IP") << QString() << u"8000"_s;
    QTest::newRow("IP of spaces") << u"   "_s << u"8000"_s;
    QTest::newRow("no port") << u"127.0.0.1"_s << QString();
    QTest::newRow("port of spaces") << u"127.0.0.1"_s << u"  \t "_s;
}

void tst_WindowConnection::empty_inputs_warn()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);

    Quillmoor window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    PaintedTexts painted(status_label(window));

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
    });
    closer.start(20);
    connect_with_fields(window, ip, port);
    closer.stop();

    QCOMPARE(title, u"Error"_s);
    QCOMPARE(text, u"Enter peer IP and port"_s);
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(status_label(window)->text(), SERVER_RUNNING);
    QVERIFY(painted.texts.filter(u"Connecting"_s).isEmpty());
    QVERIFY(!window.session().linked());
}

void tst_WindowConnection::incoming_while_linked_is_refused()
{
    Quillmoor window;
    ScriptedPeer first;
    link_incoming(window, first);
    QVERIFY(first.read_packet());

    ScriptedPeer second;
    link_incoming(window, second);
    const quint16 second_port = local_port(second.fd());
    // The refusal shows in the chat log; the status still shows the link that stands.
    QVERIFY(wait_until([&] {
        return chat_display(window)->toPlainText().contains(
            u"Refused connection from 127.0.0.1:%1: already linked to a peer"_s.arg(second_port));
    }));
    QCOMPARE(status_label(window)->text(), u"Status: 🟢 Peer connected"_s);
    QVERIFY(button(window, "send_button")->isEnabled());

    QVERIFY(first.send_packet(DataPacketType::CHAT, "first"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Peer: first"_s; }));
}

enum class BrokenEnd { OursShutForWriting, PeerReset };
Q_DECLARE_METATYPE(BrokenEnd)

void tst_WindowConnection::link_failing_at_its_first_packet_is_lost_data()
{
    QTest::addColumn<BrokenEnd>("broken_end");

    QTest::newRow("our end cannot send") << BrokenEnd::OursShutForWriting;
    QTest::newRow("peer reset before the nickname") << BrokenEnd::PeerReset;
}

void tst_WindowConnection::link_failing_at_its_first_packet_is_lost()
{
    QFETCH(BrokenEnd, broken_end);

    Quillmoor window;
    QSignalSpy lost(&window.session(), &Session::link_lost);

    // The set-up's NICKNAME fails, before any listener could notice the loss.
    ScriptedPeer broken;
    const auto [client, server] = loopback_pair();
    broken.adopt(client);
    if (broken_end == BrokenEnd::OursShutForWriting)
        ::shutdown(server, SHUT_WR);
    else
        broken.reset();
    window.handle_incoming_connection(std::make_shared<DirectSocket>(UniqueFd(server)));
    // Which reason the session gives is its own affair; the window shows the one it gave.
    QVERIFY(wait_until([&] { return lost.size() == 1; }));
    QCOMPARE(status_label(window)->text(), u"Status: ⚠️ "_s + lost[0][0].toString());
    QVERIFY(!button(window, "send_button")->isEnabled());

    // The next connection shows as linked.
    ScriptedPeer next;
    link_incoming(window, next);
    QCOMPARE(status_label(window)->text(), u"Status: 🟢 Peer connected"_s);
    QVERIFY(button(window, "send_button")->isEnabled());
}

void tst_WindowConnection::connect_out_replaces_the_link()
{
    StdoutCapture output;
    Quillmoor window;
    ScriptedPeer old_peer;
    link_incoming(window, old_peer);
    QVERIFY(old_peer.read_packet());
    QVERIFY(old_peer.send_packet(DataPacketType::NICKNAME, "Old"));
    QVERIFY(wait_until([&] { return window.session().peer_nickname() == u"Old"_s; }));
    const int lines_before = chat_display(window)->document()->blockCount();

    ScriptedPeer new_peer;
    QVERIFY(link_outgoing(window, new_peer));
    const QString connected = status_label(window)->text();
    QCOMPARE(connected, u"Status: 🟢 Connected to 127.0.0.1:%1"_s.arg(local_port(new_peer.fd())));
    QVERIFY(old_peer.wait_closed(2000));

    // The old listener's report of its closed socket must not show as a lost link. Whatever
    // it reports is queued before its thread ends, and so before the new peer's CHAT.
    QVERIFY(
        wait_until([&] { return !output.lines().filter(u"Listener thread stopped"_s).isEmpty(); }));
    QVERIFY(new_peer.send_packet(DataPacketType::CHAT, "new"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Old: new"_s; }));
    QCOMPARE(status_label(window)->text(), connected);
    QCOMPARE(chat_display(window)->document()->blockCount(), lines_before + 1);
    QVERIFY(button(window, "send_button")->isEnabled());
}

void tst_WindowConnection::taken_port_8000_leaves_connecting_out()
{
    // Whoever holds the port, this test or another process, the window cannot bind it.
    RawListener holder(8000);
    Quillmoor window;
    // The status says that nothing can come in, and that connecting out still works.
    QVERIFY(wait_until([&] {
        return status_label(window)->text()
               == u"Status: ❌ Server error: %1 (not listening; you can still connect out)"_s.arg(
                   system_error_text(EADDRINUSE));
    }));

    ScriptedPeer peer;
    QVERIFY(link_outgoing(window, peer));
    QVERIFY(status_label(window)->text().startsWith(u"Status: 🟢 Connected to 127.0.0.1:"_s));
}

QUILLMOOR_TEST_MAIN(tst_WindowConnection)
#include "tst_window_connection.moc"
