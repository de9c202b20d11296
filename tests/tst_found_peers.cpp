// Run by tests/discovery/run_discovery.py, in namespace B with its own Avahi daemon: the window
// finds a quillmoor-cli receiving in namespace A, with no address typed, and links with one
// choice; sees it leave; is found itself; never sees namespace C; and does not take a false
// claim of a trusted key for the trusted peer.
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "connection/trust_store.h"
#include "discovery/local_discovery.h"
#include "support/test_environment.h"
#include "support/widgets.h"
#include "ui/peers_menu.h"

class tst_FoundPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void finds_links_and_sees_it_leave();
    void is_found_with_its_new_nickname();
    void a_false_claim_is_not_trusted();

private:
    std::unique_ptr<Quillmoor> window;
    std::unique_ptr<PeerDirectory> carol;
    QString carol_key_id;
};

namespace {

constexpr int FIND_TIMEOUT_MS = 5000;
constexpr int LEAVE_TIMEOUT_MS = 10000;
// What the window announces is checked from A by a browser that starts then; on a loaded
// machine its daemon's first answer can take a little longer than finding does.
constexpr int ANNOUNCED_TIMEOUT_MS = 10000;
const QString LINKED_ADDRESS = QStringLiteral("10.231.0.1");

QDBusConnection connect_bus(const char *variable)
{
    static int serial = 0;
    return QDBusConnection::connectToBus(qEnvironmentVariable(variable),
                                         QStringLiteral("tst_found_peers_%1").arg(++serial));
}

// A quillmoor-cli with a home and key of its own, in namespace A on A's bus.
struct Program {
    QTemporaryDir home;
    QByteArray public_key;
    QProcess process;

    Program()
    {
        // The key made before the program starts, so that the test knows what it announces.
        public_key = load_identity(config_folder()).key.public_key();
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QString config_folder() const { return home.filePath(QStringLiteral("config/") + ORG_NAME); }
    QString id() const { return key_id(public_key); }

    void start(const QString &in_namespace, const char *bus, const QStringList &arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), qEnvironmentVariable(bus));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home.path());
        QStringList argv;
        if (!in_namespace.isEmpty())
            argv << QStringLiteral("netns") << QStringLiteral("exec") << in_namespace;
        argv << QStringLiteral(QUILLMOOR_CLI_PATH) << arguments;
        if (in_namespace.isEmpty())
            process.start(argv.takeAt(0), argv);
        else
            process.start(QStringLiteral("ip"), argv);
    }

    // A receiver in A, announcing itself.
    void receive(const QString &nickname, quint16 port)
    {
        start(qEnvironmentVariable("QUILLMOOR_DISCOVERY_NETNS_A"), "QUILLMOOR_DISCOVERY_BUS_A",
              {QStringLiteral("receive"), QStringLiteral("--port"), QString::number(port),
               QStringLiteral("--nickname"), nickname, QStringLiteral("--into"), home.path()});
    }
};

QAction *entry_for(PeersMenu &menu, const QString &claimed_key_id, quint16 port)
{
    for (QAction *entry : menu.entries()) {
        const FoundPeer peer = entry->data().value<FoundPeer>();
        if (!peer.service_name.isEmpty() && peer.claimed_key_id == claimed_key_id
            && peer.port == port)
            return entry;
    }
    return nullptr;
}

} // namespace

void tst_FoundPeers::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("QUILLMOOR_DISCOVERY_BUS_B"))
        QSKIP("needs the daemons that tests/discovery/run_discovery.py starts");
    QCOMPARE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS"), qgetenv("QUILLMOOR_DISCOVERY_BUS_B"));
    // C is linked to nobody; it is announced first, so that it had every chance to arrive.
    carol = std::make_unique<PeerDirectory>(connect_bus("QUILLMOOR_DISCOVERY_BUS_C"));
    QSignalSpy published(carol.get(), &PeerDirectory::published);
    carol_key_id = key_id(QByteArray(32, 'c'));
    carol->announce({8000, 1, QStringLiteral("Carol"), carol_key_id});
    carol->start();
    QVERIFY(published.wait(FIND_TIMEOUT_MS));
    window = std::make_unique<Quillmoor>();
    window->show();
}

void tst_FoundPeers::cleanupTestCase()
{
    window.reset();
    carol.reset();
}

void tst_FoundPeers::finds_links_and_sees_it_leave()
{
    Program alice;
    // An ampersand in a name is shown, not taken for a mnemonic.
    alice.receive(QStringLiteral("Alice & Bob"), 8000);
    QVERIFY(alice.process.waitForStarted());
    PeersMenu &menu = window->peers_menu();
    QElapsedTimer found;
    found.start();
    QVERIFY2(wait_until([&] { return entry_for(menu, alice.id(), 8000); }, FIND_TIMEOUT_MS),
             qPrintable(menu.entries().value(0)->text()));
    qInfo("found in %lld ms", qint64(found.elapsed()));
    QAction *entry = entry_for(menu, alice.id(), 8000);
    const FoundPeer peer = entry->data().value<FoundPeer>();
    QCOMPARE(peer.address, LINKED_ADDRESS);
    QCOMPARE(peer.nickname, QStringLiteral("Alice & Bob"));
    QCOMPARE(entry->text(), QStringLiteral("Alice && Bob — 10.231.0.1:8000 — new"));
    QVERIFY(entry->isEnabled());
    QCOMPARE(entry->toolTip(),
             QStringLiteral("Announces key %1; the link checks it when you connect")
                 .arg(key_fingerprint(alice.public_key)));
    QVERIFY(!entry_for(menu, carol_key_id, 8000));
    // QUILLMOOR_SCREENSHOT=FILE: the menu as it opens on screen, for a person to look at.
    if (const QString shot = qEnvironmentVariable("QUILLMOOR_SCREENSHOT"); !shot.isEmpty()) {
        window->menuBar()->setActiveAction(menu.menuAction());
        QVERIFY(wait_until([&] { return menu.isVisible(); }));
        QTest::qWait(300); // painted, for the picture only
        QVERIFY(window->screen()->grabWindow(0).save(shot));
        menu.hide();
    }

    // The command line sees the same, one line each, and not C either.
    Program lister;
    lister.start({}, "QUILLMOOR_DISCOVERY_BUS_B",
                 {QStringLiteral("peers"), QStringLiteral("--wait"), QStringLiteral("2")});
    QVERIFY(lister.process.waitForFinished(10000));
    QCOMPARE(lister.process.exitCode(), 0);
    const QByteArray listed = lister.process.readAllStandardOutput();
    QVERIFY2(listed.contains("Alice & Bob\t10.231.0.1:8000\tnew\t" + alice.id().toLatin1() + '\n'),
             listed.constData());
    QVERIFY(!listed.contains(carol_key_id.toLatin1()));

    // Beside a bus without the daemon, the command line says why it cannot look.
    Program blind;
    blind.start({}, "QUILLMOOR_DISCOVERY_BUS_EMPTY", {QStringLiteral("peers")});
    QVERIFY(blind.process.waitForFinished(10000));
    QCOMPARE(blind.process.exitCode(), 1);
    QVERIFY2(blind.process.readAllStandardError().startsWith(
                 "Peers cannot be found automatically: The Avahi daemon is not running"),
             "");

    // One choice: the address is filled in and the link made, and its handshake proves the key
    // Alice announces.
    QSignalSpy checked(&window->local_discovery(), &LocalDiscovery::claim_checked);
    entry->trigger();
    QCOMPARE(widget<QLineEdit>(*window, "peer_ip_input")->text(), LINKED_ADDRESS);
    QCOMPARE(widget<QLineEdit>(*window, "peer_port_input")->text(), QStringLiteral("8000"));
    QVERIFY(wait_until([&] {
        return window->session().linked()
               && window->session().peer_nickname() == QStringLiteral("Alice & Bob");
    }));
    QVERIFY(checked.count() || checked.wait(FIND_TIMEOUT_MS));
    QCOMPARE(checked.front().at(1).value<ClaimCheck>().verdict, ClaimVerdict::PROVED);
    QVERIFY(!widget<QTextEdit>(*window, "chat_display")->toPlainText().contains(u'⚠'));

    // Alice goes away: her entry does too.
    alice.process.terminate();
    QVERIFY(alice.process.waitForFinished(10000));
    QVERIFY(wait_until([&] { return !entry_for(menu, alice.id(), 8000); }, LEAVE_TIMEOUT_MS));
}

void tst_FoundPeers::is_found_with_its_new_nickname()
{
    PeerDirectory seen_from_a(connect_bus("QUILLMOOR_DISCOVERY_BUS_A"));
    seen_from_a.start();
    const QString own_id = key_id(load_identity(settings_folder()).key.public_key());
    auto window_peer = [&]() -> std::optional<FoundPeer> {
        for (const FoundPeer &peer : seen_from_a.peers())
            if (peer.claimed_key_id == own_id)
                return peer;
        return std::nullopt;
    };
    QVERIFY2(wait_until([&] { return window_peer().has_value(); }, ANNOUNCED_TIMEOUT_MS),
             qPrintable(QStringLiteral("available %1, seen %2, skipped %3, peers %4")
                            .arg(seen_from_a.is_available())
                            .arg(seen_from_a.counts().seen)
                            .arg(seen_from_a.counts().skipped)
                            .arg(seen_from_a.peers().size())));
    // A reaches B on both of its links (B's end of the second is the one B skips).
    QVERIFY2((QStringList{QStringLiteral("10.231.0.2"), QStringLiteral("10.231.1.2")})
                 .contains(window_peer()->address),
             qPrintable(window_peer()->address));
    QCOMPARE(window_peer()->port, Quillmoor::SERVER_PORT);

    widget<QLineEdit>(*window, "nickname_input")->setText(QStringLiteral("Bobby & Co"));
    widget<QPushButton>(*window, "nickname_button")->click();
    QVERIFY(wait_until([&] { return window_peer()->nickname == QStringLiteral("Bobby & Co"); },
                       ANNOUNCED_TIMEOUT_MS));
    // Its own announcement is not among the peers the window offers.
    QVERIFY(!entry_for(window->peers_menu(), own_id, Quillmoor::SERVER_PORT));
}

void tst_FoundPeers::a_false_claim_is_not_trusted()
{
    const Program alice; // only her key: she trusted, and someone else claims it
    QVERIFY(window->session().trust().trust_key(alice.public_key, QStringLiteral("Alice")));
    Program mallory;
    mallory.receive(QStringLiteral("Mallory"), 8001);
    QVERIFY(mallory.process.waitForStarted());
    PeerDirectory claim(connect_bus("QUILLMOOR_DISCOVERY_BUS_A"));
    claim.announce({8001, 1, QStringLiteral("Alice"), alice.id()});
    claim.start();

    // And a name made to mislead: a right-to-left override, and longer than a menu holds.
    PeerDirectory loud(connect_bus("QUILLMOOR_DISCOVERY_BUS_A"));
    const QString loud_id = key_id(QByteArray(32, 'w'));
    loud.announce({8002, 1, QChar(0x202E) + QString(80, u'W'), loud_id});
    loud.start();

    PeersMenu &menu = window->peers_menu();
    QVERIFY(wait_until([&] { return entry_for(menu, alice.id(), 8001); }, FIND_TIMEOUT_MS));
    QVERIFY(wait_until([&] { return entry_for(menu, loud_id, 8002); }, FIND_TIMEOUT_MS));
    QCOMPARE(entry_for(menu, loud_id, 8002)->text(),
             QString(PeersMenu::SHOWN_NICKNAME_CHARS - 1, u'W')
                 + QStringLiteral("… — 10.231.0.1:8002 — new"));
    QAction *entry = entry_for(menu, alice.id(), 8001);
    // Shown as what it claims, until a link shows otherwise.
    QCOMPARE(entry->text(), QStringLiteral("Alice — 10.231.0.1:8001 — trusted"));

    QSignalSpy secured(&window->session(), &Session::link_secured);
    entry->trigger();
    QVERIFY(wait_until([&] {
        return window->session().linked() && !window->session().peer_proven_key().isEmpty();
    }));
    QCOMPARE(window->session().peer_proven_key(), mallory.public_key);
    QVERIFY(!window->session().trust().is_trusted_key(window->session().peer_proven_key()));

    QVERIFY(secured.count() || secured.wait(FIND_TIMEOUT_MS));
    QCOMPARE(secured.front().at(0).value<LinkSecurity>().state, LinkSecurity::State::ENCRYPTED);
    const QString chat = widget<QTextEdit>(*window, "chat_display")->toPlainText();
    QVERIFY2(chat.contains(QStringLiteral("⚠ Alice at 10.231.0.1:8001 claims the trusted peer "
                                          "\"Alice\" but proved another key: not trusted")),
             qPrintable(chat));
    QVERIFY(wait_until([&] {
        QAction *now = entry_for(menu, alice.id(), 8001);
        return now && !now->text().endsWith(QStringLiteral("— trusted"));
    }));
}

QUILLMOOR_TEST_MAIN(tst_FoundPeers)
#include "tst_found_peers.moc"
