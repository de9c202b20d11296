/*
 * Starts the application, shows a splash if there is one, builds the main window and then runs the
 * event loop until the program ends.
 */
#include <QApplication>
#include <QIcon>
#include <QSplashScreen>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "ui/splash.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    QApplication::setDesktopFileName(DESKTOP_ENTRY_ID);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quillmoor-256.png")));

    std::unique_ptr<QSplashScreen> splash = create_splash();
    if (splash) {
        splash->show();
        run_splash_messages(*splash, app);
    }

    // Declared after app, so that the window is destroyed before the QApplication that its widgets
    // need.
    Quillmoor window;
    window.show();
    if (splash)
        splash->finish(&window);

    return app.exec();
}
