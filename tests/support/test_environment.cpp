#include "test_environment.h"

#include <QDir>
#include <QSettings>

TestEnvironment::TestEnvironment()
{
    QDir(_dir.path()).mkpath(QStringLiteral("config"));
    qputenv("HOME", _dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
    // A session bus that is not there, so that no test pops up a notification on the user's
    // desktop; a test that wants a bus starts its own and sets the address before first use.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            "unix:path=" + path(QStringLiteral("no-session-bus")).toUtf8());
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
