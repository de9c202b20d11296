/*
 * Runs a dbus-daemon from a configuration written to a temporary folder and points the process at
 * it through the environment. start() has to succeed before connect(), which uses the address the
 * daemon printed.
 */
#include "private_bus.h"

#include <QFile>
#include <QStandardPaths>

#include "test_environment.h"

bool PrivateBus::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
}

bool PrivateBus::start()
{
    QFile config(_dir.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir="
        + QFile::encodeName(_dir.path())
        + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
    // Closing flushes the file, so the daemon reads it whole.
    config.close();
    // With --nofork the daemon stays the process that _daemon holds, so the destructor can stop
    // it.
    _daemon.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    // A started process may not listen yet; the printed address line shows that it does.
    if (!_daemon.waitForStarted(10000) || !wait_until([&] { return _daemon.canReadLine(); }, 10000))
        return false;
    _address = _daemon.readLine().trimmed();
    if (_address.isEmpty())
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", _address);
    return true;
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    _connections << name;
    return QDBusConnection::connectToBus(QString::fromUtf8(_address), name);
}

PrivateBus::~PrivateBus()
{
    // The connections go before the daemon, while the bus still runs.
    for (const QString &name : _connections)
        QDBusConnection::disconnectFromBus(name);
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        // A daemon that ignores the polite request for 5 seconds is killed.
        if (!_daemon.waitForFinished(5000)) {
            _daemon.kill();
            _daemon.waitForFinished(5000);
        }
    }
}
