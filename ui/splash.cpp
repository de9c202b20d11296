/*
 * Builds the start-up splash and plays its messages. create_splash takes the image file if there
 * is one and otherwise draws a face from text; both ways end with the title and footer painted on.
 * A std::exception on the way is logged and gives an empty pointer, so the caller must test the
 * result before passing it to run_splash_messages, which takes a reference.
 */
#include "ui/splash.h"

#include <array>
#include <exception>
#include <stdexcept>

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <QThread>

#include "app/constants.h"
#include "app/resources.h"
#include "net/diagnostics.h"

namespace {

constexpr int SPLASH_WIDTH = 800;
constexpr int SPLASH_HEIGHT = 600;
const QColor SPLASH_FILL(20, 20, 20);
const QColor SPLASH_TEXT(255, 255, 255);

// Drawn row by row in a fixed-pitch font, so the spaces place the strokes. A doubled backslash is
// one column on screen, which makes those rows look shifted here.
const std::array<QString, 7> PICTURE_LINES = {
    QStringLiteral("        ___________      "), QStringLiteral("       /           \\    "),
    QStringLiteral("      |  O       O  |   "),  QStringLiteral("      |      ^      |   "),
    QStringLiteral("      |   \\_____/   |   "), QStringLiteral("       \\_         _/    "),
    QStringLiteral("         |_______|      "),
};

// Fixed texts shown in this order; no real start-up step is tied to them.
const std::array<QString, 10> STARTUP_MESSAGES = {
    QStringLiteral("Initializing Quillmoor v3.5..."),
    QStringLiteral("Loading VPN-optimized TCP networking stack..."),
    QStringLiteral("Configuring direct peer-to-peer connections..."),
    QStringLiteral("Preparing file transfer protocol (terabyte-scale)..."),
    QStringLiteral("Optimizing thread management and cleanup..."),
    QStringLiteral("Initializing server listener on port 8000..."),
    QStringLiteral("Preparing text chat interface..."),
    QStringLiteral("Configuring progress tracking and monitoring..."),
    QStringLiteral("Loading UI components and themes..."),
    QStringLiteral("System ready! Awaiting peer connection..."),
};

QFont splash_font(int points, QFont::Weight weight)
{
    return QFont(QStringLiteral("Courier"), points, weight);
}

QPixmap filled_pixmap()
{
    // A new QPixmap has undefined pixels until it is filled.
    QPixmap pixmap(SPLASH_WIDTH, SPLASH_HEIGHT);
    pixmap.fill(SPLASH_FILL);
    return pixmap;
}

// Bands are set edge by edge on the picture's own rectangle, so that they keep its full width.
QRect band(const QPixmap &pixmap, int top, int bottom)
{
    // setTop and setBottom each move one edge and leave the other, and QRect counts the bottom row
    // in: a band from 40 to 100 is 61 pixels high.
    QRect rect = pixmap.rect();
    rect.setTop(top);
    rect.setBottom(bottom);
    return rect;
}

// Leaves the painter active on success; the caller ends it before handing the pixmap on.
void begin_painting(QPainter &painter, QPixmap &pixmap)
{
    // Short of memory the picture may be null, and a painter on it would fail silently.
    if (pixmap.isNull() || !painter.begin(&pixmap))
        throw std::runtime_error(QStringLiteral("cannot paint on a %1 × %2 picture")
                                     .arg(pixmap.width())
                                     .arg(pixmap.height())
                                     .toStdString());
}

void draw_title(QPainter &painter, const QPixmap &pixmap)
{
    painter.setPen(SPLASH_TEXT);
    painter.setFont(splash_font(38, QFont::Bold));
    painter.drawText(band(pixmap, 40, 100), Qt::AlignCenter | Qt::AlignVCenter, APP_NAME);
}

// The caller chooses the place, as the two pictures differ: at a height of 600 the image has its
// footer at 500 to 550, the drawn face at 550 to 600.
void draw_footer(QPainter &painter, const QRect &rect)
{
    painter.setPen(SPLASH_TEXT);
    painter.setFont(splash_font(14, QFont::Bold));
    painter.drawText(rect, Qt::AlignCenter | Qt::AlignVCenter, ORG_NAME);
}

QPixmap image_picture(const QString &path)
{
    QPixmap pixmap(path);
    // A file that exists but cannot be loaded gives a null pixmap; the plain fill stands in, so
    // the title and footer still show.
    if (pixmap.isNull())
        pixmap = filled_pixmap();
    // The aspect ratio is kept, so the result may be smaller than the full size: 1600 × 900
    // becomes 800 × 450. The footer is therefore measured from the actual height, here 350 to 400.
    if (pixmap.width() != SPLASH_WIDTH || pixmap.height() != SPLASH_HEIGHT)
        pixmap = pixmap.scaled(SPLASH_WIDTH, SPLASH_HEIGHT, Qt::KeepAspectRatio,
                               Qt::SmoothTransformation);

    QPainter painter;
    begin_painting(painter, pixmap);
    draw_title(painter, pixmap);
    draw_footer(painter, band(pixmap, pixmap.height() - 100, pixmap.height() - 50));
    painter.end();
    return pixmap;
}

QPixmap drawn_picture()
{
    QPixmap pixmap = filled_pixmap();

    QPainter painter;
    begin_painting(painter, pixmap);
    draw_title(painter, pixmap);
    // draw_title leaves its large bold font set, so the font is set anew; its white pen is kept
    // for the face.
    painter.setFont(splash_font(14, QFont::Normal));
    // The points are text baselines, 25 pixels apart: 250 for the first row, 400 for the seventh.
    for (int i = 0; i < int(PICTURE_LINES.size()); ++i)
        painter.drawText(QPoint(250, 250 + 25 * i), PICTURE_LINES[i]);
    draw_footer(painter, band(pixmap, pixmap.height() - 50, pixmap.height()));
    painter.end();
    return pixmap;
}

} // namespace

std::unique_ptr<QSplashScreen> create_splash()
{
    try {
        const QString path = resource_path(QStringLiteral("splash.png"));
        const QPixmap pixmap = QFileInfo::exists(path) ? image_picture(path) : drawn_picture();
        return std::make_unique<QSplashScreen>(pixmap, Qt::WindowStaysOnTopHint);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Splash error: ") + QString::fromStdString(e.what()));
    }
    return nullptr;
}

void run_splash_messages(QSplashScreen &splash, QApplication &app, std::chrono::milliseconds pause)
{
    for (const QString &message : STARTUP_MESSAGES) {
        splash.showMessage(QString(7, u'\n') + message, Qt::AlignBottom | Qt::AlignCenter,
                           SPLASH_TEXT);
        // The GUI thread handles no events during the sleep, so those pending for the splash are
        // dealt with before each hold. At the default 600 ms the ten messages take about 6 s.
        app.processEvents();
        // The pause blocks on purpose: nothing else is meant to run before the window exists.
        QThread::msleep(static_cast<unsigned long>(pause.count()));
    }
}
