/*
 * Turns the command line into either a filled set of options, a request for help, or one error
 * text, and holds the help text itself. The parser first settles the command, then walks the
 * remaining arguments, collecting files and flags at once but keeping the host, port and wait time
 * as raw text. Once the walk is over it checks those values by the rules of the chosen command, so
 * the order of options does not matter. The first problem found ends the parse, and options are
 * handed out only when everything has passed.
 */
#include "cli/cli_options.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Accepts plain decimal from 0 or 1 up to 65535. The range is checked on the wider type, since
// 65536 cast to quint16 would wrap to 0. toUInt would take a leading plus sign, so that is refused
// separately.
std::optional<quint16> parse_port(const QString &text, bool zero_allowed)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (!ok || text.startsWith(u'+') || value > 65535 || (value == 0 && !zero_allowed))
        return std::nullopt;
    return quint16(value);
}

// Sets only the error and leaves the options unset, so a caller cannot pick up half-parsed ones.
CliParse refused(const QString &error)
{
    CliParse parse;
    parse.error = error;
    return parse;
}

} // namespace

CliParse parse_cli_arguments(const QStringList &arguments)
{
    // Looked for before anything else, so help wins anywhere on the line: beside an unknown
    // command, after "--", or where an option's value would stand.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        CliParse parse;
        parse.help = true;
        return parse;
    }
    if (arguments.isEmpty())
        return refused(QStringLiteral("no command given: send or receive"));
    CliOptions options;
    const QString &command = arguments.front();
    if (command == u"send")
        options.command = CliCommand::SEND;
    else if (command == u"receive")
        options.command = CliCommand::RECEIVE;
    else if (command == u"peers")
        options.command = CliCommand::PEERS;
    else
        return refused(QStringLiteral("unknown command \"%1\": send or receive").arg(command));
    // Receive is the case where both flags are false; the branches below treat it as what remains.
    const bool sending = options.command == CliCommand::SEND;
    const bool browsing = options.command == CliCommand::PEERS;
    std::optional<QString> wait;

    // Kept as optional text so that "not given" differs from "given but empty": a missing --to and
    // an empty "--to=" get different errors.
    std::optional<QString> to;
    std::optional<QString> port;
    bool options_end = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // A lone "-" counts as a file name, and after "--" so does everything else, which lets
        // "send -- -notes.txt" name a file that starts with a dash.
        if (options_end || !argument.startsWith(u'-') || argument == u"-") {
            if (browsing)
                return refused(QStringLiteral("peers takes no file: \"%1\"").arg(argument));
            if (!sending)
                return refused(QStringLiteral("receive takes no file: \"%1\"").arg(argument));
            options.files << argument;
            continue;
        }
        if (argument == u"--") {
            options_end = true;
            continue;
        }
        // The three flags are matched whole and work with any command. "--verbose=1" does not
        // match here; it goes on to the value options and is refused as unknown.
        if (argument == u"--verbose") {
            options.verbose = true;
            continue;
        }
        if (argument == u"--full-speed") {
            options.full_speed = true;
            continue;
        }
        if (argument == u"--require-encrypted") {
            options.require_encrypted = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        QString name = argument;
        std::optional<QString> value;
        // Splits at the first equals sign only, so "--into=a=b" gives the value "a=b".
        if (const qsizetype equals = argument.indexOf(u'='); equals > 0) {
            name = argument.left(equals);
            value = argument.mid(equals + 1);
        }
        // Each command has its own list: --wait for peers, --nickname and --to for send,
        // --nickname, --into and --port for receive. The check comes before a value is looked for,
        // so a misplaced option is reported as unknown and not as lacking a value.
        const bool known = browsing ? name == u"--wait"
                                    : name == u"--nickname" || (sending && name == u"--to")
                                          || (!sending && (name == u"--into" || name == u"--port"));
        if (!known)
            return refused(QStringLiteral("unknown option %1 for %2").arg(name, command));
        if (!value) {
            if (i + 1 >= arguments.size())
                return refused(QStringLiteral("%1 needs a value").arg(name));
            // Takes the next argument whatever it looks like and steps the loop past it:
            // "--nickname --verbose" sets the nickname to "--verbose". When an option is repeated,
            // the last value stands.
            value = arguments[++i];
        }
        // The final else can only be --port, because the check above let no other name through. A
        // new value option needs a branch here as well as a place in that check, or its value
        // would land in port.
        if (name == u"--nickname")
            options.nickname = *value;
        else if (name == u"--to")
            to = *value;
        else if (name == u"--into")
            options.into = *value;
        else if (name == u"--wait")
            wait = *value;
        else
            port = *value;
    }

    if (browsing) {
        // Without --wait the default in CliOptions stays. The lower bound also turns away 0 and
        // negative numbers, which toInt accepts.
        if (wait) {
            bool ok = false;
            const int seconds = wait->toInt(&ok, 10);
            if (!ok || wait->startsWith(u'+') || seconds < 1
                || seconds > CliOptions::MAX_WAIT_SECONDS)
                return refused(QStringLiteral("\"%1\" is not a number of seconds from 1 to %2")
                                   .arg(*wait, QString::number(CliOptions::MAX_WAIT_SECONDS)));
            options.wait_seconds = seconds;
        }
    } else if (sending) {
        if (options.files.isEmpty())
            return refused(QStringLiteral("send needs at least one file"));
        if (!to)
            return refused(QStringLiteral("send needs --to HOST[:PORT]"));
        options.host = *to;
        // "host:9000" splits into "host" and 9000; with no colon the default port stays. Port 0 is
        // refused because it cannot be connected to, and "host:" fails because an empty port does
        // not parse. ":9000" passes this step and is caught by the empty host check below.
        if (const qsizetype colon = to->lastIndexOf(u':'); colon >= 0) {
            options.host = to->left(colon);
            const std::optional<quint16> parsed = parse_port(to->mid(colon + 1), false);
            if (!parsed)
                return refused(
                    QStringLiteral("\"%1\" is not a port from 1 to 65535").arg(to->mid(colon + 1)));
            options.port = *parsed;
        }
        if (options.host.isEmpty())
            return refused(QStringLiteral("--to needs a host"));
        // Checking every path here means a mistyped name is refused before anything is sent.
        // Folders pass too, since only existence and readability are tested. std::as_const keeps
        // the loop from detaching the shared list.
        for (const QString &file : std::as_const(options.files)) {
            const QFileInfo info(file);
            if (!info.exists())
                return refused(QStringLiteral("%1: no such file").arg(file));
            if (!info.isReadable())
                return refused(QStringLiteral("%1: not readable").arg(file));
        }
    } else {
        if (port) {
            // Zero is allowed here, unlike for send: a listener may leave the choice of port to
            // the system.
            const std::optional<quint16> parsed = parse_port(*port, true);
            if (!parsed)
                return refused(QStringLiteral("\"%1\" is not a port from 0 to 65535").arg(*port));
            options.port = *parsed;
        }
        // An empty "--into=" ends up here as well and means the current folder.
        if (options.into.isEmpty())
            options.into = QDir::currentPath();
        const QFileInfo info(options.into);
        if (!info.isDir())
            return refused(QStringLiteral("%1 is not a folder").arg(options.into));
        // Made absolute so that a later change of working directory cannot move where files land.
        options.into = info.absoluteFilePath();
    }
    // toUcs4 counts code points, not UTF-16 units, so 50 emoji of two units each still fit. An
    // absent nickname skips the test, while an empty one is refused.
    if (options.nickname && (options.nickname->isEmpty() || options.nickname->toUcs4().size() > 50))
        return refused(QStringLiteral("a nickname has 1 to 50 characters"));
    CliParse parse;
    parse.options = std::move(options);
    return parse;
}

// The defaults, option names and exit codes are written out by hand, so a change to the parser or
// to CliOptions has to be repeated in this text.
QString cli_help()
{
    return QStringLiteral(
        "Usage:\n"
        "  quillmoor-cli send FILE... --to HOST[:PORT] [--nickname NAME] [--verbose]\n"
        "  quillmoor-cli receive [--into DIR] [--port PORT] [--nickname NAME] [--verbose]\n"
        "  quillmoor-cli peers [--wait SECONDS] [--verbose]\n"
        "  quillmoor-cli --help\n"
        "\n"
        "send     connects to HOST (port 8000 unless given), sends the files one after\n"
        "         another, each once the one before has ended, then ends the link.\n"
        "receive  listens on PORT (8000 unless given; 0: one the system picks) and takes\n"
        "         what the linked peer sends into DIR (the current folder unless given),\n"
        "         without asking, under a new name where one is taken. It takes one link\n"
        "         and exits when that peer ends it.\n"
        "         While it listens, it announces itself to peers on this network\n"
        "         (through the Avahi daemon).\n"
        "peers    looks for peers on this network for SECONDS (3 unless given), then\n"
        "         prints one line for each: nickname, address:port, \"trusted\" or\n"
        "         \"new\" (by the key it claims), and that key's id or \"-\", separated\n"
        "         by tabs. Exits 1 when peers cannot be found automatically, and why.\n"
        "\n"
        "A FILE may be a folder: it goes whole, with its structure, to a peer that\n"
        "takes folders (another copy of this program); links inside it are not sent.\n"
        "\n"
        "--full-speed  toward a peer running this program that takes it, sends\n"
        "         without the pauses between chunks, as fast as the link goes, and\n"
        "         starts each file while the one before is being checked; any other\n"
        "         peer gets the usual pacing. Either command takes it.\n"
        "\n"
        "Lines typed on standard input go to the peer as chat; the peer's chat and\n"
        "nickname come on standard output. Progress, and one line per file at its end,\n"
        "come on standard error; --verbose adds the diagnostic lines there. Ctrl+C\n"
        "cancels what is in flight, as the window's Cancel does, and exits.\n"
        "\n"
        "A link between two copies is encrypted; its code, printed on standard error,\n"
        "is the same on both sides unless someone is in the middle. With\n"
        "--require-encrypted (either command) a link that is not encrypted is ended.\n"
        "\n"
        "Exit codes:\n"
        "  0    every file arrived and was verified (SHA-256 matched on both sides)\n"
        "  1    a file failed or was cancelled, or no link could be made\n"
        "  2    usage error: nothing was done\n"
        "  3    every file arrived, but some are not verified: the peer speaks only\n"
        "       the base protocol\n"
        "  130  interrupted (Ctrl+C or SIGTERM)\n"
        "\n"
        "It uses this installation's identity key, and keeps its own settings and\n"
        "partial-file records in quillmoor-cli.conf and\n"
        "quillmoor-cli-partial-files.json beside the window's settings, which it never\n"
        "touches.\n");
}
