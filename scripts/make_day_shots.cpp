// Pictures of the window for docs/: the transfer table with 300 rows, the finished ones
// hidden, or the window as it first opens on the screen it is given. Run under a virtual X
// display with a throw-away home by scripts/day_shots.sh.
//
//   make_day_shots rows|first-start|view-menu OUTPUT.png

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTimer>

#include "app/constants.h"
#include "app/quillmoor.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORG_NAME);
    const QStringList args = QApplication::arguments();
    if (args.size() != 3)
        qFatal("usage: make_day_shots rows|first-start|view-menu OUTPUT.png");
    const bool rows = args[1] == QStringLiteral("rows");
    const QString output = args[2];

    Quillmoor window;
    if (rows) {
        window.findChild<QTabWidget *>(QStringLiteral("tabs"))->setCurrentIndex(1);
        constexpr TransferId ROWS = 300;
        constexpr TransferId IN_FLIGHT = 6;
        for (TransferId id = 1; id <= ROWS; ++id) {
            const QString name = QStringLiteral("photo-%1.jpg").arg(id, 3, 10, QLatin1Char('0'));
            window.add_transfer_to_table(id, QStringLiteral("📥 Receive"), name, 2'400'000 + id);
            if (id <= ROWS - IN_FLIGHT)
                window.complete_transfer(id, true);
            else
                window.update_transfer_progress(id, 100'000 * (id - ROWS + IN_FLIGHT), 2'400'000);
        }
        window.set_hide_finished_rows(true);
    }
    window.show();
    QMenu *view = window.menuBar()->actions()[1]->menu();
    if (args[1] == QStringLiteral("view-menu"))
        QTimer::singleShot(500, &window, [&] { view->popup(window.mapToGlobal(QPoint(40, 20))); });
    QTimer::singleShot(1500, &window, [&] {
        (view->isVisible() ? view->grab() : window.grab()).save(output);
        QApplication::quit();
    });
    return app.exec();
}
