#include "test_environment.h"

#include <QDir>
#include <QSettings>

TestEnvironment::TestEnvironment()
{
    QDir(_dir.path()).mkpath(QStringLiteral("config"));
    qputenv("HOME", _dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       path(QStringLiteral("config")));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path(QStringLiteral("config")));
}

void TestEnvironment::clear_settings()
{
    QSettings settings(QStringLiteral("Varnock Software"), QStringLiteral("Quillmoor"));
    settings.clear();
    settings.sync();
}
