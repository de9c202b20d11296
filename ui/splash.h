#pragma once

#include <chrono>
#include <memory>

class QApplication;
class QSplashScreen;

inline constexpr std::chrono::milliseconds SPLASH_MESSAGE_PAUSE{600};

// The start-up splash, not yet shown; empty when it could not be built.
std::unique_ptr<QSplashScreen> create_splash();
// The ten start-up messages, each shown, painted and then held with the GUI thread blocked.
void run_splash_messages(QSplashScreen &splash, QApplication &app,
                         std::chrono::milliseconds pause = SPLASH_MESSAGE_PAUSE);
