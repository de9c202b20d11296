#include "test_environment.h"

#include <QDir>
#include <QFile>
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
    // Nor a system bus: no test announces itself on the real network through the machine's
    // Avahi daemon. The discovery tests give theirs before first use.
    if (qEnvironmentVariableIsEmpty("QUILLMOOR_DISCOVERY_BUS_B"))
        qputenv("DBUS_SYSTEM_BUS_ADDRESS",
                "unix:path=" + path(QStringLiteral("no-system-bus")).toUtf8());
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

void TestEnvironment::use_screens(const QByteArray &screens_json)
{
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen")
        return;
    const QString config = path(QStringLiteral("screens.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write("{\"screens\": " + screens_json + "}") < 0)
        qFatal("Cannot write %s", qPrintable(config));
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toUtf8());
}
