/*
 * Runs the listener thread on real loopback sockets and checks its three outcomes: connections
 * handed over, a prompt stop that frees the port, and a port that is already taken. The listener
 * works in its own thread, so the tests watch it through listening_port(), its queued signal and
 * the captured standard output. Port 0 lets the system choose a free port, and listening_port() is
 * then polled until it is no longer 0.
 */
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QtTest>

#include "net/server_listener.h"
#include "net/socket_error.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"

namespace {

// A listener that is always stopped and joined before it is destroyed.
struct Listener {
    explicit Listener(quint16 port)
        : thread(port)
    {}
    // A failed QVERIFY returns from the test early, so the stop and the join are done here, where
    // such a return cannot skip them. Doing both again after a test has already stopped the thread
    // is expected.
    ~Listener()
    {
        thread.stop();
        thread.wait(3000);
    }
    ServerListener thread;
};

// Asked of a peer's own socket, this gives the port that the listener sees as the remote one,
// which is how a log line is matched to its peer.
quint16 local_port(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// Binds 127.0.0.1:port without SO_REUSEADDR; true when the port is free.
bool can_bind(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If no socket could be made, fd is -1, bind fails as well and the port counts as taken. The
    // probe never listens, so closing it leaves the port free for the next user.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

bool any_line_starts_with(const QStringList &lines, const QString &prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.startsWith(prefix); });
}

} // namespace

class tst_ServerListener : public QObject
{
    Q_OBJECT

private slots:
    void accepts_and_hands_over_each_connection();
    void stop_ends_the_loop_within_a_second_and_frees_the_port();
    void taken_port_ends_run_with_server_error();
};

void tst_ServerListener::accepts_and_hands_over_each_connection()
{
    // Declared before the listener so that it is destroyed after it, and the thread is joined
    // while its output is still being captured.
    StdoutCapture output;
    Listener listener(0);
    // The output is copied when the signal is delivered, so the test can tell which lines were
    // printed before the handover and not merely at some later time.
    struct Delivery {
        DirectSocketPtr sock;
        QStringList lines_before;
    };
    std::vector<Delivery> delivered;
    // Connected before the thread starts, so no connection can be missed. The queued delivery runs
    // the lambda in the test's thread while it processes events, which means `delivered` needs no
    // lock.
    connect(
        &listener.thread, &ServerListener::new_connection, this,
        [&](DirectSocketPtr sock) {
            delivered.push_back({std::move(sock), output.lines()});
        },
        Qt::QueuedConnection);
    listener.thread.start();
    QVERIFY(wait_until([&] { return listener.thread.listening_port() != 0; }));
    const quint16 port = listener.thread.listening_port();
    // A port that is set does not prove that both lines have been printed yet, hence a second
    // wait.
    QVERIFY(wait_until([&] { return output.lines().size() >= 2; }));
    QCOMPARE(output.lines().mid(0, 2),
             (QStringList{QStringLiteral("Server listening on port %1").arg(port),
                          QStringLiteral("Waiting for peer connections...")}));

    // A second peer while the first is held is accepted and handed over just the same.
    ScriptedPeer first, second;
    for (ScriptedPeer *peer : {&first, &second}) {
        QVERIFY(peer->connect_to(port));
        const size_t expected = delivered.size() + 1;
        QVERIFY(wait_until([&] { return delivered.size() == expected; }));
        const Delivery &got = delivered.back();
        QVERIFY(got.sock);

        // Both lines are out before the window hears of the connection, in this order.
        const QString accepted =
            QStringLiteral("✓ New connection from 127.0.0.1:%1").arg(local_port(peer->fd()));
        const qsizetype at = got.lines_before.indexOf(accepted);
        QVERIFY2(at >= 0, qPrintable(got.lines_before.join(u'\n')));
        // value() gives an empty string when the line is the last one, so a missing second line
        // fails the comparison instead of reading past the list.
        QCOMPARE(got.lines_before.value(at + 1),
                 QStringLiteral("✓ Socket configured for VPN transfers (keepalive enabled, 2hr "
                                "timeout)"));

        // Handed over blocking, and connected to this very peer.
        QCOMPARE(::fcntl(got.sock->raw_socket(), F_GETFL) & O_NONBLOCK, 0);
        got.sock->send_data("hi", DataPacketType::CHAT);
        const auto packet = peer->read_packet();
        QVERIFY(packet && packet->is(DataPacketType::CHAT));
        QCOMPARE(packet->payload, QByteArray("hi"));
    }
    QVERIFY(!any_line_starts_with(output.lines(), QStringLiteral("Accept error")));
}

void tst_ServerListener::stop_ends_the_loop_within_a_second_and_frees_the_port()
{
    StdoutCapture output;
    quint16 port = 0;
    {
        Listener listener(0);
        listener.thread.start();
        QVERIFY(wait_until([&] { return listener.thread.listening_port() != 0; }));
        port = listener.thread.listening_port();
        // Shows that the probe does notice a listener, which gives the same probe's success after
        // the stop its meaning.
        QVERIFY(!can_bind(port));
        QTest::qWait(150); // well inside an accept wait

        QElapsedTimer clock;
        clock.start();
        listener.thread.stop();
        // The wait allows more than the 1500 ms limit checked next, so a stop that is only
        // somewhat slow is reported with its measured time.
        QVERIFY(listener.thread.wait(2000));
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    }
    QVERIFY(!any_line_starts_with(output.lines(), QStringLiteral("Accept error")));
    // Checked after the inner block, when the listener object is gone too. No peer ever connected,
    // so no old connection can keep the port busy.
    QVERIFY(can_bind(port));

    // And a new listener can take the same port at once.
    Listener again(port);
    again.thread.start();
    QVERIFY(wait_until([&] { return again.thread.listening_port() == port; }));
}

void tst_ServerListener::taken_port_ends_run_with_server_error()
{
    ScriptedPeer holder;
    // The holder keeps listening until the test ends, so the listener's bind has to fail with
    // EADDRINUSE.
    const quint16 port = holder.listen();

    StdoutCapture output;
    Listener listener(port);
    listener.thread.start();
    // The thread must end by itself here; nothing has called stop() yet.
    QVERIFY(listener.thread.wait(2000));
    const QStringList lines = output.lines();
    QVERIFY2(lines.contains(QStringLiteral("Server error: ") + system_error_text(EADDRINUSE)),
             qPrintable(lines.join(u'\n')));
    QVERIFY(!any_line_starts_with(lines, QStringLiteral("Server listening")));
    QCOMPARE(listener.thread.listening_port(), quint16(0));
}

QTEST_GUILESS_MAIN(tst_ServerListener)
#include "tst_server_listener.moc"
