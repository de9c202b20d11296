#include "ui/splash.h"

#include <QApplication>
#include <QSplashScreen>

std::unique_ptr<QSplashScreen> create_splash()
{
    return nullptr; // not built yet
}

void run_splash_messages(QSplashScreen &, QApplication &)
{
}
