/*
 * Exercises DirectSocket on real descriptors: its options, blocking receives, the wait for more
 * data, sends, queued posts and closing. Apart from the test that hands it a pipe, each test
 * builds a Link, works the raw peer end to send, stall, close or reset, and compares what the
 * socket returns, throws or prints. Outgoing packets are cut out of the peer's byte stream again
 * with parse_packet. A StdoutCapture has to exist before the action whose lines are counted, and
 * after the Link where the configuration line should not count. Calls that block are paired with a
 * second thread that plays the other side.
 */
#include <cerrno>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "net/direct_socket.h"
#include "net/socket_error.h"
#include "support/packet_stream.h"
#include "support/scripted_peer.h"
#include "support/stdout_capture.h"

namespace {

int int_option(int fd, int level, int name)
{
    // The result of getsockopt is not looked at: if it fails, -1 stays in place and the comparison
    // with the expected option value fails.
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, name, &value, &size);
    return value;
}

int kernel_limit(const char *path)
{
    std::ifstream file(path);
    // A file that cannot be opened or read as a number yields 0.
    int value = 0;
    file >> value;
    return value;
}

// A DirectSocket on one end of a loopback link, the raw descriptor of the other end.
struct Link {
    std::shared_ptr<DirectSocket> socket;
    // -1 means there is no descriptor left to close.
    int peer = -1;

    Link()
    {
        auto [client, server] = loopback_pair();
        socket = std::make_shared<DirectSocket>(UniqueFd(client));
        peer = server;
    }
    ~Link()
    {
        // This body runs before the members are destroyed, so the peer end closes first and the
        // Link's share of the socket is released after it.
        if (peer >= 0)
            ::close(peer);
    }
    void close_peer()
    {
        ::close(peer);
        // The number may be given to another file once it is closed. Forgetting it here keeps the
        // destructor from closing that file.
        peer = -1;
    }
    void reset_peer()
    {
        // Lingering switched on with zero seconds makes close drop the connection with a reset
        // instead of an orderly end, so the other side sees ECONNRESET rather than end of stream.
        const linger abort_on_close{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        close_peer();
    }
};

} // namespace

class tst_DirectSocket : public QObject
{
    Q_OBJECT

private slots:
    void configures_options_in_order();
    void configuration_failure_is_reported_and_swallowed();
    void recv_all_gathers_small_pieces();
    void recv_all_waits_for_a_whole_payload_then_for_a_few_bytes();
    void recv_all_zero_touches_nothing();
    void wait_for_more_data();
    void wait_for_more();
    void recv_all_fails_data();
    void recv_all_fails();
    void send_after_peer_went_away_data();
    void send_after_peer_went_away();
    void send_times_out_when_peer_does_not_read();
    void packets_from_two_threads_stay_whole();
    void posts_wait_in_order_behind_a_blocked_send();
    void close_sends_what_was_posted();
    void close_twice_is_silent();
    void close_wakes_blocked_receive();
    void calls_after_close_fail_without_reaching_a_reused_descriptor();
};

void tst_DirectSocket::configures_options_in_order()
{
    // Created before the Link, because the line checked below is printed while the DirectSocket is
    // being constructed.
    StdoutCapture out;
    Link link;
    const int fd = link.socket->raw_socket();
    QCOMPARE(out.lines(),
             QStringList{QStringLiteral(
                 "✓ Socket configured for VPN transfers (keepalive enabled, 2hr timeout)")});

    timeval timeout{};
    socklen_t size = sizeof timeout;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
    // The two hours of the printed line: 2 x 3600 = 7200 s, for receives here and for sends below.
    QCOMPARE(timeout.tv_sec, time_t(7200));
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size);
    QCOMPARE(timeout.tv_sec, time_t(7200));
    QCOMPARE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    QCOMPARE(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    QCOMPARE(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    QCOMPARE(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    // Unacknowledged data gets the keepalive's bound: 30 s + 9 x 10 s.
    QCOMPARE(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
    // Linux caps the buffers at its own limit and reports twice the value it keeps.
    const int send_limit = kernel_limit("/proc/sys/net/core/wmem_max");
    const int receive_limit = kernel_limit("/proc/sys/net/core/rmem_max");
    // With a limit of 212992, for example, the smaller value is 212992 and the kernel reports
    // 425984; with a limit above 2097152 it reports 4194304.
    QCOMPARE(int_option(fd, SOL_SOCKET, SO_SNDBUF), 2 * std::min(2097152, send_limit));
    QCOMPARE(int_option(fd, SOL_SOCKET, SO_RCVBUF), 2 * std::min(2097152, receive_limit));
}

void tst_DirectSocket::configuration_failure_is_reported_and_swallowed()
{
    // A descriptor that is no socket refuses the very first option.
    int pipe_ends[2];
    // The read end is handed over to the DirectSocket below, so only the write end is closed by
    // hand.
    QCOMPARE(::pipe(pipe_ends), 0);
    ::close(pipe_ends[1]);
    StdoutCapture out;
    {
        // The inner scope ends the socket's life before the lines are read, so output from its
        // construction and its destruction both count toward the single line allowed. An exception
        // from the constructor would leave this function and fail the test.
        DirectSocket socket{UniqueFd(pipe_ends[0])};
    }
    const QStringList lines = out.lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("⚠ Socket configuration warning: ")),
             qPrintable(lines[0]));
    // Longer than the prefix alone, so a reason must follow it.
    QVERIFY(lines[0].size() > QStringLiteral("⚠ Socket configuration warning: ").size());
}

void tst_DirectSocket::recv_all_gathers_small_pieces()
{
    Link link;
    QByteArray expected(131072, Qt::Uninitialized);
    // Byte i holds i x 7 modulo 256, a pattern that repeats every 256 bytes. The pieces sent are
    // 1000 bytes, no multiple of 256, so a piece lost or read twice shifts the pattern and shows
    // in the comparison.
    for (qsizetype i = 0; i < expected.size(); ++i)
        expected[i] = char(i * 7);
    std::thread writer([&] {
        // 131 pieces of 1000 bytes and a last one of 72 make up the 131072. The pauses fall at 0,
        // 20000 and so on up to 120000, seven in all, so the receiver has to go on across gaps in
        // the stream.
        for (qsizetype at = 0; at < expected.size(); at += 1000) {
            ::send(link.peer, expected.constData() + at,
                   size_t(std::min<qsizetype>(1000, expected.size() - at)), MSG_NOSIGNAL);
            if (at % 20000 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const QByteArray got = link.socket->recv_all(131072);
    // Joined before the comparisons: a failing one returns from the function, and destroying a
    // thread that is still joinable ends the process.
    writer.join();
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

// A wait for the rest of a large payload must not leave a later wait for a header asking for as
// many bytes: that one would sleep until its deadline.
void tst_DirectSocket::recv_all_waits_for_a_whole_payload_then_for_a_few_bytes()
{
    Link link;
    // Replaces the two-hour default, so a wait that asks for too many bytes fails after 5 s
    // instead of holding up the run.
    link.socket->set_timeout(std::chrono::seconds(5));
    const QByteArray payload(131072, 'p');
    std::thread writer([&] {
        ::send(link.peer, payload.constData(), 100, MSG_NOSIGNAL);
        // Gives recv_all time to take the first 100 bytes and settle into waiting for the other
        // 130972. The second pause does the same for the wait for the five-byte header.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(link.peer, payload.constData() + 100, size_t(payload.size() - 100), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(link.peer, "head!", 5, MSG_NOSIGNAL);
    });
    QElapsedTimer timer;
    timer.start();
    const QByteArray got = link.socket->recv_all(quint64(payload.size()));
    const QByteArray header = link.socket->recv_all(5);
    writer.join();
    QVERIFY(got == payload);
    QCOMPARE(header, QByteArray("head!"));
    // The pauses add up to about 100 ms, while a wait that slept until its deadline would take 5
    // s; 2 s lies well between the two.
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

// What happens on the link before or during a call of wait_for_more, one value for each kind of
// event.
enum class During {
    BytesWaitBefore,
    PartOfAHeader,
    Chunks,
    ChunkThenChat,
    Chat,
    PeerCloses,
    LocalClose,
    Nothing
};
// Test data columns carry their values through QMetaType, so the enum has to be declared to it
// before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(During)

void tst_DirectSocket::wait_for_more_data()
{
    QTest::addColumn<During>("during");
    QTest::addColumn<bool>("peek_offsets");
    QTest::addColumn<int>("at_most_ms");
    // True where the wait has to last its full time, false where the event has to end it early.
    QTest::addColumn<bool>("waits_it_out");

    // Ending early is told apart from a wait of 20 s.
    const int long_wait = 20000;
    QTest::newRow("a byte already waiting")
        << During::BytesWaitBefore << true << long_wait << false;
    QTest::newRow("the count arrives in chunks") << During::Chunks << true << long_wait << false;
    QTest::newRow("a chat ends it") << During::Chat << true << long_wait << false;
    QTest::newRow("a chat behind a chunk ends it")
        << During::ChunkThenChat << true << long_wait << false;
    QTest::newRow("a chat behind a chunk ends it, no peek offset")
        << During::ChunkThenChat << false << long_wait << false;
    QTest::newRow("the peer closes") << During::PeerCloses << true << long_wait << false;
    QTest::newRow("closed here") << During::LocalClose << true << long_wait << false;
    // Rows that wait to the end use 300 ms, since that time is really spent on each run.
    QTest::newRow("part of a header does not end it")
        << During::PartOfAHeader << true << 300 << true;
    QTest::newRow("nothing comes") << During::Nothing << true << 300 << true;
}

void tst_DirectSocket::wait_for_more()
{
    QFETCH(During, during);
    QFETCH(bool, peek_offsets);
    QFETCH(int, at_most_ms);
    QFETCH(bool, waits_it_out);

    Link link;
    link.socket->set_peek_offsets(peek_offsets);
    const quint64 count = 1 << 20;
    const QByteArray chunk = encode_packet(DataPacketType::FILE_CHUNK, QByteArray(131072, 'c'));
    const QByteArray chat = encode_packet(DataPacketType::CHAT, "hi");
    // Collects what the peer end sends, for reading back at the end. The peer thread appends to it
    // through the lambda below, so this thread touches it only before that thread starts and after
    // it is joined.
    QByteArray sent;
    if (during == During::BytesWaitBefore) {
        sent = "x";
        QCOMPARE(::send(link.peer, "x", 1, MSG_NOSIGNAL), ssize_t(1));
        // Queued on the other end before the call.
        QVERIFY(QTest::qWaitFor([&] {
            char byte;
            // Peeking leaves the byte queued for the wait and for the final recv_all, and
            // MSG_DONTWAIT lets the condition be polled without blocking.
            return ::recv(link.socket->raw_socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        }));
    }
    const auto send = [&](const QByteArray &bytes) {
        sent += bytes;
        ::send(link.peer, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    };
    std::thread peer([&] {
        // The wait sets the receive low-water mark before each poll: it has begun once the
        // mark is raised, and moved on past a header once the mark is beyond it.
        const auto mark_passes = [&](int mark) {
            // The 10 s bound lets the peer thread go on even if the mark is never raised, so the
            // join below is reached and the test fails on its own checks instead of hanging.
            const auto began = std::chrono::steady_clock::now();
            while (int_option(link.socket->raw_socket(), SOL_SOCKET, SO_RCVLOWAT) <= mark
                   && std::chrono::steady_clock::now() - began < std::chrono::seconds(10))
                std::this_thread::yield();
        };
        // The mark is 1 on a fresh socket, so a value above 1 shows that the wait is under way.
        // The two cases left out do nothing in this thread and need no signal.
        if (during != During::BytesWaitBefore && during != During::Nothing)
            mark_passes(1);
        switch (during) {
        case During::PartOfAHeader:
            // Three bytes are too few for a header, so the wait cannot tell what is coming and has
            // to go on.
            send(chat.first(3));
            break;
        // Eight packets go out: at i = 7 the bytes sent so far are still below the count of
        // 1048576, and at i = 8 the payloads alone reach it, 8 x 131072.
        case During::Chunks:
            // Past the count, with the headers' bytes counted too.
            for (quint64 i = 0; i * quint64(chunk.size()) < count; ++i)
                send(chunk);
            break;
        case During::ChunkThenChat:
            send(chunk);
            // The mark goes beyond the chunk's size only when the wait has stepped over the whole
            // chunk and wants the header after it. Sending the chat earlier would not test that
            // second step.
            mark_passes(int(chunk.size()));
            send(chat);
            break;
        case During::Chat:
            send(chat);
            break;
        // Shutting down only the sending direction gives the socket its end of stream while the
        // descriptor stays open for the Link's destructor to close.
        case During::PeerCloses:
            ::shutdown(link.peer, SHUT_WR);
            break;
        case During::LocalClose:
            link.socket->close();
            break;
        case During::BytesWaitBefore:
        case During::Nothing:
            break;
        }
    });
    QElapsedTimer timer;
    timer.start();
    link.socket->wait_for_more(count, std::chrono::milliseconds(at_most_ms));
    const qint64 waited = timer.elapsed();
    peer.join();
    // A wait of 300 ms may come out up to 5 ms short on the timer. An early end has to come before
    // 10 s, half of the 20 s allowed.
    if (waits_it_out)
        QVERIFY2(waited >= at_most_ms - 5, qPrintable(QString::number(waited)));
    else
        QVERIFY2(waited < 10000, qPrintable(QString::number(waited)));
    // Where nothing was sent, or the link was closed from either side, there is no byte to read
    // back.
    if (sent.isEmpty())
        return;
    // The wait reads nothing, and a peek afterwards starts at the first byte again.
    char first = 0;
    QCOMPARE(::recv(link.socket->raw_socket(), &first, 1, MSG_PEEK | MSG_DONTWAIT), ssize_t(1));
    QCOMPARE(first, sent.front());
    // Getting every sent byte in order shows that the wait consumed none of them.
    QCOMPARE(link.socket->recv_all(quint64(sent.size())), sent);
}

void tst_DirectSocket::recv_all_zero_touches_nothing()
{
    Link link;
    // A zero-byte receive that waited for data would take these 50 ms and miss the 40 ms limit at
    // the end.
    link.socket->set_timeout(std::chrono::milliseconds(50));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(link.socket->recv_all(0).isEmpty());
    // Zero bytes succeed even on a closed socket, where a request for five throws, as the last
    // test shows.
    link.socket->close();
    QVERIFY(link.socket->recv_all(0).isEmpty());
    QVERIFY(timer.elapsed() < 40);
}

void tst_DirectSocket::recv_all_fails_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("line");
    // Built at run time, because the wording of the error comes from system_error_text and not
    // from this table.
    const QString reset = system_error_text(ECONNRESET);
    QTest::newRow("closed mid-payload")
        << QStringLiteral("close") << int(SocketErrorKind::LinkFailure)
        << QStringLiteral("Socket closed")
        << QStringLiteral("⚠ Socket receive error: Socket closed");
    QTest::newRow("quiet") << QStringLiteral("quiet") << int(SocketErrorKind::LinkFailure)
                           << QStringLiteral("Socket timeout")
                           << QStringLiteral("⚠ Socket timeout during receive");
    // The wait for the rest still ends at its deadline.
    QTest::newRow("quiet mid-payload")
        << QStringLiteral("quiet mid-payload") << int(SocketErrorKind::LinkFailure)
        << QStringLiteral("Socket timeout") << QStringLiteral("⚠ Socket timeout during receive");
    QTest::newRow("reset") << QStringLiteral("reset") << int(SocketErrorKind::ConnectionReset)
                           << reset << QStringLiteral("⚠ Socket receive error: ") + reset;
}

// Each failure throws its kind and writes one line; a closed link after part of the payload
// fails too, instead of returning what came.
void tst_DirectSocket::recv_all_fails()
{
    QFETCH(QString, peer);
    QFETCH(int, kind);
    QFETCH(QString, description);
    QFETCH(QString, line);
    Link link;
    if (peer == u"close") {
        ::send(link.peer, "0123456789", 10, MSG_NOSIGNAL);
        link.close_peer();
    } else if (peer == u"reset") {
        link.reset_peer();
    } else {
        if (peer == u"quiet mid-payload")
            ::send(link.peer, "0123456789", 10, MSG_NOSIGNAL);
        // Nothing more will arrive, so the receive can end only by its deadline; the default would
        // make that two hours.
        link.socket->set_timeout(std::chrono::milliseconds(100));
    }
    StdoutCapture out;
    try {
        // Asks for 20 bytes where at most 10 were sent, so no row can complete it.
        link.socket->recv_all(20);
        QFAIL("recv_all returned on a failed link");
    } catch (const SocketError &error) {
        QCOMPARE(int(error.kind()), kind);
        QCOMPARE(error.description(), description);
    }
    QCOMPARE(out.lines(), QStringList{line});
}

void tst_DirectSocket::send_after_peer_went_away_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("closed") << false;
    QTest::newRow("reset") << true;
}

void tst_DirectSocket::send_after_peer_went_away()
{
    QFETCH(bool, reset);
    Link link;
    if (reset)
        link.reset_peer();
    else
        link.close_peer();
    StdoutCapture out;
    // The first sends may still be taken into the buffer; a later one must fail, and the
    // process must live through it (no SIGPIPE).
    std::optional<SocketError> failure;
    // A send to a closed peer can succeed at first, since the kernel only takes the bytes into its
    // buffer. The peer's answer is a reset, and a send after that one fails. Fifty tries with 5 ms
    // between them leave at least 250 ms for it to arrive.
    for (int i = 0; i < 50 && !failure; ++i) {
        try {
            link.socket->send_data(QByteArray(1000, 'x'), DataPacketType::CHAT);
        } catch (const SocketError &error) {
            failure = error;
        }
        QTest::qWait(5);
    }
    QVERIFY(failure);
    // Either kind is accepted, as the error the kernel reports depends on the state of the
    // connection when the reset arrives.
    QVERIFY(failure->kind() == SocketErrorKind::BrokenPipe
            || failure->kind() == SocketErrorKind::ConnectionReset);
    // Exactly one line: the sends that went through print nothing and the failure is reported
    // once.
    QCOMPARE(out.lines(),
             QStringList{QStringLiteral("⚠ Socket send error: %1").arg(failure->description())});
    // The failed send has ended the link; a later post is refused with the same failure.
    QVERIFY(link.socket->is_closed());
    try {
        link.socket->post_data("late", DataPacketType::CHAT);
        QFAIL("post after a failed send succeeded");
    } catch (const SocketError &error) {
        QCOMPARE(error.kind(), failure->kind());
    }
}

void tst_DirectSocket::send_times_out_when_peer_does_not_read()
{
    Link link;
    link.socket->set_timeout(std::chrono::milliseconds(200));
    StdoutCapture out;
    const QByteArray chunk(131072, 'x');
    QElapsedTimer timer;
    timer.start();
    std::optional<SocketError> failure;
    // Loopback buffers hold some megabytes; a peer that never reads fills them.
    for (int i = 0; i < 1000 && !failure; ++i) {
        try {
            link.socket->send_data(chunk, DataPacketType::FILE_CHUNK);
        } catch (const SocketError &error) {
            failure = error;
        }
    }
    QVERIFY(failure);
    QCOMPARE(failure->kind(), SocketErrorKind::TimedOut);
    // A send that times out throws without printing, unlike a receive, which writes a line for its
    // timeout.
    QVERIFY(out.lines().isEmpty());
    QVERIFY(timer.elapsed() < 5000);
    // A packet cut short leaves the stream unreadable: the link is over.
    QVERIFY(link.socket->is_closed());
}

void tst_DirectSocket::packets_from_two_threads_stay_whole()
{
    Link link;
    constexpr int count = 100;
    // Each packet repeats a single letter, lower case for chunks and upper case for chats, so
    // bytes of one packet inside another can be seen in the payload.
    std::thread chunks([&] {
        for (int i = 0; i < count; ++i)
            link.socket->send_data(QByteArray(131072, char('a' + i % 26)),
                                   DataPacketType::FILE_CHUNK);
    });
    std::thread chat([&] {
        for (int i = 0; i < count; ++i)
            link.socket->send_data(QByteArray(100, char('A' + i % 26)), DataPacketType::CHAT);
    });
    int chunk_packets = 0;
    int chat_packets = 0;
    QByteArray stream;
    char buffer[65536];
    while (chunk_packets + chat_packets < 2 * count) {
        const ssize_t got = ::recv(link.peer, buffer, sizeof buffer, 0);
        QVERIFY(got > 0);
        stream.append(buffer, got);
        // One read takes at most 65536 bytes, so a chunk needs at least three, while a single read
        // can also hold many chats. Whole packets are taken off the front until parse_packet finds
        // none, and the rest stays in the stream for the next read.
        while (true) {
            auto result = parse_packet(stream);
            if (!std::holds_alternative<Parsed>(result))
                break;
            const Parsed &parsed = std::get<Parsed>(result);
            const QByteArray &payload = parsed.packet.payload;
            QVERIFY(!payload.isEmpty());
            // The first letter has to account for the whole payload; a single foreign byte makes
            // the count fall short.
            QCOMPARE(payload.count(payload[0]), payload.size());
            if (parsed.packet.is(DataPacketType::FILE_CHUNK)) {
                QCOMPARE(payload.size(), 131072);
                ++chunk_packets;
            } else {
                QVERIFY(parsed.packet.is(DataPacketType::CHAT));
                QCOMPARE(payload.size(), 100);
                ++chat_packets;
            }
            stream.remove(0, parsed.consumed);
        }
    }
    chunks.join();
    chat.join();
    QCOMPARE(chunk_packets, count);
    QCOMPARE(chat_packets, count);
}

// A worker's chunk waits for room while the peer reads nothing: posts return at once, up to
// the bound, and reach the peer whole, together and in order, between two chunks.
void tst_DirectSocket::posts_wait_in_order_behind_a_blocked_send()
{
    Link link;
    constexpr int chunks = 100; // far more than the buffers of both ends hold
    std::atomic<int> sent{0};
    std::thread worker([&] {
        for (int i = 0; i < chunks; ++i) {
            link.socket->send_data(QByteArray(131072, 'c'), DataPacketType::FILE_CHUNK);
            ++sent;
        }
    });
    // The barrier: the worker's count holds still, as its chunk waits for room.
    for (int still = 0, last = -1; still < 4;) {
        // Four equal readings in a row mean that no send finished for about 200 ms. Starting from
        // -1, the first reading can never count as equal.
        QTest::qWait(50);
        still = sent == last ? still + 1 : 0;
        last = sent;
    }
    // Had all the chunks been taken, the posts below would have no blocked send to wait behind.
    QVERIFY(sent < chunks);

    const qsizetype payload = 65536;
    const qsizetype packet = payload + qsizetype(encode_header(DataPacketType::CHAT, 0).size());
    // Whole packets, header included, that stay within the bound. The division rounds down: room
    // for ten and a half packets gives 10.
    const int fits = int(DirectSocket::MAX_POSTED_BYTES / packet);
    int posted = 0;
    QElapsedTimer timer;
    timer.start();
    // Only a refused post ends this loop. The break skips the increment, so posted is the number
    // of posts accepted.
    for (;; ++posted) {
        try {
            link.socket->post_data(QByteArray(payload, char('A' + posted % 26)),
                                   DataPacketType::CHAT);
        } catch (const Failure &error) {
            QCOMPARE(error.description(),
                     QStringLiteral("The link is taking no data; too much is waiting to be sent"));
            break;
        }
    }
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(posted, fits);
    // A refused post leaves the link usable, unlike a send that failed halfway.
    QVERIFY(!link.socket->is_closed());

    int chunk_packets = 0;
    QList<int> chats_after; // the chunks read before each chat
    QByteArray stream;
    char buffer[65536];
    while (chunk_packets < chunks || chats_after.size() < posted) {
        const ssize_t got = ::recv(link.peer, buffer, sizeof buffer, 0);
        QVERIFY(got > 0);
        stream.append(buffer, got);
        for (auto result = parse_packet(stream); std::holds_alternative<Parsed>(result);
             result = parse_packet(stream)) {
            const Parsed &parsed = std::get<Parsed>(result);
            const QByteArray &bytes = parsed.packet.payload;
            if (parsed.packet.is(DataPacketType::FILE_CHUNK)) {
                QCOMPARE(bytes, QByteArray(131072, 'c'));
                ++chunk_packets;
            } else {
                QVERIFY(parsed.packet.is(DataPacketType::CHAT));
                // The size of the list is the index of this chat, so the letter expected is the
                // one used when it was posted, and a swapped or missing chat fails here.
                QCOMPARE(bytes, QByteArray(payload, char('A' + chats_after.size() % 26)));
                chats_after << chunk_packets;
            }
            stream.remove(0, parsed.consumed);
        }
    }
    worker.join();
    QCOMPARE(chunk_packets, chunks);
    QCOMPARE(chats_after.size(), posted);
    // Equal counts mean that no chunk came between two chats: 40, 40, 40 passes, 40, 40, 41 does
    // not.
    QCOMPARE(chats_after.count(chats_after.front()), posted);
}

void tst_DirectSocket::close_sends_what_was_posted()
{
    Link link;
    for (int i = 0; i < 20; ++i)
        link.socket->post_data(QByteArray::number(i), DataPacketType::CHAT);
    // The peer reads only after this returns, on the same thread. The posts are small enough for
    // the buffers to hold, so close can send them without a reader.
    link.socket->close();
    QByteArray stream;
    char buffer[4096];
    // Reads until the end of the stream, which close has to bring about; without it this loop
    // would go on waiting.
    for (ssize_t got; (got = ::recv(link.peer, buffer, sizeof buffer, 0)) > 0;)
        stream.append(buffer, got);
    for (int i = 0; i < 20; ++i) {
        auto result = parse_packet(stream);
        QVERIFY(std::holds_alternative<Parsed>(result));
        const Parsed &parsed = std::get<Parsed>(result);
        QCOMPARE(parsed.packet.payload, QByteArray::number(i));
        stream.remove(0, parsed.consumed);
    }
    QVERIFY(stream.isEmpty());
}

void tst_DirectSocket::close_twice_is_silent()
{
    Link link;
    // Started after the Link, so the line printed at construction is not counted.
    StdoutCapture out;
    link.socket->close();
    link.socket->close();
    QVERIFY(out.lines().isEmpty());
    QVERIFY(link.socket->is_closed());
}

void tst_DirectSocket::close_wakes_blocked_receive()
{
    Link link;
    std::atomic<bool> failed{false};
    std::thread receiver([&] {
        try {
            link.socket->recv_all(5);
        } catch (const SocketError &) {
            failed = true;
        }
    });
    // Gives the receiver time to block in recv_all, so that close has a sleeping call to wake.
    // With the two-hour default, nothing else would end it soon.
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    link.socket->close();
    receiver.join();
    QVERIFY(failed);
    QVERIFY(timer.elapsed() < 1000);
}

void tst_DirectSocket::calls_after_close_fail_without_reaching_a_reused_descriptor()
{
    Link link;
    const int fd = link.socket->raw_socket();
    link.socket->close();

    // The number stays taken by the closed socket, so a new file never receives it.
    QTemporaryFile file;
    QVERIFY(file.open());
    // The system gives a new file the lowest free number, so a descriptor released by close could
    // turn up here, and a late call on the socket would then reach the file.
    QVERIFY(file.handle() != fd);
    struct stat info {
    };
    QCOMPARE(::fstat(fd, &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));

    StdoutCapture out;
    try {
        link.socket->send_data("late", DataPacketType::CHAT);
        QFAIL("send after close succeeded");
    } catch (const SocketError &error) {
        QCOMPARE(error.kind(), SocketErrorKind::Other);
    }
    QVERIFY(out.lines().isEmpty());
    // Receiving fails after close just as sending does.
    QVERIFY_THROWS_EXCEPTION(SocketError, link.socket->recv_all(5));

    // The last holder's release frees the descriptor.
    link.socket.reset();
    // fcntl returns -1 for a number that is not open, which shows that the descriptor went with
    // the last reference.
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
}

QTEST_GUILESS_MAIN(tst_DirectSocket)
#include "tst_direct_socket.moc"
