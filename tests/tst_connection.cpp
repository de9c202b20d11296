#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QtTest>

#include "connection/identity.h"
#include "net/socket_error.h"
#include "support/linked_session.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

namespace {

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

// Hands the session the server end of a fresh loopback link, as its server listener would.
void link_incoming(Session &session, ScriptedPeer &peer)
{
    const auto [client, server] = loopback_pair();
    peer.adopt(client);
    session.handle_incoming_connection(std::make_shared<DirectSocket>(UniqueFd(server)));
}

// Connects the session out to `peer`, which then takes the connection.
bool link_outgoing(Session &session, ScriptedPeer &peer, const QString &host = u"127.0.0.1"_s)
{
    const quint16 port = peer.listen();
    session.connect_to_peer(host, port);
    return peer.accept(2000);
}

// The description of what connect_to_peer threw; empty if it did not.
QString connect_failure(Session &session, const QString &host, quint16 port)
{
    try {
        session.connect_to_peer(host, port);
    } catch (const std::exception &error) {
        return describe(error);
    }
    return {};
}

} // namespace

class tst_Connection : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void link_in_each_direction_data();
    void link_in_each_direction();
    void lost_link_then_a_new_one();
    void connect_out_failure_keeps_the_link_data();
    void connect_out_failure_keeps_the_link();
    void incoming_while_linked_is_refused();
    void link_failing_at_its_first_packet_is_lost_data();
    void link_failing_at_its_first_packet_is_lost();
    void connect_out_replaces_the_link();
    void taken_port_8000_leaves_connecting_out();
    void connecting_to_this_program_data();
    void connecting_to_this_program();
    void close_ends_the_listener_at_once_data();
    void close_ends_the_listener_at_once();
};

enum class Way { Server, HandedOver, Outgoing };
Q_DECLARE_METATYPE(Way)

void tst_Connection::link_in_each_direction_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<QString>("host");

    QTest::newRow("accepted by the server") << Way::Server << QString();
    QTest::newRow("accepted, handed over") << Way::HandedOver << QString();
    QTest::newRow("connected out by address") << Way::Outgoing << u"127.0.0.1"_s;
    QTest::newRow("connected out by host name") << Way::Outgoing << u"localhost"_s;
}

void tst_Connection::link_in_each_direction()
{
    QFETCH(Way, way);
    QFETCH(QString, host);

    StdoutCapture output;
    LinkedSession s;
    QVERIFY(s.session->set_nickname(u"Quill"_s));

    ScriptedPeer &peer = s.peer;
    quint16 listens_on = 0;
    switch (way) {
    case Way::Server:
        QVERIFY(s.session->start_server(0));
        QVERIFY(wait_until([&] { return s.session->listening_port() != 0; }));
        QVERIFY(peer.connect_to(s.session->listening_port()));
        QVERIFY(wait_until([&] { return s.session->linked(); }));
        listens_on = Session::SERVER_PORT;
        break;
    case Way::HandedOver:
        link_incoming(*s.session, peer);
        listens_on = Session::SERVER_PORT;
        break;
    case Way::Outgoing:
        QVERIFY(link_outgoing(*s.session, peer, host));
        listens_on = peer.fd() >= 0 ? local_port(peer.fd()) : 0;
        break;
    }
    const bool outgoing = way == Way::Outgoing;
    const quint16 peer_port = local_port(peer.fd());
    QCOMPARE(s.recorder->ups.size(), 1u);
    QCOMPARE(s.recorder->ups[0].incoming, !outgoing);
    QCOMPARE(s.recorder->ups[0].port, outgoing ? peer_port : listens_on);
    if (!outgoing) {
        QCOMPARE(s.recorder->ups[0].ip, u"127.0.0.1"_s);
        QVERIFY(output.lines().contains(u"📥 Accepted connection from 127.0.0.1:"_s
                                        + QString::number(peer_port)));
        QCOMPARE(s.session->link_peer(), u"127.0.0.1:"_s + QString::number(peer_port));
    }

    // The nickname is the first thing on the wire.
    const auto first = peer.read_packet();
    QVERIFY(first);
    QVERIFY(first->is(DataPacketType::NICKNAME));
    QCOMPARE(first->payload, QByteArray("Quill"));
    QVERIFY(s.session->linked());

    // The listener is wired to the chat handlers.
    QVERIFY(peer.send_packet(DataPacketType::NICKNAME, "Ren"));
    QVERIFY(peer.send_packet(DataPacketType::CHAT, "hello"));
    QVERIFY(wait_until([&] { return s.recorder->messages == QStringList{u"hello"_s}; }));
    QCOMPARE(s.session->peer_nickname(), u"Ren"_s);
}

void tst_Connection::lost_link_then_a_new_one()
{
    StdoutCapture output;
    LinkedSession s;
    QVERIFY(s.session->start_server(0));
    ScriptedPeer first;
    link_incoming(*s.session, first);
    // Read, so that the close below is an orderly one and not a reset for unread bytes.
    QVERIFY(first.read_packet());
    QVERIFY(first.read_packet()); // its HELLO
    QVERIFY(first.send_packet(DataPacketType::NICKNAME, "Ren"));
    QVERIFY(wait_until([&] { return s.session->peer_nickname() == u"Ren"_s; }));

    first.close();
    const QString reason = u"Connection lost: link failure"_s;
    QVERIFY(wait_until([&] { return !s.session->linked(); }));
    QCOMPARE(s.recorder->links_lost, QStringList{reason});
    QVERIFY(output.lines().contains(u"⚠️ Connection lost handler called: "_s + reason));
    // The server is left as it was.
    QVERIFY(wait_until([&] { return s.session->listening_port() != 0; }));
    QVERIFY(s.recorder->server_failures.isEmpty());
    // A send needs a link.
    QVERIFY(!s.session->send_file(u"/dev/null"_s).transfer_id);

    // A new link, the other way round; its peer is "Ren" until it names itself.
    ScriptedPeer second;
    QVERIFY(link_outgoing(*s.session, second));
    QCOMPARE(s.recorder->ups.size(), 2u);
    QVERIFY(!s.recorder->ups[1].incoming);
    const auto nickname = second.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
    QVERIFY(s.session->linked());
    QCOMPARE(s.session->peer_nickname(), u"Ren"_s);
    QVERIFY(second.send_packet(DataPacketType::CHAT, "again"));
    QVERIFY(wait_until([&] { return s.recorder->messages.contains(u"again"_s); }));
}

void tst_Connection::connect_out_failure_keeps_the_link_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port_text"); // "closed", "unanswered": a live port of that kind
    QTest::addColumn<QString>("failure");

    QTest::newRow("refused") << u"127.0.0.1"_s << u"closed"_s << system_error_text(ECONNREFUSED);
    QTest::newRow("no answer within the time-out")
        << u"127.0.0.1"_s << u"unanswered"_s << system_error_text(ETIMEDOUT);
    QTest::newRow("8000 far away")
        << u"192.0.2.1"_s << u"8000"_s
        << QString(); // unreachable or unanswered, whichever this network says
}

void tst_Connection::connect_out_failure_keeps_the_link()
{
    QFETCH(QString, host);
    QFETCH(QString, port_text);
    QFETCH(QString, failure);

    LinkedSession s;
    s.session->set_connect_timeout(std::chrono::milliseconds(300));
    ScriptedPeer &peer = s.peer;
    link_incoming(*s.session, peer);
    QVERIFY(peer.read_packet());
    const QString linked = s.session->link_peer();

    RawListener unanswered(0, 0);
    if (port_text == u"closed") {
        port_text = QString::number(closed_port());
    } else if (port_text == u"unanswered") {
        unanswered.fill_queue();
        port_text = QString::number(unanswered.port);
    }

    QElapsedTimer clock;
    clock.start();
    const QString failed = connect_failure(*s.session, host, port_text.toUShort());
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!failed.isEmpty());
    if (!failure.isEmpty())
        QCOMPARE(failed, failure);
    if (failure == system_error_text(ETIMEDOUT))
        QVERIFY(clock.elapsed() >= 250);

    // The link that stood before is untouched and still carries chat.
    QVERIFY(s.session->linked());
    QCOMPARE(s.session->link_peer(), linked);
    QCOMPARE(s.recorder->links_up, 1);
    QVERIFY(s.recorder->links_lost.isEmpty());
    QVERIFY(peer.send_packet(DataPacketType::CHAT, "still here"));
    QVERIFY(wait_until([&] { return s.recorder->messages.contains(u"still here"_s); }));
}

void tst_Connection::incoming_while_linked_is_refused()
{
    StdoutCapture output;
    LinkedSession s;
    ScriptedPeer first;
    link_incoming(*s.session, first);
    QVERIFY(first.read_packet());
    const QString linked = s.session->link_peer();

    ScriptedPeer second;
    link_incoming(*s.session, second);
    const quint16 second_port = local_port(second.fd());
    // Turned away at once, without a word on the wire.
    QVERIFY(!second.read_packet(2000));
    QVERIFY(output.lines().contains(
        u"⚠ Refused connection from 127.0.0.1:%1: already linked to a peer"_s.arg(second_port)));
    QCOMPARE(s.recorder->refused.size(), 1u);
    QCOMPARE(s.session->link_peer(), linked);
    QCOMPARE(s.recorder->links_up, 1);

    QVERIFY(first.send_packet(DataPacketType::CHAT, "first"));
    QVERIFY(wait_until([&] { return s.recorder->messages.contains(u"first"_s); }));
}

enum class BrokenEnd { OursShutForWriting, PeerReset };
Q_DECLARE_METATYPE(BrokenEnd)

void tst_Connection::link_failing_at_its_first_packet_is_lost_data()
{
    QTest::addColumn<BrokenEnd>("broken_end");
    QTest::addColumn<QStringList>("reasons");

    QTest::newRow("our end cannot send")
        << BrokenEnd::OursShutForWriting << QStringList{u"Connection lost: broken pipe"_s};
    // The kernel tells a reset once: to the send of the NICKNAME, or to the listener's receive,
    // whichever comes first; a receive after it sees the end of a closed stream.
    QTest::newRow("peer reset before the nickname")
        << BrokenEnd::PeerReset
        << QStringList{u"Connection lost: connection reset"_s, u"Connection lost: link failure"_s};
}

void tst_Connection::link_failing_at_its_first_packet_is_lost()
{
    QFETCH(BrokenEnd, broken_end);
    QFETCH(QStringList, reasons);

    StdoutCapture output;
    LinkedSession s;

    // The set-up's NICKNAME fails, before any listener could notice the loss.
    ScriptedPeer broken;
    const auto [client, server] = loopback_pair();
    broken.adopt(client);
    if (broken_end == BrokenEnd::OursShutForWriting)
        ::shutdown(server, SHUT_WR);
    else
        broken.reset();
    s.session->handle_incoming_connection(std::make_shared<DirectSocket>(UniqueFd(server)));
    QVERIFY(wait_until([&] { return !s.session->linked(); }));
    QVERIFY(wait_until([&] { return !s.recorder->links_lost.isEmpty(); }));
    QCOMPARE(s.recorder->links_lost.size(), 1);
    const QString reason = s.recorder->links_lost.front();
    QVERIFY2(reasons.contains(reason), qPrintable(reason));
    QVERIFY(output.lines().contains(u"⚠️ Connection lost handler called: "_s + reason));

    // The next connection is taken, not refused.
    ScriptedPeer next;
    link_incoming(*s.session, next);
    QCOMPARE(s.recorder->links_up, 2);
    const auto nickname = next.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
    QVERIFY(s.session->linked());
    QVERIFY(s.recorder->refused.empty());
    QVERIFY(output.lines().filter(u"Refused"_s).isEmpty());
}

void tst_Connection::connect_out_replaces_the_link()
{
    StdoutCapture output;
    LinkedSession s;
    ScriptedPeer old_peer;
    link_incoming(*s.session, old_peer);
    QVERIFY(old_peer.read_packet());
    QVERIFY(old_peer.send_packet(DataPacketType::NICKNAME, "Old"));
    QVERIFY(wait_until([&] { return s.session->peer_nickname() == u"Old"_s; }));

    ScriptedPeer new_peer;
    QVERIFY(link_outgoing(*s.session, new_peer));
    const QString connected = s.session->link_peer();
    QCOMPARE(connected, u"127.0.0.1:%1"_s.arg(local_port(new_peer.fd())));
    QVERIFY(old_peer.wait_closed(2000));
    const auto nickname = new_peer.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
    QVERIFY(output.lines().contains(
        u"⚠ Replacing the current peer link with 127.0.0.1:%1"_s.arg(local_port(new_peer.fd()))));

    // The old listener's report of its closed socket must not tear down the new link. Whatever
    // it reports is queued before its thread ends, and so before the new peer's CHAT.
    QVERIFY(
        wait_until([&] { return !output.lines().filter(u"Listener thread stopped"_s).isEmpty(); }));
    QVERIFY(new_peer.send_packet(DataPacketType::CHAT, "new"));
    QVERIFY(wait_until([&] { return s.recorder->messages.contains(u"new"_s); }));
    QVERIFY(s.recorder->links_lost.isEmpty());
    QCOMPARE(s.recorder->notices.size(), 0u);
    QCOMPARE(s.session->link_peer(), connected);
    QVERIFY(s.session->linked());
    QCOMPARE(s.session->peer_nickname(), u"Old"_s);
}

void tst_Connection::taken_port_8000_leaves_connecting_out()
{
    // Whoever holds the port, the session cannot bind it.
    RawListener holder(0);
    QVERIFY(holder.bound);
    StdoutCapture output;
    LinkedSession s;
    QString error;
    if (s.session->start_server(holder.port, &error))
        QVERIFY(wait_until([&] { return !s.recorder->server_failures.isEmpty(); }));
    const QString failure = error.isEmpty() ? s.recorder->server_failures.value(0) : error;
    QVERIFY2(failure.contains(system_error_text(EADDRINUSE)), qPrintable(failure));
    QVERIFY(output.lines().contains(u"Server error: "_s + system_error_text(EADDRINUSE)));

    // Connecting out still works.
    ScriptedPeer peer;
    QVERIFY(link_outgoing(*s.session, peer));
    QVERIFY(s.session->linked());
    const auto nickname = peer.read_packet();
    QVERIFY(nickname && nickname->is(DataPacketType::NICKNAME));
}

void tst_Connection::connecting_to_this_program_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("known_before"); // an address of this machine: no link is made
    QTest::newRow("loopback") << u"127.0.0.1"_s << true;
    QTest::newRow("another loopback address") << u"127.9.8.7"_s << true;
    // A name is not looked at before connecting: the link comes back in and is known then.
    QTest::newRow("by host name") << u"localhost"_s << false;
}

// Its own server would turn the newcomer away as a second link and the link out would be lost;
// instead one plain line says what happened, and no refusal or lost link is told.
void tst_Connection::connecting_to_this_program()
{
    QFETCH(QString, host);
    QFETCH(bool, known_before);
    StdoutCapture output;
    LinkedSession s;
    QVERIFY(s.session->start_server(0));
    QVERIFY(wait_until([&] { return s.session->listening_port() != 0; }));
    const quint16 port = s.session->listening_port();
    const QString line = u"That is this program: %1:%2 is where it listens itself; connect to the "
                         u"other computer's address"_s;
    if (known_before) {
        try {
            s.session->connect_to_peer(host, port);
            QFAIL("connected to itself");
        } catch (const Failure &failure) {
            QCOMPARE(failure.description(), line.arg(host).arg(port));
        }
        QCOMPARE(s.recorder->links_up, 0);
        QVERIFY(output.lines().contains(line.arg(host).arg(port)));
    } else {
        s.session->connect_to_peer(host, port);
        QVERIFY(wait_until([&] { return !s.recorder->links_lost.isEmpty(); }));
        QCOMPARE(s.recorder->links_lost, QStringList{line.arg(u"127.0.0.1"_s).arg(port)});
        // The refusal's own diagnostic stays, beside the plain line.
        QVERIFY(output.lines().contains(line.arg(u"127.0.0.1"_s).arg(port)));
    }
    QVERIFY(!s.session->linked());
    QVERIFY(s.recorder->refused.empty());
    // The server still takes a real peer.
    QVERIFY(s.link_through_server());
}

enum class Settled { Plain, Pending, Encrypted };
Q_DECLARE_METATYPE(Settled)

void tst_Connection::close_ends_the_listener_at_once_data()
{
    QTest::addColumn<Settled>("settled");

    QTest::newRow("plain link") << Settled::Plain;
    QTest::newRow("upgrade not yet settled") << Settled::Pending;
    QTest::newRow("encrypted link") << Settled::Encrypted;
}

// A live peer that sends nothing: the listener sits in a receive (or the upgrade's wait) that
// only its stop can end, and close() must not wait out its join for it.
void tst_Connection::close_ends_the_listener_at_once()
{
    QFETCH(Settled, settled);

    StdoutCapture output;
    LinkedSession s;
    QVERIFY(s.session->start_server(0));
    QVERIFY(wait_until([&] { return s.session->listening_port() != 0; }));
    if (settled != Settled::Plain)
        s.link_to_a_copy();
    QVERIFY(s.link());
    if (settled == Settled::Plain)
        QVERIFY(s.barrier());
    if (settled == Settled::Encrypted)
        QVERIFY(s.upgrade(IdentityKey::generate()));
    QVERIFY(s.session->link_listener_running());

    s.session->close();
    QVERIFY(!s.session->link_listener_running());
    const QStringList lines = output.lines();
    qsizetype at = -1;
    for (const QString &line : {u"Cleaning up 0 transfer threads..."_s,
                                u"Stopping listener thread..."_s, u"Listener thread stopped"_s,
                                u"Stopping server listener..."_s, u"Closing peer socket..."_s}) {
        const qsizetype next = lines.indexOf(line, at + 1);
        QVERIFY2(next > at, qPrintable(line));
        at = next;
    }
    // Told to stop, the listener reports no lost link.
    QVERIFY(lines.filter(u"Connection lost"_s).isEmpty());
    QVERIFY(!lines.contains(u"⚠ Socket receive error: Socket closed"_s));
    QCoreApplication::processEvents();
    QVERIFY(s.recorder->links_lost.isEmpty());
}

QUILLMOOR_CORE_TEST_MAIN(tst_Connection)
#include "tst_connection.moc"
