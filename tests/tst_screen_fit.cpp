#include <QScreen>
#include <QSettings>
#include <QtTest>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "support/test_environment.h"

using namespace Qt::StringLiterals;

// Three screens side by side: a laptop's (the primary, where a first start goes), a desktop's,
// and one of 2400 x 1600 pixels at scale factor 2, which the platform gives as 1200 x 800.
constexpr const char *SCREENS =
    R"([{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768},
        {"name": "desktop", "x": 1366, "y": 0, "width": 1920, "height": 1080},
        {"name": "scaled", "x": 3286, "y": 0, "width": 1200, "height": 800, "dpr": 2}])";

class tst_ScreenFit : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestEnvironment::clear_settings(); }

    void screens_are_as_configured();
    void window_fits_data();
    void window_fits();
};

void tst_ScreenFit::screens_are_as_configured()
{
    QMap<QString, QScreen *> screens;
    for (QScreen *screen : QGuiApplication::screens())
        screens[screen->name()] = screen;
    QCOMPARE(screens.size(), 3);
    QCOMPARE(screens[u"laptop"_s]->availableGeometry(), QRect(0, 0, 1366, 768));
    QCOMPARE(screens[u"scaled"_s]->devicePixelRatio(), 2.0);
    QCOMPARE(screens[u"scaled"_s]->availableGeometry(), QRect(3286, 0, 1200, 800));
}

void tst_ScreenFit::window_fits_data()
{
    QTest::addColumn<QRect>("saved"); // null: a first start
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QSize>("minimum");

    QTest::newRow("first start on a 1366 x 768 screen")
        << QRect() << QRect(0, 0, 1366, 768) << QSize(1000, 700);
    QTest::newRow("saved where it fits, kept")
        << QRect(1466, 100, 1400, 900) << QRect(1466, 100, 1400, 900) << QSize(1000, 700);
    QTest::newRow("saved too low on the laptop, moved up")
        << QRect(200, 300, 1100, 720) << QRect(200, 48, 1100, 720) << QSize(1000, 700);
    QTest::newRow("scale factor 2")
        << QRect(3386, 100, 1400, 900) << QRect(3286, 0, 1200, 800) << QSize(1000, 700);
    QTest::newRow("off every screen, placed as at first start")
        << QRect(-5000, -5000, 1400, 900) << QRect(0, 0, 1366, 768) << QSize(1000, 700);
    QTest::newRow("a sliver on a screen is off it")
        << QRect(-1350, 100, 1400, 900) << QRect(0, 0, 1366, 768) << QSize(1000, 700);
}

void tst_ScreenFit::window_fits()
{
    QFETCH(QRect, saved);
    if (saved.isValid()) {
        // Saved as the window saves it, by a widget that was there.
        QWidget earlier;
        earlier.setGeometry(saved);
        QSettings(ORG_NAME, APP_NAME).setValue(GEOMETRY_KEY, earlier.saveGeometry());
    }
    Quillmoor window;
    QTEST(window.geometry(), "geometry");
    QTEST(window.minimumSize(), "minimum");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Shown, it keeps its size; the platform may move it by the width of its frame.
    QFETCH(QRect, geometry);
    QCOMPARE(window.size(), geometry.size());
}

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TestEnvironment environment;
    environment.use_screens(SCREENS);
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    tst_ScreenFit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screen_fit.moc"
