// What the window shows of its link: the status line, the chat log, the buttons, the inputs
// and their warnings. What the session does with the link is tested in tst_connection, without
// a window.
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include "app/quillmoor.h"
#include "net/server_listener.h"
#include "net/socket_error.h"
#include "net/socket_listener.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"
#include "support/window_access.h"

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
    explicit RawListener(quint16 port, int backlog = 1)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                && ::listen(fd, backlog) == 0;
        this->port = local_port(fd);
    }
    ~RawListener()
    {
        for (int filler : fillers)
            ::close(filler);
        ::close(fd);
    }
    // Fills the accept queue, so that the next connect gets no answer at all.
    void fill_queue()
    {
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers.push_back(filler);
        }
        QTest::qWait(50);
    }
    int fd = -1;
    quint16 port = 0;
    bool bound = false;
    std::vector<int> fillers;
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

// Connects the window out to `peer`, which then takes the connection.
bool link_outgoing(Quillmoor &window, ScriptedPeer &peer, const QString &host = u"127.0.0.1"_s,
                   const QString &port_prefix = {})
{
    const quint16 port = peer.listen();
    inside(window).peer_ip_input->setText(host);
    inside(window).peer_port_input->setText(port_prefix + QString::number(port));
    window.connect_to_peer();
    return peer.accept(2000);
}

// The last paragraph of the chat log as plain text; a line-break element shows as U+2028.
QString last_chat_line(const Quillmoor &window)
{
    return inside(window).chat_display->document()->lastBlock().text();
}

const QChar BR(QChar::LineSeparator);

QColor last_chat_colour(const Quillmoor &window)
{
    const QTextBlock block = inside(window).chat_display->document()->lastBlock();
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

    StdoutCapture output;
    Quillmoor window;
    inside(window).local_nickname = u"Quill"_s;
    if (file_selected)
        inside(window).selected_file_path = u"/tmp/picked.bin"_s;

    ScriptedPeer peer;
    quint16 peer_port = 0;
    switch (way) {
    case Way::Port8000:
        QVERIFY(wait_until([&] {
            return inside(window).server_listener->listening_port() == 8000
                   || inside(window).server_listener->isFinished();
        }));
        if (inside(window).server_listener->isFinished())
            QSKIP("Port 8000 is held by another process");
        QVERIFY(peer.connect_to(8000));
        QVERIFY(wait_until([&] { return inside(window).current_peer_socket != nullptr; }));
        peer_port = local_port(peer.fd());
        break;
    case Way::HandedOver:
        link_incoming(window, peer);
        peer_port = local_port(peer.fd());
        break;
    case Way::Outgoing:
        QVERIFY(link_outgoing(window, peer, host, port_prefix));
        peer_port = local_port(peer.fd());
        break;
    }
    const bool outgoing = way == Way::Outgoing;
    QCOMPARE(inside(window).status_label->text(), outgoing ? status.arg(peer_port) : status);
    if (!outgoing) {
        QVERIFY(output.lines().contains(u"📥 Accepted connection from 127.0.0.1:"_s
                                        + QString::number(peer_port)));
    }

    // The nickname is the first thing on the wire.
    const auto first = peer.read_packet();
    QVERIFY(first);
    QVERIFY(first->is(DataPacketType::NICKNAME));
    QCOMPARE(first->payload, QByteArray("Quill"));

    QVERIFY(inside(window).current_peer_socket);
    QVERIFY(inside(window).listener_thread);
    QVERIFY(inside(window).send_button->isEnabled());
    QCOMPARE(inside(window).send_file_button->isEnabled(), file_selected);

    // The listener is wired to the chat handlers.
    QVERIFY(peer.send_packet(DataPacketType::NICKNAME, "Ren"));
    QVERIFY(peer.send_packet(DataPacketType::CHAT, "hello"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Ren: hello"_s; }));
}

void tst_WindowConnection::lost_link_then_a_new_one()
{
    StdoutCapture output;
    Quillmoor window;
    QVERIFY(wait_until([&] {
        return inside(window).server_listener->listening_port() != 0
               || inside(window).server_listener->isFinished();
    }));
    const bool serving = inside(window).server_listener->isRunning();
    ScriptedPeer first;
    link_incoming(window, first);
    // Read, so that the close below is an orderly one and not a reset for unread bytes.
    QVERIFY(first.read_packet());
    QVERIFY(first.read_packet()); // its HELLO
    QVERIFY(first.send_packet(DataPacketType::NICKNAME, "Ren"));
    QVERIFY(wait_until([&] { return inside(window).peer_nickname == u"Ren"_s; }));

    first.close();
    const QString reason = u"Connection lost: link failure"_s;
    QVERIFY(wait_until([&] { return !inside(window).current_peer_socket; }));
    QCOMPARE(inside(window).status_label->text(), u"Status: ⚠️ "_s + reason);
    QCOMPARE(last_chat_line(window), u"--- "_s + reason + u" ---"_s + BR);
    QCOMPARE(last_chat_colour(window), QColor(Qt::red));
    QVERIFY(output.lines().contains(u"⚠️ Connection lost handler called: "_s + reason));
    QVERIFY(!inside(window).listener_thread);
    QVERIFY(!inside(window).send_button->isEnabled());
    QVERIFY(!inside(window).send_file_button->isEnabled());
    // The server listener is left as it was (running, unless another process holds 8000).
    QVERIFY(inside(window).server_listener);
    QCOMPARE(inside(window).server_listener->isRunning(), serving);

    // A new link, the other way round; its peer is "Ren" until it names itself.
    ScriptedPeer second;
    QVERIFY(link_outgoing(window, second));
    QVERIFY(
        inside(window).status_label->text().startsWith(u"Status: 🟢 Connected to 127.0.0.1:"_s));
    const auto nickname = second.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
    QVERIFY(inside(window).send_button->isEnabled());
    QVERIFY(second.send_packet(DataPacketType::CHAT, "again"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Ren: again"_s; }));
}

void tst_WindowConnection::connect_out_failure_keeps_the_link_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port_text");  // "closed", "unanswered": a live port of that kind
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
    QTest::newRow("no answer within the time-out")
        << u"127.0.0.1"_s << u"unanswered"_s << u"Status: Connecting to 127.0.0.1:%1..."_s
        << system_error_text(ETIMEDOUT);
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
    inside(window).connect_timeout = std::chrono::milliseconds(300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ScriptedPeer peer;
    link_incoming(window, peer);
    QVERIFY(peer.read_packet());
    const DirectSocketPtr linked = inside(window).current_peer_socket;
    const SocketListener *listener = inside(window).listener_thread.get();

    RawListener unanswered(0, 0);
    if (port_text == u"closed") {
        port_text = QString::number(closed_port());
        connecting = connecting.arg(port_text);
    } else if (port_text == u"unanswered") {
        unanswered.fill_queue();
        port_text = QString::number(unanswered.port);
        connecting = connecting.arg(port_text);
    }

    PaintedTexts painted(inside(window).status_label);
    inside(window).peer_ip_input->setText(host);
    inside(window).peer_port_input->setText(port_text);
    QElapsedTimer clock;
    clock.start();
    window.connect_to_peer();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

    if (connecting.isEmpty())
        QVERIFY2(painted.texts.filter(u"Connecting"_s).isEmpty(),
                 qPrintable(painted.texts.join(u'|')));
    else
        QVERIFY2(painted.texts.contains(connecting), qPrintable(painted.texts.join(u'|')));
    // The failure is shown, and so is the link that still stands.
    const QString failed = u"Status: ❌ Connection failed: "_s;
    const std::optional<PeerAddress> address = linked->peer_address();
    QVERIFY(address);
    const QString still_linked =
        u" · 🟢 still linked to %1:%2"_s.arg(address->ip).arg(address->port);
    if (failure.isEmpty())
        QVERIFY2(inside(window).status_label->text().startsWith(failed)
                     && inside(window).status_label->text().endsWith(still_linked),
                 qPrintable(inside(window).status_label->text()));
    else
        QCOMPARE(inside(window).status_label->text(), failed + failure + still_linked);
    if (failure == system_error_text(ETIMEDOUT))
        QVERIFY(clock.elapsed() >= 250);

    // The link that stood before is untouched and still carries chat.
    QCOMPARE(inside(window).current_peer_socket, linked);
    QCOMPARE(inside(window).listener_thread.get(), listener);
    QVERIFY(inside(window).send_button->isEnabled());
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
    PaintedTexts painted(inside(window).status_label);
    inside(window).peer_ip_input->setText(ip);
    inside(window).peer_port_input->setText(port);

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
    window.connect_to_peer();
    closer.stop();

    QCOMPARE(title, u"Error"_s);
    QCOMPARE(text, u"Enter peer IP and port"_s);
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(inside(window).status_label->text(), SERVER_RUNNING);
    QVERIFY(painted.texts.filter(u"Connecting"_s).isEmpty());
    QVERIFY(!inside(window).current_peer_socket);
}

void tst_WindowConnection::incoming_while_linked_is_refused()
{
    StdoutCapture output;
    Quillmoor window;
    ScriptedPeer first;
    link_incoming(window, first);
    QVERIFY(first.read_packet());
    const DirectSocketPtr linked = inside(window).current_peer_socket;

    ScriptedPeer second;
    link_incoming(window, second);
    const quint16 second_port = local_port(second.fd());
    // Turned away at once, without a word on the wire.
    QVERIFY(!second.read_packet(2000));
    QVERIFY(output.lines().contains(
        u"⚠ Refused connection from 127.0.0.1:%1: already linked to a peer"_s.arg(second_port)));
    QCOMPARE(inside(window).current_peer_socket, linked);
    QCOMPARE(inside(window).status_label->text(), u"Status: 🟢 Peer connected"_s);

    QVERIFY(first.send_packet(DataPacketType::CHAT, "first"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Peer: first"_s; }));
}

enum class BrokenEnd { OursShutForWriting, PeerReset };
Q_DECLARE_METATYPE(BrokenEnd)

void tst_WindowConnection::link_failing_at_its_first_packet_is_lost_data()
{
    QTest::addColumn<BrokenEnd>("broken_end");
    QTest::addColumn<QString>("reason");

    QTest::newRow("our end cannot send")
        << BrokenEnd::OursShutForWriting << u"Connection lost: broken pipe"_s;
    QTest::newRow("peer reset before the nickname")
        << BrokenEnd::PeerReset << u"Connection lost: connection reset"_s;
}

void tst_WindowConnection::link_failing_at_its_first_packet_is_lost()
{
    QFETCH(BrokenEnd, broken_end);
    QFETCH(QString, reason);

    StdoutCapture output;
    Quillmoor window;

    // The set-up's NICKNAME fails, before any listener could notice the loss.
    ScriptedPeer broken;
    const auto [client, server] = loopback_pair();
    broken.adopt(client);
    if (broken_end == BrokenEnd::OursShutForWriting)
        ::shutdown(server, SHUT_WR);
    else
        broken.reset();
    window.handle_incoming_connection(std::make_shared<DirectSocket>(UniqueFd(server)));
    QVERIFY(wait_until([&] { return !inside(window).current_peer_socket; }));
    QVERIFY(output.lines().contains(u"⚠️ Connection lost handler called: "_s + reason));
    QCOMPARE(inside(window).status_label->text(), u"Status: ⚠️ "_s + reason);
    QVERIFY(!inside(window).listener_thread);
    QVERIFY(!inside(window).send_button->isEnabled());

    // The next connection is taken, not refused.
    ScriptedPeer next;
    link_incoming(window, next);
    QCOMPARE(inside(window).status_label->text(), u"Status: 🟢 Peer connected"_s);
    const auto nickname = next.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
    QVERIFY(inside(window).listener_thread);
    QVERIFY(inside(window).send_button->isEnabled());
    QVERIFY(output.lines().filter(u"Refused"_s).isEmpty());
}

void tst_WindowConnection::connect_out_replaces_the_link()
{
    StdoutCapture output;
    Quillmoor window;
    ScriptedPeer old_peer;
    link_incoming(window, old_peer);
    QVERIFY(old_peer.read_packet());
    QVERIFY(old_peer.send_packet(DataPacketType::NICKNAME, "Old"));
    QVERIFY(wait_until([&] { return inside(window).peer_nickname == u"Old"_s; }));
    const int lines_before = inside(window).chat_display->document()->blockCount();
    const QPointer<SocketListener> old_listener(inside(window).listener_thread.get());

    ScriptedPeer new_peer;
    QVERIFY(link_outgoing(window, new_peer));
    const QString connected = inside(window).status_label->text();
    QCOMPARE(connected, u"Status: 🟢 Connected to 127.0.0.1:%1"_s.arg(local_port(new_peer.fd())));
    QVERIFY(old_peer.wait_closed(2000));
    const auto nickname = new_peer.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
    QVERIFY(output.lines().contains(
        u"⚠ Replacing the current peer link with 127.0.0.1:%1"_s.arg(local_port(new_peer.fd()))));

    // The old listener's report of its closed socket must not tear down the new link. Whatever
    // it reports is queued before its thread ends, and so before the new peer's CHAT.
    QVERIFY(wait_until([&] { return !old_listener || old_listener->isFinished(); }));
    QVERIFY(new_peer.send_packet(DataPacketType::CHAT, "new"));
    QVERIFY(wait_until([&] { return last_chat_line(window) == u"Old: new"_s; }));
    QCOMPARE(inside(window).status_label->text(), connected);
    QCOMPARE(inside(window).chat_display->document()->blockCount(), lines_before + 1);
    QVERIFY(inside(window).listener_thread && inside(window).listener_thread->isRunning());
    QVERIFY(inside(window).current_peer_socket && !inside(window).current_peer_socket->is_closed());
    QVERIFY(inside(window).send_button->isEnabled());
}

void tst_WindowConnection::taken_port_8000_leaves_connecting_out()
{
    // Whoever holds the port, this test or another process, the window cannot bind it.
    RawListener holder(8000);
    StdoutCapture output;
    Quillmoor window;
    QVERIFY(wait_until([&] { return inside(window).server_listener->isFinished(); }));
    QVERIFY(output.lines().contains(u"Server error: "_s + system_error_text(EADDRINUSE)));
    // The status says that nothing can come in, and that connecting out still works.
    QVERIFY(wait_until([&] {
        return inside(window).status_label->text()
               == u"Status: ❌ Server error: %1 (not listening; you can still connect out)"_s.arg(
                   system_error_text(EADDRINUSE));
    }));

    ScriptedPeer peer;
    QVERIFY(link_outgoing(window, peer));
    QVERIFY(
        inside(window).status_label->text().startsWith(u"Status: 🟢 Connected to 127.0.0.1:"_s));
    const auto nickname = peer.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
}

QUILLMOOR_TEST_MAIN(tst_WindowConnection)
#include "tst_window_connection.moc"
