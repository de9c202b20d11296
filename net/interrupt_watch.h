#pragma once

#include <memory>

#include <QObject>

#include "net/unique_fd.h"

class QSocketNotifier;

// SIGINT and SIGTERM as a signal of the thread that made it. The handler only writes the
// signal's number into a pipe (all a handler may safely do); the event loop reads it. One at a
// time in the program; the default handlers come back when it goes.
class InterruptWatch : public QObject
{
    Q_OBJECT

public:
    explicit InterruptWatch(QObject *parent = nullptr);
    ~InterruptWatch() override;

signals:
    void interrupted(int signal_number);

private:
    void read_ready();

    UniqueFd read_end;
    UniqueFd write_end;
    std::unique_ptr<QSocketNotifier> notifier;
};
