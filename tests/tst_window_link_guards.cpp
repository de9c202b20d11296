#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "app/quillmoor.h"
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

// What a hostile or careless peer can do to the window: texts too long to lay out, refusals
// that would flood the log. What it can do to the link is tested in tst_link_guards, without a
// window.
class tst_WindowLinkGuards : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void shown_peer_text_data();
    void shown_peer_text();
    void huge_chat_and_nickname_are_shown_shortened();
    void refused_connection_shows_once_per_address();
};

void tst_WindowLinkGuards::shown_peer_text_data()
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

void tst_WindowLinkGuards::shown_peer_text()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, budget);
    QFETCH(QString, shown);
    QCOMPARE(::shown_peer_text(text, budget), shown);
}

// A CHAT and a NICKNAME of the largest payload the listener takes: each line shows the text's
// beginning exactly as sent, then its length; the nickname is shortened in every chat line.
void tst_WindowLinkGuards::huge_chat_and_nickname_are_shown_shortened()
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

// While a link stands a newcomer is turned away; the chat log says so once per address a
// minute, so that a flood of attempts cannot flood the log.
void tst_WindowLinkGuards::refused_connection_shows_once_per_address()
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

QUILLMOOR_TEST_MAIN(tst_WindowLinkGuards)
#include "tst_window_link_guards.moc"
