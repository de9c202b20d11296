#include "transfer/file_names.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "net/socket_error.h"

std::optional<QString> reduce_to_file_name(const QString &announced)
{
    // Both separators count on every platform: the peer may run anywhere.
    const qsizetype last_separator =
        std::max(announced.lastIndexOf(u'/'), announced.lastIndexOf(u'\\'));
    QString name = announced.mid(last_separator + 1);
    if (name.size() >= 2 && name[0].unicode() < 128 && name[0].isLetter() && name[1] == u':')
        name.remove(0, 2);
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(QChar(u'\0')))
        return std::nullopt;
    return name;
}

QString numbered_file_name(const QString &name, quint64 counter)
{
    // The suffix starts at the last dot only if something other than dots stands before it.
    const qsizetype dot = name.lastIndexOf(u'.');
    bool has_suffix = false;
    for (qsizetype i = 0; i < dot && !has_suffix; ++i)
        has_suffix = name[i] != u'.';
    const QString stem = has_suffix ? name.left(dot) : name;
    const QString suffix = has_suffix ? name.mid(dot) : QString();
    // One pass, so that a "%" in the name is never taken for a placeholder.
    return QStringLiteral("%1_%2%3").arg(stem, QString::number(counter), suffix);
}

bool entry_exists(const QString &path)
{
    struct stat info;
    // Any failure but "no such entry" is left for the create to report with its own reason.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString unique_file_name(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    if (!entry_exists(dir.filePath(name)))
        return name;
    for (quint64 counter = 1;; ++counter) {
        QString candidate = numbered_file_name(name, counter);
        if (!entry_exists(dir.filePath(candidate)))
            return candidate;
    }
}

CreatedFile create_unique_file(const QString &folder, const QString &name,
                               bool (*exists)(const QString &path), quint64 first_counter)
{
    const QDir dir(folder);
    first_counter = std::max<quint64>(first_counter, 1);
    for (quint64 counter = 0;;) {
        const QString candidate = counter == 0 ? name : numbered_file_name(name, counter);
        const QString path = dir.filePath(candidate);
        if (exists(path)) {
            counter = counter == 0 ? first_counter : counter + 1;
            continue;
        }
        // O_EXCL refuses any existing entry, a link included, so nothing is ever written
        // through a link or into a file that was already there.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return {fd, path, {}, counter};
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EEXIST) {
            counter = counter == 0 ? first_counter : counter + 1;
            continue;
        }
        return {-1, path, system_error_text(error)};
    }
}
