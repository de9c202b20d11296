#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <QObject>
#include <QThread>
#include <QTimer>

class ThreadKeeper;

// Hands a thread object to its keeper instead of deleting it, so that a thread that still runs
// when its last owner lets go is never destroyed under it.
struct RetireThread {
    ThreadKeeper *keeper = nullptr;
    void operator()(QThread *thread) const;
};

template <class T>
using RetiringPtr = std::unique_ptr<T, RetireThread>;

// Keeps thread objects whose owners let go while they ran, and deletes each once its thread has
// ended. Lives on the GUI thread; its destructor waits a bounded time for what is left.
class ThreadKeeper : public QObject
{
    Q_OBJECT

public:
    explicit ThreadKeeper(QObject *parent = nullptr);
    ~ThreadKeeper() override;

    void retire(QThread *thread);
    // Waits up to `budget` in all for the kept threads, then deletes those that ended.
    void drain(std::chrono::milliseconds budget);

    template <class T>
    RetiringPtr<T> unique(T *thread)
    {
        return RetiringPtr<T>(thread, RetireThread{this});
    }
    template <class T>
    std::shared_ptr<T> shared(T *thread)
    {
        return std::shared_ptr<T>(thread, RetireThread{this});
    }

private:
    void _reap();

    std::vector<std::unique_ptr<QThread>> _threads;
    QTimer _timer;
};
