#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include "app/constants.h"
#include "cli/cli_options.h"
#include "cli/cli_peers.h"
#include "cli/cli_run.h"
#include "cli/progress_lines.h"
#include "connection/identity.h"
#include "connection/session.h"
#include "connection/trust_store.h"
#include "discovery/local_discovery.h"
#include "net/console.h"
#include "net/diagnostics.h"
#include "net/interrupt_watch.h"

namespace {

// Beside the window's settings, under names of its own: both programs run at once and never
// write one file.
const QString CLI_NAME = QStringLiteral("quillmoor-cli");

void write_to(std::FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(CLI_NAME);
    QCoreApplication::setOrganizationName(ORG_NAME);

    const CliParse parse = parse_cli_arguments(QCoreApplication::arguments().mid(1));
    if (parse.help) {
        write_to(stdout, cli_help().toUtf8());
        return int(CliExit::ALL_VERIFIED);
    }
    if (!parse.options) {
        write_to(
            stderr,
            QStringLiteral("%1: %2\nTry \"%1 --help\".\n").arg(CLI_NAME, parse.error).toUtf8());
        return int(CliExit::USAGE);
    }
    const CliOptions &options = *parse.options;
    // Standard output carries the chat.
    divert_diagnostics(options.verbose ? stderr : nullptr);

    QSettings settings(ORG_NAME, CLI_NAME);
    // The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names: how tests give their own.
    if (options.command == CliCommand::PEERS) {
        const TrustStore trust(settings);
        PeerDirectory directory(QDBusConnection::systemBus());
        CliPeers peers(
            directory, trust, options.wait_seconds,
            [](const QByteArray &bytes) { write_to(stdout, bytes); },
            [](const QByteArray &bytes) { write_to(stderr, bytes); });
        QObject::connect(&peers, &CliPeers::finished, &app,
                         [](int code) { QCoreApplication::exit(code); });
        InterruptWatch interrupts;
        QObject::connect(&interrupts, &InterruptWatch::interrupted, &app,
                         [] { QCoreApplication::exit(int(CliExit::INTERRUPTED)); });
        QTimer::singleShot(0, &peers, &CliPeers::start);
        return app.exec();
    }
    const LoadedIdentity identity = load_identity(settings_folder());
    // Apart from the window's, so that both can run at once without writing one file.
    Session session(settings, identity.key,
                    QFileInfo(settings.fileName())
                        .dir()
                        .filePath(CLI_NAME + QStringLiteral("-partial-files.json")));

    session.set_require_encrypted(options.require_encrypted);

    ProgressLines progress([](const QByteArray &bytes) { write_to(stderr, bytes); },
                           stderr_is_terminal(), stderr_columns());
    if (const QString warning = unsaved_key_warning(identity); !warning.isEmpty())
        progress.line(warning);
    CliRun run(session, options, progress,
               [](const QByteArray &bytes) { write_to(stdout, bytes); });
    QObject::connect(&run, &CliRun::finished, &app, [](int code) { QCoreApplication::exit(code); });

    ConsoleInput input;
    QObject::connect(&input, &ConsoleInput::line_read, &run, &CliRun::chat_line);
    InterruptWatch interrupts;
    QObject::connect(&interrupts, &InterruptWatch::interrupted, &run, &CliRun::interrupt);

    // A receiver announces itself once it listens, so that the sender can find it; without the
    // daemon it receives as before.
    std::optional<LocalDiscovery> discovery;
    if (options.command == CliCommand::RECEIVE)
        discovery.emplace(session, QDBusConnection::systemBus(), identity.key.public_key());
    QTimer::singleShot(0, &run, [&run, &discovery] {
        run.start();
        if (discovery)
            discovery->start();
    });
    return app.exec();
}
