/*
 * Turns process signals into Qt signals by way of a pipe: the handler writes one byte, the
 * notifier wakes the event loop, and the reader emits once per byte. The pipe's write end is
 * shared through a global, since a signal handler receives no object pointer.
 */
#include "net/interrupt_watch.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "net/socket_error.h"

namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM};

std::atomic<int> signal_pipe{-1};

extern "C" void write_signal(int signal_number)
{
    // The handler may interrupt code that is about to read errno, so its own write must not
    // disturb it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: a full pipe already holds a signal that will be read.
    (void)!::write(signal_pipe.load(), &byte, 1);
    errno = saved;
}

void handle_with(void (*handler)(int))
{
    struct sigaction action {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : WATCHED)
        ::sigaction(signal_number, &action, nullptr);
}

} // namespace

InterruptWatch::InterruptWatch(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw SocketError::from_errno(errno);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    signal_pipe = write_end.get();
    notifier = std::make_unique<QSocketNotifier>(read_end.get(), QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &InterruptWatch::read_ready);
    // Installed last, so the handler never runs before the pipe and notifier exist.
    handle_with(write_signal);
}

InterruptWatch::~InterruptWatch()
{
    // The default handlers return before the descriptor is withdrawn and the pipe closes.
    handle_with(SIG_DFL);
    signal_pipe = -1;
}

void InterruptWatch::read_ready()
{
    unsigned char bytes[16];
    const ssize_t got = ::read(read_end.get(), bytes, sizeof bytes);
    for (ssize_t i = 0; i < got; ++i)
        emit interrupted(bytes[i]);
}
