/*
 * Feeds argument lists to parse_cli_arguments and checks the CliParse that comes back, opening no
 * connection. Refused lists must leave both options and help unset and give an error holding a set
 * phrase. Accepted lists must fill options, whose fields are then compared one by one. A help
 * request sets help and leaves options empty. Before any table is built, Qt Test runs
 * initTestCase, which creates the file that many rows name, since send checks that its paths
 * exist.
 */
#include <QtTest>

#include "cli/cli_options.h"

// The command line of quillmoor-cli: what it takes, what it refuses before any link, and why.
class tst_CliOptions : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared, calling a slot with the _data suffix first
    // to build the rows of its partner, so the two names must stay matched.
    void initTestCase();
    void refused_data();
    void refused();
    void folder_is_sent_whole();
    void send_target_data();
    void send_target();
    void receive_defaults();
    void peers_wait_data();
    void peers_wait();
    void help_wins();
    void require_encrypted_data();
    void require_encrypted();

private:
    // The folder and its contents are removed when the test object is destroyed, so the paths
    // built from it hold for the whole run.
    QTemporaryDir scratch;
    QString file;
};

void tst_CliOptions::initTestCase()
{
    QVERIFY(scratch.isValid());
    file = scratch.filePath(QStringLiteral("a.bin"));
    QFile f(file);
    // Opening for writing is what creates the file. It stays empty, so the accepted sends below
    // also show that a file of zero bytes is taken.
    QVERIFY(f.open(QIODevice::WriteOnly));
}

void tst_CliOptions::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A fragment of the expected error, not the full text, so the wording around it can change
    // without breaking the row.
    QTest::addColumn<QString>("reason");
    // This path is never created. It serves both as the missing file for send and as the missing
    // folder for receive.
    const QString none = scratch.filePath(QStringLiteral("none"));
    const QString to = QStringLiteral("--to");
    const QString host = QStringLiteral("127.0.0.1");
    QTest::newRow("nothing") << QStringList{} << QStringLiteral("no command");
    QTest::newRow("unknown command")
        << QStringList{QStringLiteral("get")} << QStringLiteral("unknown command");
    QTest::newRow("no file") << QStringList{QStringLiteral("send"), to, host}
                             << QStringLiteral("at least one file");
    QTest::newRow("no --to") << QStringList{QStringLiteral("send"), file}
                             << QStringLiteral("needs --to");
    QTest::newRow("--to without value")
        << QStringList{QStringLiteral("send"), file, to} << QStringLiteral("needs a value");
    QTest::newRow("missing file") << QStringList{QStringLiteral("send"), none, to, host}
                                  << QStringLiteral("no such file");
    // Zero is refused only as a destination: receive_defaults passes the same number to receive
    // and expects it to be kept.
    QTest::newRow("port 0 to send")
        << QStringList{QStringLiteral("send"), file, to, QStringLiteral("127.0.0.1:0")}
        << QStringLiteral("not a port");
    // One past the largest 16-bit value. Cut down to 16 bits, 65536 would turn into 0, so the
    // range has to be checked before narrowing. The accepted neighbour, 65535, is in
    // send_target_data.
    QTest::newRow("port past 65535")
        << QStringList{QStringLiteral("send"), file, to, QStringLiteral("127.0.0.1:65536")}
        << QStringLiteral("not a port");
    // The number 80 is in range, so it is the sign alone that gets this refused.
    QTest::newRow("port with sign")
        << QStringList{QStringLiteral("receive"), QStringLiteral("--port"), QStringLiteral("+80")}
        << QStringLiteral("not a port");
    // The port here is valid, which leaves the empty text before the colon as the only cause.
    QTest::newRow("no host") << QStringList{QStringLiteral("send"), file, to,
                                            QStringLiteral(":8000")}
                             << QStringLiteral("needs a host");
    QTest::newRow("receive with a file")
        << QStringList{QStringLiteral("receive"), file} << QStringLiteral("takes no file");
    QTest::newRow("--to for receive")
        << QStringList{QStringLiteral("receive"), to, host} << QStringLiteral("unknown option");
    QTest::newRow("--into for send")
        << QStringList{QStringLiteral("send"), file, to, host, QStringLiteral("--into=/tmp")}
        << QStringLiteral("unknown option");
    QTest::newRow("into a missing folder")
        << QStringList{QStringLiteral("receive"), QStringLiteral("--into"), none}
        << QStringLiteral("is not a folder");
    // With the equals sign a value counts as given, even an empty one, so the length rule answers
    // here and not "needs a value".
    QTest::newRow("empty nickname")
        << QStringList{QStringLiteral("receive"), QStringLiteral("--nickname=")}
        << QStringLiteral("1 to 50");
    // 51 code points, each two UTF-16 units: counted as the window counts them.
    QString long_name;
    // Each pass adds one code point stored as a surrogate pair, so the name ends at 51 code points
    // but a QString size of 102.
    for (int i = 0; i < 51; ++i)
        long_name += QString::fromUcs4(U"\U0001F600", 1);
    const QString peers = QStringLiteral("peers");
    QTest::newRow("peers with a file")
        << QStringList{peers, file} << QStringLiteral("takes no file");
    QTest::newRow("--port for peers")
        << QStringList{peers, QStringLiteral("--port"), QStringLiteral("8000")}
        << QStringLiteral("unknown option");
    // 0 and 61 lie just outside the range, "+5" and "2s" are more than bare digits, and the last
    // is an empty value. The value goes into the row name, so a failure shows which one it was.
    for (const char *wait : {"0", "61", "+5", "2s", ""})
        QTest::newRow(qPrintable(QStringLiteral("peers --wait=%1").arg(QLatin1StringView(wait))))
            << QStringList{peers, QStringLiteral("--wait=") + QLatin1StringView(wait)}
            << QStringLiteral("seconds from 1 to 60");
    QTest::newRow("nickname of 51")
        << QStringList{QStringLiteral("receive"), QStringLiteral("--nickname"), long_name}
        << QStringLiteral("1 to 50");
}

void tst_CliOptions::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    const CliParse parse = parse_cli_arguments(arguments);
    QVERIFY(!parse.options);
    QVERIFY(!parse.help);
    QVERIFY2(parse.error.contains(reason), qPrintable(parse.error));
}

void tst_CliOptions::peers_wait_data()
{
    QTest::addColumn<QStringList>("tail");
    QTest::addColumn<int>("seconds");
    // Compares with the constant itself, so a new default needs no change here. The other two rows
    // hold the ends of the range, 1 and 60.
    QTest::newRow("default") << QStringList{} << CliOptions::DEFAULT_WAIT_SECONDS;
    QTest::newRow("one") << QStringList{QStringLiteral("--wait"), QStringLiteral("1")} << 1;
    QTest::newRow("the most") << QStringList{QStringLiteral("--wait=60"),
                                             QStringLiteral("--verbose")}
                              << 60;
}

void tst_CliOptions::peers_wait()
{
    QFETCH(QStringList, tail);
    QFETCH(int, seconds);
    const CliParse parse = parse_cli_arguments(QStringList{QStringLiteral("peers")} + tail);
    // QVERIFY2 returns from the test on failure, so the lines below never dereference an empty
    // optional.
    QVERIFY2(parse.options, qPrintable(parse.error));
    QCOMPARE(parse.options->command, CliCommand::PEERS);
    QCOMPARE(parse.options->wait_seconds, seconds);
}

void tst_CliOptions::send_target_data()
{
    // The tail is what follows "send" and the first file on the command line.
    QTest::addColumn<QStringList>("tail");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("default port") << QStringList{QStringLiteral("--to"), QStringLiteral("10.0.0.2")}
                                  << QStringLiteral("10.0.0.2") << 8000;
    QTest::newRow("port given") << QStringList{QStringLiteral("--to=nas.local:65535")}
                                << QStringLiteral("nas.local") << 65535;
    // The tail must end with "--": send_target looks for that to decide whether to append a second
    // file.
    QTest::newRow("a file after --")
        << QStringList{QStringLiteral("--to"), QStringLiteral("h:1"), QStringLiteral("--")}
        << QStringLiteral("h") << 1;
    QTest::newRow("full speed") << QStringList{QStringLiteral("--full-speed"),
                                               QStringLiteral("--to"), QStringLiteral("h")}
                                << QStringLiteral("h") << 8000;
}

void tst_CliOptions::send_target()
{
    QFETCH(QStringList, tail);
    QFETCH(QString, host);
    QFETCH(int, port);
    // Created for each row, though only the row ending in "--" passes it on.
    const QString second = scratch.filePath(QStringLiteral("-b"));
    QFile f(second);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QStringList arguments{QStringLiteral("send"), file};
    arguments << tail;
    // After "--" a name that starts with a dash is a file.
    const bool dashed = tail.endsWith(QStringLiteral("--"));
    if (dashed)
        arguments << second;
    const CliParse parse = parse_cli_arguments(arguments);
    QVERIFY2(parse.options, qPrintable(parse.error));
    QCOMPARE(parse.options->command, CliCommand::SEND);
    QCOMPARE(parse.options->host, host);
    QCOMPARE(int(parse.options->port), port);
    // The expected list keeps the order given and leaves out "--" itself, which is a separator and
    // not a file.
    const QStringList files = dashed ? QStringList{file, second} : QStringList{file};
    QCOMPARE(parse.options->files, files);
    // Taken from the tail, so rows without the flag also check that it is off by default.
    QCOMPARE(parse.options->full_speed, tail.contains(QStringLiteral("--full-speed")));
}

// A folder goes as a file does: the session sends it whole.
void tst_CliOptions::folder_is_sent_whole()
{
    const CliParse parse = parse_cli_arguments(
        {QStringLiteral("send"), scratch.path(), QStringLiteral("--to"), QStringLiteral("h")});
    QVERIFY2(parse.options, qPrintable(parse.error));
    // One entry, the folder's own path: parsing does not expand it into the files inside.
    QCOMPARE(parse.options->files, QStringList{scratch.path()});
}

void tst_CliOptions::receive_defaults()
{
    const CliParse plain = parse_cli_arguments({QStringLiteral("receive")});
    QVERIFY2(plain.options, qPrintable(plain.error));
    QCOMPARE(plain.options->into, QDir::currentPath());
    QCOMPARE(int(plain.options->port), 8000);
    // An unset nickname differs from an empty one, which is refused.
    QVERIFY(!plain.options->nickname);
    QVERIFY(!plain.options->full_speed);

    const CliParse given = parse_cli_arguments(
        {QStringLiteral("receive"), QStringLiteral("--port"), QStringLiteral("0"),
         QStringLiteral("--into"), scratch.path(), QStringLiteral("--nickname"),
         QStringLiteral("NAS"), QStringLiteral("--full-speed")});
    QVERIFY2(given.options, qPrintable(given.error));
    QCOMPARE(int(given.options->port), 0);
    QCOMPARE(given.options->into, QFileInfo(scratch.path()).absoluteFilePath());
    // Wrapped in an optional so that one comparison checks both that a nickname is present and
    // what it is.
    QCOMPARE(given.options->nickname, std::optional<QString>(QStringLiteral("NAS")));
    QVERIFY(given.options->full_speed);
}

void tst_CliOptions::help_wins()
{
    // This send lacks both a file and --to, each an error by itself, yet help is reported instead.
    const CliParse parse = parse_cli_arguments({QStringLiteral("send"), QStringLiteral("--help")});
    QVERIFY(parse.help);
    QVERIFY(!parse.options);
    // Every exit code is in the help, as the README gives them.
    for (const char *code : {"  0 ", "  1 ", "  2 ", "  3 ", "  130 "})
        QVERIFY2(cli_help().contains(QLatin1StringView(code)), code);
}

void tst_CliOptions::require_encrypted_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("required");
    QTest::newRow("receive, off by default") << QStringList{QStringLiteral("receive")} << false;
    QTest::newRow("receive") << QStringList{QStringLiteral("receive"),
                                            QStringLiteral("--require-encrypted")}
                             << true;
    QTest::newRow("send") << QStringList{QStringLiteral("send"),
                                         QStringLiteral("--require-encrypted"),
                                         QStringLiteral("--to"), QStringLiteral("h")}
                          << true;
}

// Either command takes it, and the help tells of it.
void tst_CliOptions::require_encrypted()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, required);
    // The row for send leaves out its file, which is added here at the end, so it also comes after
    // the options.
    if (arguments.contains(QStringLiteral("send")))
        arguments << file;
    const CliParse parse = parse_cli_arguments(arguments);
    QVERIFY2(parse.options, qPrintable(parse.error));
    QCOMPARE(parse.options->require_encrypted, required);
    QVERIFY(cli_help().contains(QStringLiteral("--require-encrypted")));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file and not a header.
QTEST_GUILESS_MAIN(tst_CliOptions)
#include "tst_cli_options.moc"
