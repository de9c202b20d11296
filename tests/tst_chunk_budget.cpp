#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "net/socket_listener.h"
#include "support/scripted_peer.h"

// A peer that sends faster than the window writes must not pile chunks up without bound.
class tst_ChunkBudget : public QObject
{
    Q_OBJECT

private slots:
    void acquire_waits_for_room();
    void listener_stops_reading_until_chunks_are_handled();
    void stop_ends_a_wait_for_room();
    void listener_holds_back_every_packet_type_data();
    void listener_holds_back_every_packet_type();
    void spare_buffers_come_back_once_unshared();
};

void tst_ChunkBudget::acquire_waits_for_room()
{
    ChunkBudget budget(100);
    budget.acquire(150, [] { return true; }); // an empty budget takes one over-size chunk
    std::atomic<bool> second{false};
    std::thread waiter([&] {
        budget.acquire(10, [] { return true; });
        second = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return budget.waiting(); }, 5000));
    QVERIFY(!second);
    budget.release(150);
    waiter.join();
    QVERIFY(second);
    QCOMPARE(budget.in_flight(), qint64(10));
}

namespace {

struct Feed {
    std::shared_ptr<DirectSocket> socket;
    int peer = -1;
    std::thread writer;
    std::atomic<bool> writing{true};

    explicit Feed(int chunks, QByteArray packet = wire_packet(6, QByteArray(131072, 'c')))
    {
        auto [client, server] = loopback_pair();
        socket = std::make_shared<DirectSocket>(UniqueFd(client));
        peer = server;
        writer = std::thread([this, chunks, packet] {
            for (int i = 0; i < chunks && writing; ++i) {
                if (::send(peer, packet.constData(), size_t(packet.size()), MSG_NOSIGNAL)
                    != packet.size())
                    break;
            }
        });
    }
    ~Feed()
    {
        writing = false;
        ::shutdown(peer, SHUT_RDWR);
        writer.join();
        ::close(peer);
    }
};

} // namespace

void tst_ChunkBudget::listener_stops_reading_until_chunks_are_handled()
{
    constexpr int chunks = int(2 * ChunkBudget::DEFAULT_LIMIT / 131072); // twice the budget
    Feed feed(chunks);
    SocketListener listener(feed.socket);
    std::atomic<qint64> emitted{0};
    std::atomic<int> count{0};
    connect(
        &listener, &SocketListener::packet_received, this,
        [&](const Packet &packet) {
            emitted += packet.payload.size();
            ++count;
        },
        Qt::DirectConnection);
    listener.start();

    // Nobody handles the chunks: the listener must stop at the budget.
    QVERIFY(QTest::qWaitFor([&] { return emitted >= ChunkBudget::DEFAULT_LIMIT; }, 10000));
    // The listener has read the next chunk and waits for room with it.
    QVERIFY(QTest::qWaitFor([&] { return listener.chunk_budget()->waiting(); }, 5000));
    const qint64 held = emitted.load();
    QVERIFY2(held <= ChunkBudget::DEFAULT_LIMIT + 2 * 131072, qPrintable(QString::number(held)));
    QVERIFY(listener.chunk_budget()->waiting());
    QCOMPARE(emitted.load(), held);

    // Handling them lets the rest through.
    QElapsedTimer timer;
    timer.start();
    while (count < chunks && timer.elapsed() < 10000) {
        listener.chunk_budget()->release(listener.chunk_budget()->in_flight());
        QTest::qWait(5);
    }
    QCOMPARE(count.load(), chunks);

    listener.stop();
    feed.socket->close();
    QVERIFY(listener.wait(2000));
}

void tst_ChunkBudget::stop_ends_a_wait_for_room()
{
    Feed feed(512);
    SocketListener listener(feed.socket);
    std::atomic<int> count{0};
    connect(
        &listener, &SocketListener::packet_received, this, [&](const Packet &) { ++count; },
        Qt::DirectConnection);
    listener.start();
    // As far as the budget lets it: by bytes or by packets, whichever is reached first.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return count
                   >= qMin(ChunkBudget::DEFAULT_PACKET_LIMIT, ChunkBudget::DEFAULT_LIMIT / 131072);
        },
        5000));
    QVERIFY(QTest::qWaitFor([&] { return listener.chunk_budget()->waiting(); }, 5000));
    QElapsedTimer timer;
    timer.start();
    listener.stop();
    QVERIFY(listener.wait(1000));
    QVERIFY(timer.elapsed() < 500);
}

void tst_ChunkBudget::listener_holds_back_every_packet_type_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("held"); // packets let through while nobody handles any
    const qint64 packets = ChunkBudget::DEFAULT_PACKET_LIMIT + 1;
    QTest::newRow("tiny chats") << wire_packet(1, "hi") << int(packets);
    QTest::newRow("acks") << wire_packet(9) << int(packets);
    QTest::newRow("file starts") << wire_packet(5, QByteArray(10, '\0')) << int(packets);
    QTest::newRow("nicknames of 1 MiB") << wire_packet(3, QByteArray(1 << 20, 'n'))
                                        << int(ChunkBudget::DEFAULT_LIMIT / (1 << 20) + 1);
}

// Chats, nicknames and the rest are held back like chunks: by their bytes and by their number.
void tst_ChunkBudget::listener_holds_back_every_packet_type()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, held);
    Feed feed(2 * held, packet);
    SocketListener listener(feed.socket);
    std::atomic<int> count{0};
    connect(
        &listener, &SocketListener::packet_received, this, [&](const Packet &) { ++count; },
        Qt::DirectConnection);
    listener.start();

    QVERIFY(QTest::qWaitFor([&] { return count >= held; }, 10000));
    // The listener has read the next packet and waits for room with it.
    QVERIFY(QTest::qWaitFor([&] { return listener.chunk_budget()->waiting(); }, 5000));
    QCOMPARE(listener.chunk_budget()->packets_in_flight(), qint64(held));
    QCOMPARE(count.load(), held);

    // Each packet handled lets one more through.
    const std::shared_ptr<ChunkBudget> &budget = listener.chunk_budget();
    budget->release(budget->in_flight() / held);
    QVERIFY(QTest::qWaitFor([&] { return count == held + 1; }, 2000));

    listener.stop();
    feed.socket->close();
    QVERIFY(listener.wait(2000));
}

void tst_ChunkBudget::spare_buffers_come_back_once_unshared()
{
    ChunkBudget budget;
    QByteArray chunk(131072, 'x');
    const char *memory = chunk.constData();
    budget.give_back(chunk);
    // The window still holds its copy: overwriting it now would change a chunk not yet written.
    QVERIFY(budget.take_spare().isNull());
    chunk = QByteArray();
    const QByteArray spare = budget.take_spare();
    QCOMPARE(spare.constData(), memory);
    QVERIFY(budget.take_spare().isNull());

    // Neither small payloads nor oversized ones are kept, and only a few buffers in all.
    budget.give_back(QByteArray(100, 'c'));
    budget.give_back(QByteArray(1 << 20, 'c'));
    QVERIFY(budget.take_spare().isNull());
    for (int i = 0; i < 3 * ChunkBudget::SPARE_COUNT; ++i)
        budget.give_back(QByteArray(131072, 'c'));
    int taken = 0;
    while (!budget.take_spare().isNull())
        ++taken;
    QCOMPARE(taken, ChunkBudget::SPARE_COUNT);
}

QTEST_GUILESS_MAIN(tst_ChunkBudget)
#include "tst_chunk_budget.moc"
