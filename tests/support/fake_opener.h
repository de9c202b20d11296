#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// A stand-in for xdg-open, first on PATH for the whole test process: it writes each call's
// arguments to a log, one line each, and exits with the code set by set_exit_code, saying what
// the real one says when nothing can open a file. No test starts the desktop's own opener.
class FakeOpener
{
public:
    FakeOpener()
    {
        QFile script(_dir.filePath(QStringLiteral("xdg-open")));
        if (!script.open(QIODevice::WriteOnly))
            qFatal("cannot write the fake xdg-open");
        script.write("#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" >> \"$FAKE_OPENER_LOG\"\n"
                     "[ \"${FAKE_OPENER_EXIT:-0}\" = 0 ] || "
                     "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                     "exit \"${FAKE_OPENER_EXIT:-0}\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(_dir.path()) + ':' + qgetenv("PATH"));
        qputenv("FAKE_OPENER_LOG", QFile::encodeName(log_path()));
        set_exit_code(0);
    }

    void set_exit_code(int code) { qputenv("FAKE_OPENER_EXIT", QByteArray::number(code)); }
    // Every argument it was given so far, in order.
    QStringList arguments() const
    {
        QFile log(log_path());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    void clear() { QFile::remove(log_path()); }

private:
    QString log_path() const { return _dir.filePath(QStringLiteral("calls.log")); }
    QTemporaryDir _dir;
};
