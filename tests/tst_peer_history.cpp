/*
 * Tests the list of recently linked peers, from its pure list functions up to the address field of
 * a real window. Table-driven cases feed fixed lists through PeerHistory::remember and stored
 * values through PeerHistory::from_setting. The later tests write through one object or window,
 * let it go, then open a second one on the same settings to see what was kept. Settings are the
 * only state the tests share, and they are cleared before each run.
 */
#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <QSettings>
#include <QtTest>

#include "app/quillmoor.h"
#include "ui/peer_history.h"
#include "support/linked_window.h"
#include "support/test_environment.h"
#include "support/widgets.h"

using namespace Qt::StringLiterals;

using Peers = std::vector<RecentPeer>;
// Lets a whole list travel in a QVariant, which the test table columns and QFETCH need.
Q_DECLARE_METATYPE(Peers)

namespace {

RecentPeer peer(const QString &address, quint16 port = 8000, const QString &nickname = {})
{
    return {address, port, nickname};
}

// Takes QVariants rather than typed values so that a row can store a missing address or a port
// that is text or out of range.
QVariantMap entry(const QVariant &address, const QVariant &port, const QVariant &nickname = {})
{
    return {{u"address"_s, address}, {u"port"_s, port}, {u"nickname"_s, nickname}};
}

QSettings store()
{
    return QSettings(u"Varnock Software"_s, u"Quillmoor"_s);
}

Peers eight_peers()
{
    Peers peers;
    for (int i = 1; i <= PeerHistory::MAX_PEERS; ++i)
        peers.push_back(peer(u"10.0.0.%1"_s.arg(i)));
    return peers;
}

} // namespace

class tst_PeerHistory : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so no row sees peers stored
    // by another.
    void init() { TestEnvironment::clear_settings(); }

    void remember_data();
    void remember();
    void read_back_data();
    void read_back();
    void kept_across_starts();
    void incoming_link_and_nickname();
    void outgoing_link_and_choosing_an_entry();
};

void tst_PeerHistory::remember_data()
{
    QTest::addColumn<Peers>("before");
    QTest::addColumn<RecentPeer>("added");
    QTest::addColumn<Peers>("after");

    QTest::newRow("first") << Peers{} << peer(u"10.0.0.1"_s) << Peers{peer(u"10.0.0.1"_s)};
    QTest::newRow("newest first") << Peers{peer(u"10.0.0.1"_s)} << peer(u"10.0.0.2"_s)
                                  << Peers{peer(u"10.0.0.2"_s), peer(u"10.0.0.1"_s)};
    // Address and port identify a peer, the nickname does not: b:8000 moves up and takes the new
    // name instead of appearing twice.
    QTest::newRow("again moves to the front, one entry")
        << Peers{peer(u"a"_s), peer(u"b"_s, 8000, u"Bob"_s), peer(u"c"_s)}
        << peer(u"b"_s, 8000, u"Robert"_s)
        << Peers{peer(u"b"_s, 8000, u"Robert"_s), peer(u"a"_s), peer(u"c"_s)};
    QTest::newRow("another port is another peer") << Peers{peer(u"a"_s, 8000)} << peer(u"a"_s, 9000)
                                                  << Peers{peer(u"a"_s, 9000), peer(u"a"_s, 8000)};
    Peers full = eight_peers();
    Peers shifted = full;
    shifted.pop_back();
    shifted.insert(shifted.begin(), peer(u"10.0.0.9"_s));
    QTest::newRow("the oldest goes at the bound") << full << peer(u"10.0.0.9"_s) << shifted;
}

void tst_PeerHistory::remember()
{
    QFETCH(Peers, before);
    QFETCH(RecentPeer, added);
    QTEST(PeerHistory::remember(before, added), "after");
}

void tst_PeerHistory::read_back_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<Peers>("expected");

    QTest::newRow("absent") << QVariant() << Peers{};
    QTest::newRow("not a list") << QVariant(u"10.0.0.1"_s) << Peers{};
    QTest::newRow("good entry") << QVariant(QVariantList{entry(u"10.0.0.1"_s, 8000, u"Alice"_s)})
                                << Peers{peer(u"10.0.0.1"_s, 8000, u"Alice"_s)};
    // One fault per entry: not a map, no address, a space in the address, 300 characters, port 0,
    // a port above 65535, a port that is no number. The good entry comes last, which shows that a
    // bad one does not end the reading.
    QTest::newRow("malformed entries dropped") << QVariant(QVariantList{
        u"text"_s, entry({}, 8000), entry(u"a b"_s, 8000), entry(QString(300, u'a'), 8000),
        entry(u"x"_s, 0), entry(u"x"_s, 70000), entry(u"x"_s, u"port"_s), entry(u"ok"_s, 8001)})
                                               << Peers{peer(u"ok"_s, 8001)};
    // Ten entries go in. The second a:1 is dropped and the first keeps its empty nickname; of the
    // nine left, i:9 is past the bound.
    QTest::newRow("duplicates and excess dropped")
        << QVariant(QVariantList{entry(u"a"_s, 1), entry(u"a"_s, 1, u"later"_s), entry(u"b"_s, 2),
                                 entry(u"c"_s, 3), entry(u"d"_s, 4), entry(u"e"_s, 5),
                                 entry(u"f"_s, 6), entry(u"g"_s, 7), entry(u"h"_s, 8),
                                 entry(u"i"_s, 9)})
        << Peers{peer(u"a"_s, 1), peer(u"b"_s, 2), peer(u"c"_s, 3), peer(u"d"_s, 4),
                 peer(u"e"_s, 5), peer(u"f"_s, 6), peer(u"g"_s, 7), peer(u"h"_s, 8)};
    // "x y" takes three characters, so MAX_NICKNAME - 3 of the 60 z's fit. The ellipsis comes on
    // top of the limit.
    QTest::newRow("nickname bounded, controls made spaces")
        << QVariant(QVariantList{entry(u"a"_s, 1, u"x\ny"_s + QString(60, u'z'))})
        << Peers{peer(u"a"_s, 1, u"x y"_s + QString(PeerHistory::MAX_NICKNAME - 3, u'z') + u"…"_s)};
}

void tst_PeerHistory::read_back()
{
    QFETCH(QVariant, stored);
    QTEST(PeerHistory::from_setting(stored), "expected");
}

void tst_PeerHistory::kept_across_starts()
{
    {
        // The block destroys the history before the settings it refers to, and both before the
        // list is read back.
        QSettings settings = store();
        PeerHistory history(settings);
        // The surrounding spaces are trimmed: the entry is expected back as 192.168.1.20.
        history.record(u" 192.168.1.20 "_s, 8000);
        history.set_nickname(u"Alice"_s);
        history.record(u"10.0.0.5"_s, 9000);
        // A link that was not recorded names no entry: its nickname goes nowhere.
        history.record(u"bad address"_s, 8000);
        history.set_nickname(u"Mallory"_s);
    }
    QSettings settings = store();
    PeerHistory history(settings);
    QCOMPARE(history.peers(),
             (Peers{peer(u"10.0.0.5"_s, 9000), peer(u"192.168.1.20"_s, 8000, u"Alice"_s)}));
}

// An accepted link is kept under the peer's address and the port every instance listens on,
// not the passing port it came from; its NICKNAME names it.
void tst_PeerHistory::incoming_link_and_nickname()
{
    {
        LinkedWindow w;
        QVERIFY(w.link());
        QVERIFY(w.peer.send_packet(DataPacketType::NICKNAME, "<b>Alice</b>"));
        // The chat line shows that the NICKNAME was handled, so the list can be checked.
        QVERIFY(wait_until([&] { return w.chat().contains(u"Peer: <b>Alice</b>"_s); }));
        QCOMPARE(w.window->peers_linked().peers(),
                 (Peers{peer(u"127.0.0.1"_s, 8000, u"<b>Alice</b>"_s)}));
    }
    Quillmoor window;
    // The field stays empty at start; the completer offers the peer as plain text.
    QVERIFY(widget<QLineEdit>(window, "peer_ip_input")->text().isEmpty());
    QCompleter *completer = widget<QLineEdit>(window, "peer_ip_input")->completer();
    QVERIFY(completer);
    completer->setCompletionPrefix(u"127"_s);
    QCOMPARE(completer->completionCount(), 1);
    // The row shows address and nickname, while the completion below is the bare address that
    // belongs in the field.
    QCOMPARE(completer->currentIndex().data(Qt::DisplayRole).toString(),
             u"127.0.0.1 — <b>Alice</b>"_s);
    QCOMPARE(completer->currentCompletion(), u"127.0.0.1"_s);
}

void tst_PeerHistory::outgoing_link_and_choosing_an_entry()
{
    // Declared outside the block because the second window's popup and port field are checked
    // against it.
    quint16 port = 0;
    {
        LinkedWindow w;
        // The peer must listen before the window connects, and the port it gets goes into the port
        // field.
        port = w.peer.listen();
        widget<QLineEdit>(w.window, "peer_ip_input")->setText(u"127.0.0.1"_s);
        widget<QLineEdit>(w.window, "peer_port_input")->setText(QString::number(port));
        w.window->connect_to_peer();
        QVERIFY(w.peer.accept());
        QVERIFY(w.peer.read_until(DataPacketType::NICKNAME));
        QVERIFY(w.peer.send_packet(DataPacketType::NICKNAME, "Bob"));
        QVERIFY(wait_until([&] { return w.chat().contains(u"Peer: Bob"_s); }));
    }
    // Adds a second peer in front of Bob's entry, so that the single popup row below proves the
    // filtering by prefix.
    QSettings settings = store();
    settings.setValue(u"recent_peers"_s,
                      PeerHistory::to_setting(PeerHistory::remember(
                          PeerHistory::from_setting(settings.value(u"recent_peers"_s)),
                          peer(u"192.168.1.20"_s, 8000, u"Carol"_s))));
    // Writes the change out before the new window loads its list.
    settings.sync();

    Quillmoor window;
    window.show();
    window.activateWindow();
    // Key presses and the popup depend on focus, which the field gets only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QLineEdit *ip = widget<QLineEdit>(window, "peer_ip_input");
    ip->setFocus();
    QTest::keyClicks(ip, u"127"_s);
    QAbstractItemView *popup = ip->completer()->popup();
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->model()->rowCount(), 1);
    // Unlike an entry on port 8000, this one shows its port.
    QCOMPARE(popup->model()->index(0, 0).data().toString(), u"127.0.0.1:%1 — Bob"_s.arg(port));
    // Down highlights the only row and Return chooses it. That one choice must fill both fields,
    // with the address stripped of port and nickname.
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    QCOMPARE(ip->text(), u"127.0.0.1"_s);
    QCOMPARE(widget<QLineEdit>(window, "peer_port_input")->text(), QString::number(port));
}

QUILLMOOR_TEST_MAIN(tst_PeerHistory)
#include "tst_peer_history.moc"
