/*
 * Tells whether standard error is a terminal and how wide, and turns standard input into line
 * signals. Each readiness of the descriptor leads to one read, whose bytes join `pending` until a
 * newline completes a line; an unfinished tail waits there for the next read.
 */
#include "net/console.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

#include <QSocketNotifier>

bool stderr_is_terminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

int stderr_columns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

ConsoleInput::ConsoleInput(QObject *parent)
    : QObject(parent)
    , notifier(std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read))
{
    connect(notifier.get(), &QSocketNotifier::activated, this, &ConsoleInput::read_ready);
}

ConsoleInput::~ConsoleInput() = default;

void ConsoleInput::stop()
{
    notifier->setEnabled(false);
}

void ConsoleInput::read_ready()
{
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        // At the end of input the descriptor stays readable, so the notifier would fire without
        // pause if left on.
        stop();
        if (!pending.isEmpty())
            emit line_read(QString::fromUtf8(std::exchange(pending, {})));
        emit ended();
        return;
    }
    pending.append(buffer, got);
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
        QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        emit line_read(QString::fromUtf8(line));
    }
    // No newline is left in `pending` here, so this is one overlong line, handed on in pieces.
    if (pending.size() > MAX_LINE_BYTES)
        emit line_read(QString::fromUtf8(std::exchange(pending, {})));
}
