/*
 * Finds the files shipped with the program; the folder is worked out anew on each call, so a
 * change through set_program_folder counts from the next lookup.
 */
#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString &program_folder_override()
{
    static QString folder;
    return folder;
}

QString program_folder()
{
    const QString &folder = program_folder_override();
    return folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
}

} // namespace

void set_program_folder(const QString &folder)
{
    program_folder_override() = folder;
}

QString resource_path(const QString &relative_path)
{
    const QString program = program_folder();
    if (!program.isEmpty()) {
        const QFileInfo installed(QDir(program).filePath(QStringLiteral("../share/quillmoor")));
        // canonicalFilePath resolves the "..", so /opt/bin leads to /opt/share/quillmoor; it gives
        // an empty text for a missing path.
        if (installed.isDir())
            return QDir(installed.canonicalFilePath()).filePath(relative_path);
    }
    return QDir(QDir::currentPath()).absoluteFilePath(relative_path);
}
