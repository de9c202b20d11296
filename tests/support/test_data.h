#pragma once

#include <QByteArray>
#include <QString>

// Bytes that no pattern in the program could produce by chance.
QByteArray random_bytes(qsizetype size);

// Bytes written as hex digits, spaces allowed between them: hex("01 00 00 00 02 68 69").
QByteArray hex(const char *text);

// Writes `content` to `path`, replacing what was there; the path, or empty if that failed.
QString write_file(const QString &path, const QByteArray &content);

// The whole file, or "<unreadable>", which no test writes.
QByteArray read_file(const QString &path);
