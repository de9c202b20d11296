#include "app/resources.h"

#include <QDir>

QString resource_path(const QString &relative_path)
{
    // TODO(themes/splash issue): the installed program's resource folder beside the executable.
    return QDir(QDir::currentPath()).absoluteFilePath(relative_path);
}
