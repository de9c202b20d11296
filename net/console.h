#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Whether standard error is a terminal, where a progress bar can redraw in place.
bool stderr_is_terminal();
// The width of the terminal on standard error; 80 when it tells none.
int stderr_columns();

// Lines typed on standard input, read as they come on the thread that made it: one read per
// readiness, so that a terminal is never switched to non-blocking under the shell.
class ConsoleInput : public QObject
{
    Q_OBJECT

public:
    // A longer line is cut there: the peer would refuse nothing shorter, and memory stays bounded.
    static constexpr qsizetype MAX_LINE_BYTES = 64 * 1024;

    explicit ConsoleInput(QObject *parent = nullptr);
    ~ConsoleInput() override;

    // Stops reading; nothing more is told.
    void stop();

signals:
    // One line without its end of line, decoded as UTF-8.
    void line_read(const QString &text);
    // Standard input is at its end, or failed; a last line without an end of line came first.
    void ended();

private:
    void read_ready();

    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray pending;
};
