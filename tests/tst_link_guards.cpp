#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "app/quillmoor.h"
#include "net/socket_listener.h"
#include "support/linked_window.h"
#include "support/test_environment.h"
#include "support/window_access.h"

using namespace Qt::StringLiterals;

namespace {

QString last_line(const Quillmoor &window)
{
    return inside(window).chat_display->document()->lastBlock().text();
}

// `count` copies of `unit`.
QString repeated(const QString &unit, qsizetype count)
{
    QString text;
    text.reserve(unit.size() * count);
    for (qsizetype i = 0; i < count; ++i)
        text += unit;
    return text;
}

QString shortened(const QString &shown, qsizetype code_points)
{
    return shown + u"… [shortened, %1 characters in all]"_s.arg(code_points);
}

const QString WAVE = u"\U0001F44B"_s; // outside the BMP: weighs 16
const QString FAMILY = u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s; // 3 + 2 joiners: 80

} // namespace

// What a hostile or careless peer can do to the link and the window: texts too long to lay out,
// floods, stale sends, connections that are turned away.
class tst_LinkGuards : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void shown_peer_text_data();
    void shown_peer_text();
    void huge_chat_and_nickname_are_shown_shortened();
    void stale_packets_give_their_room_back();
    void refused_connection_shows_once_per_address();
    void send_of_a_lost_link_does_not_block_the_next();
};

void tst_LinkGuards::shown_peer_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("budget");
    QTest::addColumn<QString>("shown");

    const QString a2000 = repeated(u"a"_s, 2000);
    QTest::newRow("empty") << QString() << SHOWN_MESSAGE_WEIGHT << QString();
    QTest::newRow("at the budget") << a2000 << SHOWN_MESSAGE_WEIGHT << a2000;
    QTest::newRow("one past it") << a2000 + u'b' << SHOWN_MESSAGE_WEIGHT << shortened(a2000, 2001);
    QTest::newRow("1 MiB") << repeated(u"x"_s, 1 << 20) << SHOWN_MESSAGE_WEIGHT
                           << shortened(repeated(u"x"_s, 2000), 1 << 20);
    // Counted in code points; a pair is never split.
    QTest::newRow("emoji") << repeated(WAVE, 200) << SHOWN_MESSAGE_WEIGHT
                           << shortened(repeated(WAVE, 125), 200);
    QTest::newRow("emoji sequences")
        << repeated(FAMILY, 100) << SHOWN_MESSAGE_WEIGHT << shortened(repeated(FAMILY, 25), 500);
    QTest::newRow("combining marks") << u'e' + repeated(u"\u0301"_s, 5000) << SHOWN_MESSAGE_WEIGHT
                                     << shortened(u'e' + repeated(u"\u0301"_s, 124), 5001);
    QTest::newRow("markup is text")
        << u"<b>&amp;</b>"_s << SHOWN_MESSAGE_WEIGHT << u"<b>&amp;</b>"_s;
    // Every nickname that the nickname field takes is shown whole.
    QTest::newRow("nickname of 50 emoji")
        << repeated(WAVE, 50) << SHOWN_NICKNAME_WEIGHT << repeated(WAVE, 50);
    QTest::newRow("nickname of 51 emoji")
        << repeated(WAVE, 51) << SHOWN_NICKNAME_WEIGHT << shortened(repeated(WAVE, 50), 51);
}

void tst_LinkGuards::shown_peer_text()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, budget);
    QFETCH(QString, shown);
    QCOMPARE(::shown_peer_text(text, budget), shown);
}

// A CHAT and a NICKNAME of the largest payload the listener takes: each line shows the text's
// beginning exactly as sent, then its length; the nickname is shortened in every chat line.
void tst_LinkGuards::huge_chat_and_nickname_are_shown_shortened()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const QByteArray name = repeated(u"N"_s, MAX_ACCEPTED_PAYLOAD).toUtf8();
    const QByteArray message = QByteArray(MAX_ACCEPTED_PAYLOAD - 1, '<') + 'z';
    QVERIFY(w.peer.send_packet(DataPacketType::NICKNAME, name));
    QVERIFY(w.peer.send_packet(DataPacketType::CHAT, message));
    QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "short"));

    QVERIFY(wait_until([&] { return last_line(*w.window).endsWith(u": short"_s); }));
    const QString label = shortened(repeated(u"N"_s, SHOWN_NICKNAME_WEIGHT), MAX_ACCEPTED_PAYLOAD);
    QCOMPARE(inside(w.window).peer_nickname, QString::fromUtf8(name)); // kept whole
    QTextBlock block = inside(w.window).chat_display->document()->lastBlock();
    QCOMPARE(block.text(), label + u": short"_s);
    block = block.previous();
    QCOMPARE(block.text(),
             label + u": "_s + shortened(repeated(u"<"_s, 2000), MAX_ACCEPTED_PAYLOAD));
    block = block.previous();
    QCOMPARE(block.text(), u"--- Peer: "_s + label + u" ---"_s + QChar(QChar::LineSeparator));
}

// Packets still queued when their link is replaced are dropped, and each gives its room in the
// old listener's budget back; otherwise a listener could be held up by packets nobody handles.
void tst_LinkGuards::stale_packets_give_their_room_back()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const std::shared_ptr<ChunkBudget> budget = inside(w.window).listener_thread->chunk_budget();
    constexpr int count = int(ChunkBudget::DEFAULT_PACKET_LIMIT) - 1; // all of them read
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += wire_packet(quint8(DataPacketType::CHAT), QByteArray(1000, 'o'));
    burst += wire_packet(quint8(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_raw(burst));
    // Read and queued, not yet handled: the window's thread is here.
    QDeadlineTimer deadline(5000);
    while (budget->packets_in_flight() < count + 1 && !deadline.hasExpired())
        QThread::msleep(5);
    QCOMPARE(budget->packets_in_flight(), qint64(count + 1));
    QCOMPARE(budget->in_flight(), qint64(count * 1000));

    // Connecting out replaces the link before the queue is looked at.
    ScriptedPeer next;
    inside(w.window).peer_ip_input->setText(u"127.0.0.1"_s);
    inside(w.window).peer_port_input->setText(QString::number(next.listen()));
    w.window->connect_to_peer();
    QVERIFY(next.accept());
    QVERIFY(next.read_packet()); // its NICKNAME
    QVERIFY(next.read_packet()); // its HELLO
    QVERIFY(next.send_packet(DataPacketType::CHAT, "new link"));
    QVERIFY(wait_until([&] { return last_line(*w.window) == u"Peer: new link"_s; }));
    QCOMPARE(budget->packets_in_flight(), qint64(0));
    QCOMPARE(budget->in_flight(), qint64(0));
    QVERIFY(!w.chat().contains(u"ooo"_s));
}

// While a link stands a newcomer is turned away; the chat log says so once per address a
// minute, so that a flood of attempts cannot flood the log.
void tst_LinkGuards::refused_connection_shows_once_per_address()
{
    LinkedWindow w;
    QVERIFY(w.link());

    // Three attempts from one address.
    ScriptedPeer strangers[3];
    for (ScriptedPeer &stranger : strangers) {
        const DirectSocketPtr sock = direct_socket_to(stranger);
        QVERIFY(sock);
        w.window->handle_incoming_connection(sock);
        QVERIFY(stranger.wait_closed());
    }

    QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "barrier"));
    QVERIFY(wait_until([&] { return last_line(*w.window) == u"Peer: barrier"_s; }));
    const QString chat = w.chat();
    QVERIFY2(QRegularExpression(u"^--- Refused connection from 127\\.0\\.0\\.1:\\d+: already "
                                "linked to a peer ---\n\nPeer: barrier$"_s)
                 .match(chat)
                 .hasMatch(),
             qPrintable(chat));
    const QTextBlock refused = inside(w.window).chat_display->document()->firstBlock();
    QCOMPARE(refused.begin().fragment().charFormat().foreground().color(), QColor(u"orange"_s));
    // The link that stands is untouched.
    QVERIFY(inside(w.window).listener_thread && !inside(w.window).current_peer_socket->is_closed());
}

// A send that waits for its FILE_ACK when its link is lost keeps its row until its wait ends,
// but it no longer keeps "Send File" off on the next link; one send at a time holds per link.
void tst_LinkGuards::send_of_a_lost_link_does_not_block_the_next()
{
    LinkedWindow w;
    inside(w.window).send_timing.ack_timeout = std::chrono::milliseconds(1500);
    QVERIFY(w.link());
    const QString path = w.downloads.filePath(u"out.bin"_s);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("payload") == 7);
    }
    inside(w.window).selected_file_path = path;
    inside(w.window).send_file_button->setEnabled(true);
    inside(w.window).send_file_button->click();
    const auto first_start = w.peer.read_packet();
    QVERIFY(first_start && first_start->is(DataPacketType::FILE_START));

    // The link is lost while the send waits for its FILE_ACK.
    w.peer.close();
    QVERIFY(wait_until([&] { return !inside(w.window).current_peer_socket; }));
    QCOMPARE(w.status(0), u"Waiting for ACK..."_s);

    ScriptedPeer next;
    const DirectSocketPtr sock = direct_socket_to(next);
    QVERIFY(sock);
    w.window->handle_incoming_connection(sock);
    QVERIFY(next.read_packet()); // its NICKNAME
    QVERIFY(next.read_packet()); // its HELLO
    QVERIFY(inside(w.window).send_file_button->isEnabled());
    inside(w.window).send_timing.ack_timeout = std::chrono::seconds(30); // outlasts the first
    inside(w.window).send_file_button->click();
    const auto second_start = next.read_packet();
    QVERIFY(second_start && second_start->is(DataPacketType::FILE_START));
    QVERIFY(!inside(w.window).send_file_button->isEnabled());

    // The old worker's wait ends: its own row fails, and the running send still holds the button.
    QVERIFY(wait_until([&] { return w.status(0).startsWith(u"❌ Failed: "_s); }, 10000));
    QCOMPARE(w.status(1), u"Waiting for ACK..."_s);
    QVERIFY(!inside(w.window).send_file_button->isEnabled());

    QVERIFY(next.send_packet(DataPacketType::FILE_ACK));
    QVERIFY(next.read_until(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(1) == u"✅ Complete"_s; }));
    QVERIFY(inside(w.window).send_file_button->isEnabled());
}

QUILLMOOR_TEST_MAIN(tst_LinkGuards)
#include "tst_link_guards.moc"
