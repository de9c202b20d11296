#include "transfer/file_names.h"

#include <algorithm>
#include <cerrno>

#include <QDir>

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

UniqueName make_unique_entry(const QString &name,
                             const std::function<bool(const QString &candidate)> &taken,
                             const std::function<int(const QString &candidate)> &make,
                             quint64 first_counter)
{
    // The hint is taken only past the names that are always searched, so it never decides
    // between a freed early name and a later one.
    const auto next = [first_counter](quint64 counter) {
        return counter == UNIQUE_NAME_FULL_SEARCH ? std::max(first_counter, counter + 1)
                                                  : counter + 1;
    };
    for (quint64 counter = 0;;) {
        const QString candidate = counter == 0 ? name : numbered_file_name(name, counter);
        if (taken(candidate)) {
            counter = next(counter);
            continue;
        }
        const int error = make(candidate);
        if (error == 0)
            return {candidate, counter, 0};
        if (error == EINTR)
            continue;
        if (error == EEXIST) {
            counter = next(counter);
            continue;
        }
        return {candidate, counter, error};
    }
}

CreatedFile create_unique_file(const QString &folder, const QString &name,
                               bool (*exists)(const QString &path), quint64 first_counter)
{
    const QDir dir(folder);
    UniqueFd fd;
    const UniqueName made = make_unique_entry(
        name, [&](const QString &candidate) { return exists(dir.filePath(candidate)); },
        [&](const QString &candidate) {
            NewFile created = create_new_file(dir.filePath(candidate));
            fd = std::move(created.fd);
            return created.error;
        },
        first_counter);
    const QString path = dir.filePath(made.name);
    if (made.error != 0)
        return {UniqueFd(), path, system_error_text(made.error)};
    return {std::move(fd), path, {}, made.counter};
}
