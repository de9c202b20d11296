#include <malloc.h>

#include <QApplication>
#include <QSplashScreen>

#include "app/constants.h"
#include "app/quillmoor.h"
#include "ui/splash.h"

int main(int argc, char *argv[])
{
    // A 128 KiB chunk sits at glibc's mmap threshold, so each one was mapped by the listener and
    // unmapped by the GUI thread, which then faulted fresh pages in for the next. Chunks stay in
    // the heap instead, and the heap keeps a few MiB of freed chunks to hand out again.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);

    std::unique_ptr<QSplashScreen> splash = create_splash();
    if (splash) {
        splash->show();
        run_splash_messages(*splash, app);
    }

    Quillmoor window;
    window.show();
    if (splash)
        splash->finish(&window);

    return app.exec();
}
