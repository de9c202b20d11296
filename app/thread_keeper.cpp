#include "app/thread_keeper.h"

#include <QDeadlineTimer>

#include "net/diagnostics.h"

void RetireThread::operator()(QThread *thread) const
{
    if (keeper)
        keeper->retire(thread);
    else
        delete thread;
}

ThreadKeeper::ThreadKeeper(QObject *parent)
    : QObject(parent)
{
    // Polling the flag avoids the race between a thread's last signal and a late connect.
    _timer.setInterval(200);
    connect(&_timer, &QTimer::timeout, this, &ThreadKeeper::_reap);
}

ThreadKeeper::~ThreadKeeper()
{
    drain(std::chrono::seconds(5));
    // A thread that outlived every bound is left to the process's end rather than destroyed
    // while it runs, which Qt answers by aborting.
    for (auto &thread : _threads) {
        if (thread && !thread->isFinished()) {
            print_line(QStringLiteral("⚠ Warning: a worker thread was still running at exit"));
            (void)thread.release();
        }
    }
}

void ThreadKeeper::retire(QThread *thread)
{
    if (!thread)
        return;
    if (!thread->isRunning()) {
        // Never started, or ended: nothing can still run inside it.
        delete thread;
        return;
    }
    _threads.emplace_back(thread);
    if (!_timer.isActive())
        _timer.start();
}

void ThreadKeeper::drain(std::chrono::milliseconds budget)
{
    QDeadlineTimer deadline(budget);
    for (auto &thread : _threads) {
        if (thread)
            thread->wait(deadline);
    }
    _reap();
}

void ThreadKeeper::_reap()
{
    std::erase_if(_threads, [](const std::unique_ptr<QThread> &thread) {
        return !thread || thread->isFinished();
    });
    if (_threads.empty())
        _timer.stop();
}
