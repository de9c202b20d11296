/*
 * Drives the chat part of the main window through its widgets and checks nicknames, chat lines and
 * the bound on the log. A test makes either a bare window with no link or a LinkedWindow, whose
 * scripted peer reads and writes the other end of the socket. Typed text goes in through the input
 * fields and comes out as packets at the peer; packets or payloads from the peer come out as lines
 * in the log. The helpers at the top read the stored nickname and the log's last line, count and
 * format. The peer's reads depend on packet order, so each test takes packets in the order the
 * window sent them.
 */
#include <cerrno>

#include <sys/socket.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include "app/quillmoor.h"
#include "net/socket_error.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

namespace {

// A <br> in the log's HTML stays inside its paragraph as this character, so a notice ending in
// <br> still counts as one block.
const QChar BR(QChar::LineSeparator);

// Opens the settings afresh, so it sees what was saved and not what the session holds in memory. A
// missing key gives an empty string, which the tests take as nothing saved.
QString stored_nickname()
{
    return QSettings(u"Varnock Software"_s, u"Quillmoor"_s).value(u"local_nickname"_s).toString();
}

// The last paragraph of the chat log as shown; a line-break element shows as U+2028.
QString last_line(const Quillmoor &window)
{
    return widget<QTextEdit>(window, "chat_display")->document()->lastBlock().text();
}

// An empty QTextDocument still has one block, so blockCount() alone would give 1 for an empty log;
// the text check turns that into 0.
int line_count(const Quillmoor &window)
{
    return widget<QTextEdit>(window, "chat_display")->toPlainText().isEmpty()
               ? 0
               : widget<QTextEdit>(window, "chat_display")->document()->blockCount();
}

// Reads only the first fragment of the last paragraph, that is, the format at the start of the
// line. The line must hold some text, or there is no fragment to read.
QTextCharFormat last_line_format(const Quillmoor &window)
{
    return widget<QTextEdit>(window, "chat_display")
        ->document()
        ->lastBlock()
        .begin()
        .fragment()
        .charFormat();
}

// Nothing went to the peer before a chat line sent now, since the link keeps their order.
bool next_packet_is_a_line_sent_now(LinkedWindow &link)
{
    // Needs a live link. It overwrites the chat field, adds a line to the log and takes one packet
    // from the peer, so checks on the field or the line count have to come before this call. A
    // packet sent earlier would be read here in place of "now" and make the result false.
    widget<QLineEdit>(link.window, "chat_input")->setText(u"now"_s);
    link.window->send_message();
    const auto packet = link.peer.read_packet();
    return packet && packet->is(DataPacketType::CHAT) && packet->payload == "now";
}

} // namespace

class tst_Chat : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so a nickname
    // saved by one row cannot become the starting nickname of the next.
    void init() { TestEnvironment::clear_settings(); }

    void set_nickname_while_linked_data();
    void set_nickname_while_linked();
    void set_nickname_without_link_saves_and_sends_nothing();
    void incoming_nickname_data();
    void incoming_nickname();
    void send_message_data();
    void send_message();
    void return_key_follows_the_send_button();
    void failed_send_ends_the_link();
    void incoming_message_data();
    void incoming_message();
    void markup_in_a_nickname_is_literal_and_not_bold();
    void log_keeps_its_last_lines_data();
    void log_keeps_its_last_lines();
    void peer_flood_keeps_the_last_lines();
};

void tst_Chat::set_nickname_while_linked_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("accepted"); // empty: refused

    const QString emoji = u"😀"_s; // outside the BMP: 2 UTF-16 units, 4 UTF-8 bytes
    QTest::newRow("50 characters") << QString(50, u'n') << QString(50, u'n');
    QTest::newRow("51 characters") << QString(51, u'n') << QString();
    // The limit counts whole characters, not UTF-16 units: these 50 emoji are 100 units and 200
    // UTF-8 bytes, yet are accepted.
    QTest::newRow("50 astral emoji") << emoji.repeated(50) << emoji.repeated(50);
    QTest::newRow("51 astral emoji") << emoji.repeated(51) << QString();
    QTest::newRow("spaces around") << u"  Bob  "_s << u"Bob"_s;
    QTest::newRow("Unicode spaces around") << u"\u3000\u2003Bob\u00A0\t"_s << u"Bob"_s;
    // 54 characters are typed, 3 spaces, 50 letters and 1 space; the row passes only if trimming
    // comes before the length check.
    QTest::newRow("50 after trimming")
        << u"   "_s + QString(50, u'n') + u" "_s << QString(50, u'n');
    QTest::newRow("white space only") << u" \t\u3000 "_s << QString();
    QTest::newRow("empty") << QString() << QString();
}

void tst_Chat::set_nickname_while_linked()
{
    QFETCH(QString, typed);
    QFETCH(QString, accepted);

    LinkedWindow link;
    QVERIFY(link.link());
    // Taken after linking, so that only lines added by the nickname button count as a change.
    const int lines_before = line_count(*link.window);
    widget<QLineEdit>(link.window, "nickname_input")->setText(typed);
    widget<QPushButton>(link.window, "nickname_button")->click();

    // The field keeps what was typed.
    QCOMPARE(widget<QLineEdit>(link.window, "nickname_input")->text(), typed);
    // A refusal must leave no trace: the default name stays, nothing is saved or logged, and the
    // next packet the peer reads is the chat line sent now.
    if (accepted.isEmpty()) {
        QCOMPARE(link.window->session().local_nickname(), u"Anonymous"_s);
        QVERIFY(stored_nickname().isEmpty());
        QCOMPARE(line_count(*link.window), lines_before);
        QVERIFY(next_packet_is_a_line_sent_now(link));
        return;
    }
    QCOMPARE(link.window->session().local_nickname(), accepted);
    QCOMPARE(stored_nickname(), accepted);
    // Relies on link() leaving nothing unread at the peer, so that the next packet is the one this
    // click caused.
    const auto sent = link.peer.read_packet();
    QVERIFY(sent && sent->is(DataPacketType::NICKNAME));
    QCOMPARE(sent->payload, accepted.toUtf8());
    QCOMPARE(last_line(*link.window), u"--- Your nickname: "_s + accepted + u" ---"_s + BR);
    QCOMPARE(last_line_format(*link.window).foreground().color(), QColor(u"orange"_s));

    // The same nickname again is saved and sent again.
    widget<QPushButton>(link.window, "nickname_button")->click();
    const auto again = link.peer.read_packet();
    QVERIFY(again && again->payload == accepted.toUtf8());
}

void tst_Chat::set_nickname_without_link_saves_and_sends_nothing()
{
    Quillmoor window;
    widget<QLineEdit>(window, "nickname_input")->setText(u" Solo "_s);
    window.set_nickname();
    QCOMPARE(window.session().local_nickname(), u"Solo"_s);
    QCOMPARE(stored_nickname(), u"Solo"_s);
    QVERIFY(widget<QTextEdit>(window, "chat_display")->toPlainText().isEmpty());

    // The peer learns it with the next link.
    ScriptedPeer peer;
    // The peer keeps one descriptor of the pair and the window gets the other, wrapped in a
    // UniqueFd that owns it.
    const auto [client, server] = loopback_pair();
    peer.adopt(client);
    window.handle_incoming_connection(std::make_shared<DirectSocket>(UniqueFd(server)));
    // The very first packet must be the nickname, so the name set while offline reaches the peer
    // before any chat line.
    const auto first = peer.read_packet();
    QVERIFY(first && first->is(DataPacketType::NICKNAME));
    QCOMPARE(first->payload, QByteArray("Solo"));
}

void tst_Chat::incoming_nickname_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("name"); // empty: ignored

    QTest::newRow("plain") << QByteArray("Zed") << u"Zed"_s;
    QTest::newRow("trimmed") << QByteArray("  Zed \t") << u"Zed"_s;
    // The limit of 50 holds for the typed nickname only; a peer's name of 60 characters is taken
    // whole.
    QTest::newRow("longer than 50") << QByteArray(60, 'z') << QString(60, u'z');
    QTest::newRow("two-byte characters") << hex("C3 A9 6C 61") << u"éla"_s;
    QTest::newRow("white space only") << QByteArray(" \t ") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
    // One bad byte rejects the whole payload: the valid Z before it is not kept as a name.
    QTest::newRow("invalid byte") << hex("5A FF") << QString();
    QTest::newRow("overlong slash") << hex("C0 AF") << QString();
    QTest::newRow("encoded surrogate") << hex("ED A0 80") << QString();
    // E2 opens a three-byte sequence, but only two of its bytes are there.
    QTest::newRow("cut-off sequence") << hex("5A E2 82") << QString();
}

void tst_Chat::incoming_nickname()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, name);

    Quillmoor window;
    // Called directly on a window with no link, since decoding and logging a name need no socket.
    window.session().handle_incoming_nickname(payload);
    if (name.isEmpty()) {
        // An ignored name leaves the fallback "Peer" in place and logs nothing.
        QCOMPARE(window.session().peer_nickname(), u"Peer"_s);
        QVERIFY(widget<QTextEdit>(window, "chat_display")->toPlainText().isEmpty());
        return;
    }
    QCOMPARE(window.session().peer_nickname(), name);
    QCOMPARE(last_line(window), u"--- Peer: "_s + name + u" ---"_s + BR);
    QCOMPARE(last_line_format(window).foreground().color(), QColor(u"orange"_s));
}

void tst_Chat::send_message_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("sent");

    QTest::newRow("word") << u"hello"_s << true;
    // The peer gets the text with its spaces, while the log, after the prefix, shows "Me: hello
    // world " with each run folded to one space.
    QTest::newRow("spaces around the words") << u"  hello  world "_s << true;
    QTest::newRow("markup and ampersands") << u"<b>bold</b> & &amp; \"q\" 'a'"_s << true;
    QTest::newRow("spaces only") << u"   "_s << false;
    QTest::newRow("Unicode spaces only") << u"\u3000\u2003"_s << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_Chat::send_message()
{
    QFETCH(QString, typed);
    QFETCH(bool, sent);

    LinkedWindow link;
    // Set before linking, so the name goes out with the link and is not a packet in front of the
    // chat line read below.
    widget<QLineEdit>(link.window, "nickname_input")->setText(u"Me"_s);
    widget<QPushButton>(link.window, "nickname_button")->click();
    QVERIFY(link.link());
    const int lines_before = line_count(*link.window);
    widget<QLineEdit>(link.window, "chat_input")->setText(typed);
    widget<QPushButton>(link.window, "send_button")->click();

    if (!sent) {
        // Compared before the helper runs, because the helper replaces the field's text.
        QCOMPARE(widget<QLineEdit>(link.window, "chat_input")->text(), typed);
        QCOMPARE(line_count(*link.window), lines_before);
        QVERIFY(next_packet_is_a_line_sent_now(link));
        return;
    }
    const auto packet = link.peer.read_packet();
    QVERIFY(packet && packet->is(DataPacketType::CHAT));
    QCOMPARE(packet->payload, typed.toUtf8()); // untrimmed on the wire
    QVERIFY(widget<QLineEdit>(link.window, "chat_input")->text().isEmpty());
    // Rich text folds runs of spaces when it shows them; the characters are the ones typed.
    QCOMPARE(last_line(*link.window),
             QString(u"Me: "_s + typed).replace(QRegularExpression(u"\\s+"_s), u" "_s));
    QCOMPARE(last_line_format(*link.window).foreground().color(), QColor(u"#4CAF50"_s));
}

void tst_Chat::return_key_follows_the_send_button()
{
    Quillmoor window;
    widget<QLineEdit>(window, "chat_input")->setText(u"nobody hears"_s);
    QTest::keyClick(widget<QLineEdit>(window, "chat_input"), Qt::Key_Return);
    widget<QPushButton>(window, "send_button")->click(); // disabled: the click is swallowed
    // Calls the slot past the disabled button, so send_message() itself has to refuse when there
    // is no link, and keep the typed text.
    window.send_message();
    QCOMPARE(widget<QLineEdit>(window, "chat_input")->text(), u"nobody hears"_s);
    QVERIFY(widget<QTextEdit>(window, "chat_display")->toPlainText().isEmpty());
    QCOMPARE(widget<QLabel>(window, "status_label")->text(),
             u"Status: 🟢 Server running, waiting for connection"_s);

    LinkedWindow link;
    QVERIFY(link.link());
    widget<QLineEdit>(link.window, "chat_input")->setText(u"via Return"_s);
    QTest::keyClick(widget<QLineEdit>(link.window, "chat_input"), Qt::Key_Return);
    const auto packet = link.peer.read_packet();
    QVERIFY(packet && packet->is(DataPacketType::CHAT));
    QCOMPARE(packet->payload, QByteArray("via Return"));
}

void tst_Chat::failed_send_ends_the_link()
{
    LinkedWindow link;
    QVERIFY(link.link());
    // Our end can no longer send; receiving still works, but a link that cannot carry the
    // line is lost, in the send's own words, rather than left up.
    ::shutdown(link.sock->raw_socket(), SHUT_WR);
    widget<QLineEdit>(link.window, "chat_input")->setText(u"lost words"_s);
    widget<QPushButton>(link.window, "send_button")->click();
    // The session may drop the link only after the click has returned, so the test waits for it
    // before it reads the status and the log.
    QVERIFY(wait_until([&] { return !link.window->session().linked(); }));
    QCOMPARE(widget<QLabel>(link.window, "status_label")->text(),
             u"Status: ⚠️ Connection lost: broken pipe"_s);
    QCOMPARE(last_line(*link.window), u"--- Connection lost: broken pipe ---"_s + BR);
    QVERIFY(!widget<QPushButton>(link.window, "send_button")->isEnabled());
}

void tst_Chat::incoming_message_data()
{
    QTest::addColumn<QByteArray>("nickname"); // sent first when not empty
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("colour");

    QTest::newRow("before any nickname")
        << QByteArray() << QByteArray("hi") << u"Peer: hi"_s << u"#2196F3"_s;
    QTest::newRow("after a nickname")
        << QByteArray("Zed") << QByteArray("hi") << u"Zed: hi"_s << u"#2196F3"_s;
    // An empty line from the peer is still shown, though the window refuses to send one itself.
    QTest::newRow("empty payload") << QByteArray() << QByteArray() << u"Peer: "_s << u"#2196F3"_s;
    QTest::newRow("markup and references shown literally")
        << QByteArray("<i>Z</i>") << QByteArray("a < b && c > d &amp; <br> \"'")
        << u"<i>Z</i>: a < b && c > d &amp; <br> \"'"_s << u"#2196F3"_s;
    // The first two bytes are a valid "hi", but the error notice replaces the whole message and no
    // part of it is shown.
    QTest::newRow("not UTF-8") << QByteArray() << hex("68 69 FF")
                               << u"--- Message decode error ---"_s + BR << u"red"_s;
    // C1 81 would decode to 0x41, the letter A, which UTF-8 allows only as a single byte.
    QTest::newRow("overlong form")
        << QByteArray() << hex("C1 81") << u"--- Message decode error ---"_s + BR << u"red"_s;
}

void tst_Chat::incoming_message()
{
    QFETCH(QByteArray, nickname);
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    QFETCH(QString, colour);

    // Through the wire, as the peer sends them.
    LinkedWindow link;
    QVERIFY(link.link());
    if (!nickname.isEmpty())
        QVERIFY(link.peer.send_packet(DataPacketType::NICKNAME, nickname));
    QVERIFY(link.peer.send_packet(DataPacketType::CHAT, payload));
    // Linking adds no line of its own, so the log holds the chat line alone or the nickname notice
    // and then the chat line.
    const int expected_lines = nickname.isEmpty() ? 1 : 2;
    QVERIFY(wait_until([&] { return line_count(*link.window) == expected_lines; }));
    QCOMPARE(last_line(*link.window), line);
    QCOMPARE(last_line_format(*link.window).foreground().color(), QColor(colour));
    QCOMPARE(last_line_format(*link.window).fontWeight(), int(QFont::Normal));
}

void tst_Chat::markup_in_a_nickname_is_literal_and_not_bold()
{
    LinkedWindow link;
    QVERIFY(link.link());
    widget<QLineEdit>(link.window, "nickname_input")->setText(u"<b>Me</b>&amp;"_s);
    link.window->set_nickname();
    // Were the tags and the reference interpreted, the name would read "Me&" here; the weight
    // check below covers the formatting.
    QCOMPARE(last_line(*link.window), u"--- Your nickname: <b>Me</b>&amp; ---"_s + BR);
    QCOMPARE(last_line_format(*link.window).fontWeight(), int(QFont::Normal));

    widget<QLineEdit>(link.window, "chat_input")->setText(u"<u>x</u>"_s);
    link.window->send_message();
    // The format checks see only the start of the line, so it is this text comparison that shows
    // the message's own tags were kept as characters.
    QCOMPARE(last_line(*link.window), u"<b>Me</b>&amp;: <u>x</u>"_s);
    QVERIFY(!last_line_format(*link.window).fontUnderline());
    QCOMPARE(last_line_format(*link.window).fontWeight(), int(QFont::Normal));
}

void tst_Chat::log_keeps_its_last_lines_data()
{
    QTest::addColumn<int>("max_lines");
    QTest::addColumn<int>("appended");
    QTest::addColumn<int>("first_kept"); // 0: nothing dropped, no note
    QTest::newRow("below the bound") << 10 << 9 << 0;
    QTest::newRow("at the bound") << 10 << 10 << 0;
    QTest::newRow("one past: a tenth goes") << 10 << 11 << 2;
    QTest::newRow("back at the bound") << 10 << 12 << 2;
    QTest::newRow("past it again") << 10 << 13 << 4;
    QTest::newRow("far past") << 10 << 50 << 40;
    QTest::newRow("bound of three") << 3 << 4 << 1;
    QTest::newRow("bound of one") << 1 << 5 << 4;
}

// Past its bound the log drops its oldest lines, whatever breaks they hold, keeps each kept
// line's colour, says once at the top that lines were dropped, and keeps no undo history.
void tst_Chat::log_keeps_its_last_lines()
{
    QFETCH(int, max_lines);
    QFETCH(int, appended);
    QFETCH(int, first_kept);
    QTextEdit display;
    display.setReadOnly(true);
    // Works on a bare QTextEdit with a small bound of its own, so a few appends are enough to
    // reach it.
    const ChatHistory history(&display, max_lines);
    // Every other line ends in a line break, as the program's own notices do.
    const auto line = [](int i) {
        return i % 2 ? u"<span style='color: orange;'>--- Peer: n%1 ---</span><br>"_s.arg(i)
                     : u"<span style='color: #2196F3;'>Peer: m%1</span>"_s.arg(i);
    };
    // The text expected for line(i) once the HTML is parsed: the tags are gone and <br> has become
    // BR.
    const auto shown = [](int i) {
        return i % 2 ? u"--- Peer: n%1 ---"_s.arg(i) + BR : u"Peer: m%1"_s.arg(i);
    };
    for (int i = 0; i < appended; ++i)
        history.append(line(i));

    QStringList expected;
    if (first_kept > 0)
        expected << u"--- Older lines were dropped: the chat keeps at most its last %1 ---"_s.arg(
            max_lines);
    for (int i = first_kept; i < appended; ++i)
        expected << shown(i);
    QStringList lines;
    QList<QColor> colours;
    // Walks the blocks instead of splitting the plain text, in which the line breaks inside
    // notices would look like extra lines.
    for (QTextBlock block = display.document()->firstBlock(); block.isValid();
         block = block.next()) {
        lines << block.text();
        colours << block.begin().fragment().charFormat().foreground().color();
    }
    QCOMPARE(lines, expected);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The note about dropped lines also starts with "---", so it is expected in orange like
        // the notices.
        const bool orange = lines[i].startsWith(u"---"_s);
        QCOMPARE(colours[i], QColor(orange ? u"orange"_s : u"#2196F3"_s));
    }
    QCOMPARE(display.document()->availableUndoSteps(), 0);
}

// The window's own bound, reached by a peer's chat lines: the log holds the note and at most
// the last MAX_CHAT_LINES lines, in order.
void tst_Chat::peer_flood_keeps_the_last_lines()
{
    LinkedWindow link;
    QVERIFY(link.link());
    // Ten past the bound, so the log must be cut at least once.
    const int count = MAX_CHAT_LINES + 10;
    QByteArray flood;
    for (int i = 0; i < count; ++i)
        flood += wire_packet(quint8(DataPacketType::CHAT), "m" + QByteArray::number(i));
    QVERIFY(link.peer.send_raw(flood));
    const QTextDocument *log = widget<QTextEdit>(link.window, "chat_display")->document();
    // Lines are appended in the order they were sent, so once the last one shows, the earlier ones
    // have been handled too.
    QVERIFY(wait_until([&] { return last_line(*link.window) == u"Peer: m%1"_s.arg(count - 1); },
                       60000));
    // The first block is the note, not a chat line.
    const int kept = log->blockCount() - 1;
    // The exact number depends on when the log was last cut, so the test allows the range from
    // nine tenths of the bound up to the bound.
    QVERIFY2(kept >= MAX_CHAT_LINES * 9 / 10 && kept <= MAX_CHAT_LINES,
             qPrintable(QString::number(kept)));
    QCOMPARE(log->firstBlock().text(),
             u"--- Older lines were dropped: the chat keeps at most its last 10000 ---"_s);
    // With 10010 lines sent and, say, 9009 kept, the first one after the note must be m1001; any
    // other number would mean a gap or a repeat.
    QCOMPARE(log->firstBlock().next().text(), u"Peer: m%1"_s.arg(count - kept));
}

QUILLMOOR_TEST_MAIN(tst_Chat)
#include "tst_chat.moc"
