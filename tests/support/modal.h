#pragma once

#include <memory>

#include <QApplication>
#include <QPointer>
#include <QTimer>

// Runs `action` on the next modal dialog of type Dialog, from the event loop that the dialog's
// own exec() runs, and again at each tick for as long as that dialog stays open (a file dialog
// that is still listing its folder can refuse the first try). It never touches another dialog.
template <class Dialog, class Action>
void on_next_modal(Action action)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    auto target = std::make_shared<QPointer<Dialog>>();
    auto acted = std::make_shared<bool>(false);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action, target, acted, ticks] {
        if (!*acted) {
            if (auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget())) {
                *target = dialog;
                *acted = true;
            }
        }
        if (*acted && *target && (*target)->isVisible()) {
            action(target->data());
        } else if (*acted || ++*ticks > 250) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}
