// Run by tests/discovery/run_discovery.py, which starts real Avahi daemons on buses of their
// own: A linked to us (B), C linked to nobody, and a bus with no daemon.
#include <signal.h>

#include <QtTest>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include "discovery/peer_directory.h"

// Watches peers appear, change and leave through real daemons. The directory under test sits on
// B's bus as a rule, and what it should find is published on A's, either by a second PeerDirectory
// or, where the raw TXT strings matter, by RawAnnouncer. Announcements arrive as signals while the
// event loop runs, so the tests wait with the QTRY macros, and where something must not appear
// they wait for something sent with it or after it. Peers of earlier tests may still be leaving,
// so later tests look for their own by name.
class tst_PeerDirectory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void finds_a_linked_peer_only();
    void follows_nickname_and_departure_data();
    void follows_nickname_and_departure();
    void follows_a_daemon_restart();
    void says_why_it_is_unavailable_data();
    void says_why_it_is_unavailable();
    void reads_hostile_records_within_bounds_data();
    void reads_hostile_records_within_bounds();
    void skips_names_that_are_not_clean();
    void bounds_a_flood();
};

namespace {

// The upper limit for one step to show its effect, not a pause: the waits end as soon as the
// condition holds.
constexpr int FIND_TIMEOUT_MS = 5000;
constexpr int FLOOD_SETTLE_TIMEOUT_MS = 120000;
constexpr int CALL_TIMEOUT_MS = 30000;

QString bus_address(const char *name)
{
    return qEnvironmentVariable(name);
}

// Every directory and announcer gets a connection of its own, as separate programs would, so
// that the daemon sees separate clients.
QDBusConnection connect_bus(const char *variable)
{
    // connectToBus() hands back the existing connection when the name is already taken, so the
    // number, counting up from 1, is what makes each one new.
    static int serial = 0;
    return QDBusConnection::connectToBus(bus_address(variable),
                                         QStringLiteral("tst_peer_directory_%1").arg(++serial));
}

// 32 random bytes, filled as 8 values of 4 bytes, come out as 64 hex digits. A new id on each call
// keeps a peer apart from those of earlier tests that carry the same nickname.
QString fresh_key_id()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 8);
    return QString::fromLatin1(bytes.toHex());
}

OwnAnnouncement own(const QString &nickname, quint16 port)
{
    return {port, 1, nickname, fresh_key_id()};
}

std::optional<FoundPeer> peer_named(const PeerDirectory &directory, const QString &name)
{
    for (const FoundPeer &peer : directory.peers())
        if (peer.service_name == name)
            return peer;
    return std::nullopt;
}

std::optional<FoundPeer> peer_with_key(const PeerDirectory &directory, const QString &key_id)
{
    for (const FoundPeer &peer : directory.peers())
        if (peer.claimed_key_id == key_id)
            return peer;
    return std::nullopt;
}

// The signals about one peer, since others from earlier tests may still be leaving.
qsizetype count_about(const QSignalSpy &spy, const QString &name)
{
    // Signals of two shapes are counted: those whose first argument is a FoundPeer, and those,
    // such as peer_lost, that give just the name.
    return std::count_if(spy.cbegin(), spy.cend(), [&](const QList<QVariant> &signal) {
        const QVariant first = signal.value(0);
        return (first.canConvert<FoundPeer>() ? first.value<FoundPeer>().service_name
                                              : first.toString())
               == name;
    });
}

// A directory that has published itself, for the other side to find.
std::unique_ptr<PeerDirectory> published(const char *bus, const OwnAnnouncement &announcement)
{
    auto directory = std::make_unique<PeerDirectory>(connect_bus(bus));
    // The spy is attached before start() so that it cannot miss the signal. On a timeout the
    // result is null, which callers check first. They must also hold on to the directory, since
    // destroying it withdraws the announcement.
    QSignalSpy done(directory.get(), &PeerDirectory::published);
    directory->announce(announcement);
    directory->start();
    if (!done.wait(FIND_TIMEOUT_MS))
        return nullptr;
    return directory;
}

// Registers services with any TXT strings, as a hostile program on A's machine could.
class RawAnnouncer
{
public:
    explicit RawAnnouncer(const char *bus)
        : _bus(connect_bus(bus))
    {}
    // A named bus connection stays open after the QDBusConnection object is gone, so the daemon
    // would go on announcing these groups; they have to be freed one by one.
    ~RawAnnouncer()
    {
        for (const QString &group : std::as_const(_groups))
            call(group, GROUP, QStringLiteral("Free"), {});
    }

    using Services = QList<std::pair<QString, QList<QByteArray>>>;

    // One entry group with these services, committed; empty when the daemon refused.
    QString publish(const Services &services)
    {
        const QString path = new_group();
        if (!path.startsWith(u'/'))
            return path;
        QString problem;
        for (const auto &[name, txt] : services) {
            // AddService only fills the group; nothing is announced before the Commit, so the
            // services of one group go out together. skips_names_that_are_not_clean() counts on
            // that.
            const QDBusMessage added =
                call(path, GROUP, QStringLiteral("AddService"), add_arguments(name, txt));
            if (added.type() != QDBusMessage::ReplyMessage)
                return QStringLiteral("AddService %1: %2").arg(name, added.errorMessage());
        }
        const QDBusMessage committed = call(path, GROUP, QStringLiteral("Commit"), {});
        // An empty string means that the services were accepted; otherwise the text says why they
        // were not.
        return committed.type() == QDBusMessage::ReplyMessage ? QString()
                                                              : committed.errorMessage();
    }

private:
    static inline const QString GROUP = QStringLiteral("org.freedesktop.Avahi.EntryGroup");

    // The daemon matches a call by the exact D-Bus types, so the plain 0 and the 0u are not
    // interchangeable, and fromValue() keeps the port at 16 bits. The list of byte arrays can be
    // sent only once initTestCase() has registered its type.
    static QList<QVariant> add_arguments(const QString &name, const QList<QByteArray> &txt)
    {
        return {-1,
                0,
                0u,
                name,
                SERVICE_TYPE,
                QString(),
                QString(),
                QVariant::fromValue(quint16(9000)),
                QVariant::fromValue(txt)};
    }

    static QDBusMessage message(const QString &path, const QString &interface,
                                const QString &method, const QList<QVariant> &arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Avahi"), path, interface, method);
        message.setArguments(arguments);
        return message;
    }

    // Blocks the calling thread until the reply comes. A refusal or a timeout is not thrown but
    // comes back as a message of another type, so callers compare the type with ReplyMessage.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QList<QVariant> &arguments)
    {
        // A daemon busy with thousands of services answers slowly.
        return _bus.call(message(path, interface, method, arguments), QDBus::Block,
                         CALL_TIMEOUT_MS);
    }

    QString new_group()
    {
        const QDBusMessage group =
            call(QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"),
                 QStringLiteral("EntryGroupNew"), {});
        if (group.type() != QDBusMessage::ReplyMessage)
            return group.errorMessage();
        const QString path = group.arguments().value(0).value<QDBusObjectPath>().path();
        // Noted before a service is added, so that the destructor also frees a group whose
        // AddService or Commit failed.
        _groups.append(path);
        return path;
    }

    QDBusConnection _bus;
    QStringList _groups;
};

} // namespace

void tst_PeerDirectory::initTestCase()
{
    // A skip here skips the whole class, so a plain run without the daemons does not fail.
    if (bus_address("QUILLMOOR_DISCOVERY_BUS_B").isEmpty())
        QSKIP("needs the daemons that tests/discovery/run_discovery.py starts");
    qDBusRegisterMetaType<QList<QByteArray>>();
}

void tst_PeerDirectory::finds_a_linked_peer_only()
{
    // C first, then A: by the time A is found, C's announcement had every chance to arrive.
    const OwnAnnouncement carol = own(QStringLiteral("Carol"), 8002);
    const auto in_c = published("QUILLMOOR_DISCOVERY_BUS_C", carol);
    QVERIFY(in_c);
    const OwnAnnouncement alice = own(QStringLiteral("Alice"), 8001);
    const auto in_a = published("QUILLMOOR_DISCOVERY_BUS_A", alice);
    QVERIFY(in_a);

    PeerDirectory directory(connect_bus("QUILLMOOR_DISCOVERY_BUS_B"));
    QSignalSpy found(&directory, &PeerDirectory::peer_found);
    QSignalSpy availability(&directory, &PeerDirectory::availability_changed);
    QElapsedTimer clock;
    clock.start();
    directory.announce(own(QStringLiteral("Bob"), 8003));
    directory.start();
    QTRY_VERIFY_WITH_TIMEOUT(peer_named(directory, in_a->published_name()), FIND_TIMEOUT_MS);
    qInfo("found the linked peer in %lld ms", qlonglong(clock.elapsed()));
    QCOMPARE(availability.value(0), (QVariantList{true, QString()}));

    const FoundPeer peer = *peer_named(directory, in_a->published_name());
    // The address on the link A and B share, never the one behind the bridge-like interface.
    QCOMPARE(peer.address, qEnvironmentVariable("QUILLMOOR_DISCOVERY_LINKED_ADDRESS"));
    QCOMPARE(peer.port, alice.port);
    QCOMPARE(peer.nickname, alice.nickname);
    QCOMPARE(peer.claimed_key_id, alice.key_id);
    QCOMPARE(peer.version, alice.version);
    // Once our own is established, it has been seen and skipped too.
    QTRY_VERIFY_WITH_TIMEOUT(!directory.published_name().isEmpty(), FIND_TIMEOUT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(directory.counts().skipped >= 2, FIND_TIMEOUT_MS);
    // Counts the whole list, which works because this test runs first and no earlier test has left
    // peers behind.
    QCOMPARE(directory.peers().size(), 1);
    QVERIFY(!peer_with_key(directory, carol.key_id));
    for (const QList<QVariant> &signal : std::as_const(found))
        QCOMPARE(signal.at(0).value<FoundPeer>().claimed_key_id, alice.key_id);
}

void tst_PeerDirectory::follows_nickname_and_departure_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("withdrawn") << false;
    QTest::newRow("destroyed") << true;
}

void tst_PeerDirectory::follows_nickname_and_departure()
{
    QFETCH(bool, destroyed);
    OwnAnnouncement alice = own(QStringLiteral("Alice"), 8001);
    auto in_a = published("QUILLMOOR_DISCOVERY_BUS_A", alice);
    QVERIFY(in_a);
    const QString name = in_a->published_name();
    PeerDirectory directory(connect_bus("QUILLMOOR_DISCOVERY_BUS_B"));
    QSignalSpy changed(&directory, &PeerDirectory::peer_changed);
    QSignalSpy lost(&directory, &PeerDirectory::peer_lost);
    directory.start();
    QTRY_VERIFY_WITH_TIMEOUT(peer_named(directory, name), FIND_TIMEOUT_MS);

    alice.nickname = QStringLiteral("Alice at the desk");
    // A second announce() on a running directory must reach B as one change of the same service,
    // not as a loss followed by a new find.
    in_a->announce(alice);
    // While the peer is missing, value_or() supplies an empty one, so the macro goes on polling
    // and no empty optional is dereferenced.
    QTRY_COMPARE_WITH_TIMEOUT(peer_named(directory, name).value_or(FoundPeer{}).nickname,
                              alice.nickname, FIND_TIMEOUT_MS);
    QCOMPARE(count_about(changed, name), 1);
    QCOMPARE(count_about(lost, name), 0);

    if (destroyed)
        in_a.reset();
    else
        in_a->withdraw();
    QTRY_COMPARE_WITH_TIMEOUT(count_about(lost, name), 1, FIND_TIMEOUT_MS);
    QVERIFY(!peer_named(directory, name));
}

void tst_PeerDirectory::follows_a_daemon_restart()
{
    const auto in_a = published("QUILLMOOR_DISCOVERY_BUS_A", own(QStringLiteral("Alice"), 8001));
    QVERIFY(in_a);
    const QString name = in_a->published_name();
    PeerDirectory directory(connect_bus("QUILLMOOR_DISCOVERY_BUS_B"));
    QSignalSpy lost(&directory, &PeerDirectory::peer_lost);
    QSignalSpy ours(&directory, &PeerDirectory::published);
    directory.announce(own(QStringLiteral("Bob"), 8003));
    directory.start();
    QTRY_VERIFY_WITH_TIMEOUT(peer_named(directory, name), FIND_TIMEOUT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(ours.size(), 1, FIND_TIMEOUT_MS);

    // The harness starts B's daemon again when it exits.
    QFile pid_file(qEnvironmentVariable("QUILLMOOR_DISCOVERY_PID_FILE_B"));
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const pid_t daemon = pid_t(pid_file.readAll().trimmed().toInt());
    // toInt() gives 0 for text that is no number, and kill() with 0 would signal the test's own
    // process group, so this has to be checked first.
    QVERIFY(daemon > 0);
    QCOMPARE(::kill(daemon, SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!directory.is_available(), FIND_TIMEOUT_MS);
    QVERIFY(directory.unavailable_reason().startsWith(u"The Avahi daemon stopped"));
    QCOMPARE(count_about(lost, name), 1);
    QVERIFY(directory.peers().isEmpty());
    QVERIFY(directory.published_name().isEmpty());

    // Browsing and publishing start over on the new daemon.
    QTRY_VERIFY_WITH_TIMEOUT(peer_named(directory, name), 3 * FIND_TIMEOUT_MS);
    QVERIFY(directory.is_available());
    // The first `published` came from the old daemon, the second from the new one, with no further
    // announce() or start() from the test.
    QTRY_COMPARE_WITH_TIMEOUT(ours.size(), 2, FIND_TIMEOUT_MS);
}

void tst_PeerDirectory::says_why_it_is_unavailable_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no bus") << QStringLiteral("unix:path=/nonexistent/quillmoor/bus")
                            << QStringLiteral("There is no system bus");
    QTest::newRow("no daemon") << bus_address("QUILLMOOR_DISCOVERY_BUS_EMPTY")
                               << QStringLiteral("The Avahi daemon is not running");
}

void tst_PeerDirectory::says_why_it_is_unavailable()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    PeerDirectory directory(
        QDBusConnection::connectToBus(address, QString::fromLatin1(QTest::currentDataTag())));
    QSignalSpy availability(&directory, &PeerDirectory::availability_changed);
    directory.announce(own(QStringLiteral("Bob"), 8003));
    directory.start();
    // The signal may come during start(), before wait() could see it, so the spy is asked first.
    QVERIFY(availability.size() || availability.wait(FIND_TIMEOUT_MS));
    QCOMPARE(availability.at(0).at(0).toBool(), false);
    QVERIFY2(availability.at(0).at(1).toString().startsWith(reason),
             qPrintable(availability.at(0).at(1).toString()));
    QVERIFY(!directory.is_available());
    QCOMPARE(directory.unavailable_reason(), availability.at(0).at(1).toString());
    QVERIFY(directory.peers().isEmpty());
}

void tst_PeerDirectory::reads_hostile_records_within_bounds_data()
{
    QTest::addColumn<QList<QByteArray>>("txt");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("key_id");
    QTest::addColumn<int>("version");
    const QByteArray key(64, 'a');
    // The literal is split because a hex escape takes in as many hex digits as follow, and the A
    // of "Al" is one. The bytes ff and fe and the cut-off sequence starting with c3 each turn into
    // one replacement character, three in all.
    QTest::newRow("invalid UTF-8") << QList<QByteArray>{"nick=\xff\xfe"
                                                        "Al\xc3",
                                                        "v=1"}
                                   << QStringLiteral("\uFFFD\uFFFDAl\uFFFD") << QString() << 1;
    // Four things are taken out: the byte 01, the line break, the byte 7f and the three-byte
    // U+202E, which reverses the reading direction. "Alice" is left.
    QTest::newRow("control and bidi characters")
        << QList<QByteArray>{"nick=Al\x01i\nc\x7f"
                             "e\xe2\x80\xae",
                             "id=" + key}
        << QStringLiteral("Alice") << QString::fromLatin1(key) << 0;
    // "nick=" and 250 letters make 255 bytes, the most one TXT string can hold. The nickname is
    // cut to the bound, not thrown away.
    QTest::newRow("oversized nickname") << QList<QByteArray>{"nick=" + QByteArray(250, 'x')}
                                        << QString(MAX_NICKNAME_BYTES, u'x') << QString() << 0;
    // The id has the right 64 characters but ends in g, which is no hex digit. Each bad field
    // falls back on its own, to empty and to 0, and the nickname stays.
    QTest::newRow("malformed key id and version")
        << QList<QByteArray>{"nick=Mallory", "id=" + QByteArray(63, 'a') + 'g', "v=99999999"}
        << QStringLiteral("Mallory") << QString() << 0;
    // Keys are compared without regard to case, so "NICK" and "nick" are one key and the first
    // value counts, as with v=2 before v=3.
    QTest::newRow("first of a repeated key")
        << QList<QByteArray>{"NICK=first", "nick=second", "v=2", "v=3"} << QStringLiteral("first")
        << QString() << 2;
    // The nickname is string 41, after 40 fillers, and must not be reached.
    QList<QByteArray> padded(40, QByteArray("pad=") + QByteArray(20, 'p'));
    padded.append("nick=late");
    QTest::newRow("beyond the strings read") << padded << QString() << QString() << 0;
}

void tst_PeerDirectory::reads_hostile_records_within_bounds()
{
    QFETCH(QList<QByteArray>, txt);
    QFETCH(QString, nickname);
    QFETCH(QString, key_id);
    QFETCH(int, version);
    PeerDirectory directory(connect_bus("QUILLMOOR_DISCOVERY_BUS_B"));
    directory.start();
    RawAnnouncer announcer("QUILLMOOR_DISCOVERY_BUS_A");
    const QString name =
        QStringLiteral("hostile %1").arg(QString::fromLatin1(QTest::currentDataTag()));
    QCOMPARE(announcer.publish({{name, txt}}), QString());
    QTRY_VERIFY_WITH_TIMEOUT(peer_named(directory, name), FIND_TIMEOUT_MS);
    const FoundPeer peer = *peer_named(directory, name);
    QCOMPARE(peer.nickname, nickname);
    QCOMPARE(peer.claimed_key_id, key_id);
    QCOMPARE(int(peer.version), version);
}

void tst_PeerDirectory::skips_names_that_are_not_clean()
{
    PeerDirectory directory(connect_bus("QUILLMOOR_DISCOVERY_BUS_B"));
    directory.start();
    RawAnnouncer announcer("QUILLMOOR_DISCOVERY_BUS_A");
    const QList<QByteArray> txt{"nick=Mallory"};
    QCOMPARE(announcer.publish({{QStringLiteral("bad\x01"
                                                "control"),
                                 txt},
                                {QStringLiteral("bad \u202e"
                                                "override"),
                                 txt},
                                {QStringLiteral("clean name"), txt}}),
             QString());
    // The clean one is the barrier: the others came in the same announcement.
    QTRY_VERIFY_WITH_TIMEOUT(peer_named(directory, QStringLiteral("clean name")), FIND_TIMEOUT_MS);
    for (const FoundPeer &peer : directory.peers())
        QVERIFY2(!peer.service_name.startsWith(u"bad"), qPrintable(peer.service_name));
}

void tst_PeerDirectory::bounds_a_flood()
{
    // The daemon allows one entry group a few dozen entries; the flood is spread over groups.
    // Past every bound at once: peers kept, resolutions in flight, announcements waiting.
    constexpr int FLOOD = 2000;
    // 2000 services at 20 each make 100 groups, each with its own Commit.
    constexpr int PER_GROUP = 20;
    PeerDirectory directory(connect_bus("QUILLMOOR_DISCOVERY_BUS_B"));
    // The high-water mark, taken at each found peer, so that going over the bound for a moment
    // shows even if the list is back within it at the end.
    qsizetype most_kept = 0;
    connect(&directory, &PeerDirectory::peer_found, this,
            [&] { most_kept = qMax(most_kept, directory.peers().size()); });
    directory.start();

    // The longest the event loop went without running a zero timer while the flood came in.
    qint64 longest_gap_ms = 0;
    // A zero timer fires whenever the loop comes round, and restart() returns the milliseconds
    // since the last time, so a handler that holds the loop for 40 ms shows up as a gap of about
    // 40 or more. The result is reported only, not checked.
    QElapsedTimer gap;
    QTimer ticker;
    ticker.setInterval(0);
    connect(&ticker, &QTimer::timeout, this,
            [&] { longest_gap_ms = qMax(longest_gap_ms, gap.restart()); });

    // What the directory skipped before the flood, so that only the flood's failures count.
    const int skipped_before = directory.counts().skipped;
    RawAnnouncer announcer("QUILLMOOR_DISCOVERY_BUS_A");
    QList<RawAnnouncer::Services> groups;
    for (int group = 0; group < FLOOD / PER_GROUP; ++group) {
        RawAnnouncer::Services services;
        for (int i = 0; i < PER_GROUP; ++i)
            services.append({QStringLiteral("flood %1").arg(group * PER_GROUP + i),
                             {"nick=" + QByteArray(200, 'f'), "id=" + QByteArray(64, 'b')}});
        groups.append(services);
    }
    // Published from another thread, so that this one only handles what the directory hears.
    QString refused;
    std::atomic<bool> stop = false;
    QElapsedTimer clock;
    clock.start();
    // Stops at the first refusal and leaves its text in `refused`, which the test reads only once
    // the thread has finished. `stop` is looked at between groups, so a publish() under way is
    // still completed.
    std::unique_ptr<QThread> publisher(QThread::create([&] {
        for (const RawAnnouncer::Services &services : std::as_const(groups)) {
            if (stop)
                return;
            refused = announcer.publish(services);
            if (!refused.isEmpty())
                return;
        }
    }));
    publisher->start();
    // A failed check returns from the function at once, so joining is left to this guard. It is
    // declared after what the thread uses and therefore runs before those objects are destroyed.
    const auto join = qScopeGuard([&] {
        stop = true;
        publisher->wait(2 * CALL_TIMEOUT_MS);
    });
    gap.start();
    ticker.start();
    QTRY_VERIFY_WITH_TIMEOUT(publisher->isFinished(), 120000);
    QCOMPARE(refused, QString());
    const qint64 published_ms = clock.elapsed();
    // The barrier: every announcement was handled.
    QTRY_VERIFY_WITH_TIMEOUT(directory.counts().seen >= FLOOD, 30000);
    const qint64 seen_ms = clock.elapsed();
    // Until every queued resolution is over. On a loaded machine (a sanitized build on two
    // cores) the daemon's resolutions may time out, and a failed one is dropped: the bound is
    // what is asserted, and it must be reached unless resolutions failed.
    QTRY_VERIFY_WITH_TIMEOUT(
        directory.peers().size() == qsizetype(PeerDirectory::MAX_PEERS)
            || (directory.counts().resolving == 0 && directory.counts().waiting == 0),
        FLOOD_SETTLE_TIMEOUT_MS);
    QVERIFY(directory.peers().size() <= qsizetype(PeerDirectory::MAX_PEERS));
    if (directory.peers().size() < qsizetype(PeerDirectory::MAX_PEERS)) {
        const int failed = directory.counts().skipped - skipped_before;
        qInfo("only %lld kept: %d resolutions failed", qlonglong(directory.peers().size()), failed);
        QVERIFY(failed > 0);
    }
    ticker.stop();
    const PeerDirectory::Counts counts = directory.counts();
    qInfo("flood of %d: published after %lld ms, all seen after %lld ms; kept %lld, dropped "
          "%d, waiting %d; longest event loop gap %lld ms",
          FLOOD, qlonglong(published_ms), qlonglong(seen_ms), qlonglong(directory.peers().size()),
          counts.dropped, counts.waiting, qlonglong(longest_gap_ms));
    QVERIFY(most_kept <= qsizetype(PeerDirectory::MAX_PEERS));
    QVERIFY(most_kept == qsizetype(PeerDirectory::MAX_PEERS) || counts.skipped > skipped_before);
    QVERIFY(counts.resolving <= PeerDirectory::MAX_RESOLVING);
    QVERIFY(counts.waiting <= PeerDirectory::MAX_WAITING);
    // The flood is larger than what may be kept, resolved and queued together, so some
    // announcements must have been turned away.
    QVERIFY(counts.dropped > 0);
}

// Needs no display but does need an event loop, because D-Bus signals are delivered through it.
// The .moc include below is there because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_PeerDirectory)
#include "tst_peer_directory.moc"
