#pragma once

#include <memory>

class QApplication;
class QSplashScreen;

// The start-up splash, not yet shown; empty when it could not be built.
std::unique_ptr<QSplashScreen> create_splash();
// The ten start-up messages, each shown, painted and held for 0.6 s.
void run_splash_messages(QSplashScreen &splash, QApplication &app);
