#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// What quillmoor-cli ends with: whether every file arrived verified.
enum class CliExit : int {
    ALL_VERIFIED = 0, // every file arrived and both sides' SHA-256 matched (or none came)
    FAILED = 1,       // a file failed or was cancelled, or no link could be made
    USAGE = 2,        // the command line was wrong; nothing was done
    NOT_VERIFIED =
        3, // every file arrived, some unverified: that peer speaks only the base protocol
    INTERRUPTED = 130 // Ctrl+C (or SIGTERM): what was in flight was cancelled
};

enum class CliCommand { SEND, RECEIVE, PEERS };

struct CliOptions {
    static constexpr quint16 DEFAULT_PORT = 8000;

    CliCommand command = CliCommand::RECEIVE;
    QStringList files;           // send: in the order given
    QString host;                // send
    quint16 port = DEFAULT_PORT; // send: the peer's; receive: ours (0: the system picks)
    QString into;                // receive: absolute; the current folder unless given
    std::optional<QString> nickname;
    // peers: how long to browse before printing what was found.
    static constexpr int DEFAULT_WAIT_SECONDS = 3;
    static constexpr int MAX_WAIT_SECONDS = 60;
    int wait_seconds = DEFAULT_WAIT_SECONDS;
    bool verbose = false;           // the diagnostic lines, on standard error
    bool full_speed = false;        // sends leave out the pacing toward a peer that takes it
    bool require_encrypted = false; // a link that does not upgrade to encryption is ended
};

struct CliParse {
    std::optional<CliOptions> options; // none for --help and for an error
    bool help = false;
    QString error; // why the command line was refused
};

// The arguments after the program's name. Checks what can be checked before a link: each file
// to send is a readable file or folder, the folder to receive into exists.
CliParse parse_cli_arguments(const QStringList &arguments);
QString cli_help();
