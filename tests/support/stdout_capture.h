#pragma once

#include <QStringList>
#include <QTemporaryFile>

// Captures what the process writes to standard output (the diagnostic lines) while it lives.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // The lines written so far; capturing goes on.
    QStringList lines() const;

private:
    QTemporaryFile _file;
    int _saved = -1;
};
