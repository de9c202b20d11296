#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// A temporary home, configuration folder and settings location for the whole test process, set
// before the application object exists: no test touches the user's own settings or folders.
class TestEnvironment
{
public:
    TestEnvironment();

    QString home() const { return _dir.path(); }
    QString path(const QString &relative) const { return _dir.filePath(relative); }
    // The offscreen platform's screens, as its JSON configuration lists them: by default one
    // 1920 x 1080 screen, as a desktop has (the plugin's own is 800 x 600). Call before the
    // application object exists; other platforms keep their own screens.
    void use_screens(const QByteArray &screens_json = DESKTOP_SCREEN);
    static constexpr const char *DESKTOP_SCREEN =
        R"([{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080}])";
    // Removes every stored setting of the program, for a first start.
    static void clear_settings();

private:
    QTemporaryDir _dir;
};

// Waits until `condition` holds, processing events, for at most `ms` milliseconds.
template <class Condition>
bool wait_until(Condition condition, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
    }
    return true;
}

// Like QTEST_MAIN, with the temporary environment in place first and the offscreen platform.
#define QUILLMOOR_TEST_MAIN(TestObject)                                                            \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                               \
        TestEnvironment environment;                                                               \
        environment.use_screens();                                                                 \
        QApplication app(argc, argv);                                                              \
        QApplication::setApplicationName(QStringLiteral("Quillmoor"));                             \
        QApplication::setOrganizationName(QStringLiteral("Varnock Software"));                     \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
