/*
 * Shared helpers for test bytes and files, where a failure comes back as a value for the caller to
 * check.
 */
#include "test_data.h"

#include <QFile>
#include <QRandomGenerator>

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QString write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write fails as well, but the file, already truncated by then, stays behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return {};
    return path;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}
