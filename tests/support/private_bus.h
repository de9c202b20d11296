#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>

// A session bus of the test's own, with no service files, so that nothing is started behind the
// test's back; start() makes it the program's session bus, so call it before the first use of
// the session bus, which Qt then keeps for the whole process. Services the test plays are
// registered on connect()'s connection.
class PrivateBus
{
public:
    ~PrivateBus();
    // False when dbus-daemon is missing or does not start.
    bool start();
    QDBusConnection connect(const QString &name);
    static bool available();

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QByteArray _address;
    QStringList _connections;
};
