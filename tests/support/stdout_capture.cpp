#include "stdout_capture.h"

#include <cstdio>

#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    _file.open();
    std::fflush(stdout);
    _saved = ::dup(STDOUT_FILENO);
    ::dup2(int(_file.handle()), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    ::dup2(_saved, STDOUT_FILENO);
    ::close(_saved);
    // Echo what was caught, so that a failing test's output and the program's lines still
    // reach the log.
    QFile reader(_file.fileName());
    if (reader.open(QIODevice::ReadOnly)) {
        const QByteArray caught = reader.readAll();
        std::fwrite(caught.constData(), 1, size_t(caught.size()), stdout);
        std::fflush(stdout);
    }
}

QStringList StdoutCapture::lines() const
{
    std::fflush(stdout);
    QFile reader(_file.fileName());
    reader.open(QIODevice::ReadOnly);
    QString text = QString::fromUtf8(reader.readAll());
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}
