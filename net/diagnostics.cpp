#include "net/diagnostics.h"

#include <cstdio>

#include <QByteArray>
#include <QString>

void print_line(const QString &line)
{
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    // One fwrite per line: stdio locks the stream per call, so lines of two threads never mix.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
