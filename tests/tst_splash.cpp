/*
 * Checks the splash screen by counting near-white pixels in bands of its pixmap, and its message
 * sequence by signal and by elapsed time. Before each test init() makes a fresh temporary folder
 * the current directory, and cleanup() restores the old one. A test may put a splash.png there
 * before create_splash() runs, which selects between the drawn picture, the scaled image and the
 * plain fill.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QSplashScreen>
#include <QtTest>

#include "app/resources.h"
#include "support/test_environment.h"
#include "ui/splash.h"

namespace {

// The background expected when there is no usable image.
const QColor FILL(20, 20, 20);

// Pixels bright enough to be the white text, or its antialiased core.
int white_pixels(const QImage &image, int top, int bottom, int left = 0, int right = -1)
{
    // A negative right edge stands for the last column. Both ends of each range count.
    if (right < 0)
        right = image.width() - 1;
    int count = 0;
    // Rows are clamped to the image, columns are not, so callers keep left and right inside the
    // width.
    for (int y = qMax(top, 0); y <= qMin(bottom, image.height() - 1); ++y)
        for (int x = left; x <= right; ++x) {
            // All three channels must exceed 200. The fill (20) and the test images' colours (at
            // most 160) stay well below, so text alone is counted.
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.green() > 200 && c.blue() > 200;
        }
    return count;
}

// The right half starts at width / 2: for 800 columns, 0 to 399 are left and 400 to 799 right.
QImage two_colour_image(QSize size, QColor left, QColor right)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(left);
    for (int y = 0; y < size.height(); ++y)
        for (int x = size.width() / 2; x < size.width(); ++x)
            image.setPixelColor(x, y, right);
    return image;
}

} // namespace

// Each test gives the program a resource folder of its own: the current directory, with no
// installed share/quillmoor beside the (pretended) executable.
class tst_Splash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void drawn_without_an_image();
    void image_of_the_right_size_is_used_unscaled();
    void image_is_scaled_to_fit_data();
    void image_is_scaled_to_fit();
    void undecodable_image_gives_the_plain_fill();
    void messages_follow_in_order();
    void messages_take_their_full_pauses();

private:
    // Returns a null image if no splash is made or it would not stay on top of other windows; the
    // callers' size check then fails.
    QImage splash_image();
    QString splash_file() const { return _resources->filePath(QStringLiteral("splash.png")); }

    std::unique_ptr<QTemporaryDir> _resources;
    QString _previous_directory;
};

// Runs before each test function and each data row, so no splash.png carries over from one to the
// next.
void tst_Splash::init()
{
    _resources = std::make_unique<QTemporaryDir>();
    QVERIFY(_resources->isValid());
    _previous_directory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(_resources->path()));
    // This folder is not created, so nothing installed can be found next to it.
    set_program_folder(_resources->filePath(QStringLiteral("bin")));
}

void tst_Splash::cleanup()
{
    set_program_folder({});
    // Leaves the temporary folder before it is deleted; some systems refuse to remove a current
    // directory.
    QDir::setCurrent(_previous_directory);
    _resources.reset();
}

QImage tst_Splash::splash_image()
{
    std::unique_ptr<QSplashScreen> splash = create_splash();
    if (!splash)
        return {};
    if (!splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        return {};
    return splash->pixmap().toImage();
}

void tst_Splash::drawn_without_an_image()
{
    const QImage image = splash_image();
    QCOMPARE(image.size(), QSize(800, 600));
    QCOMPARE(image.pixelColor(0, 0), FILL);
    QCOMPARE(image.pixelColor(799, 599), FILL);
    QCOMPARE(image.pixelColor(5, 300), FILL);

    // The title lies in rows 40 to 100, with nothing white above it.
    QVERIFY(white_pixels(image, 40, 100) > 100);
    QCOMPARE(white_pixels(image, 0, 39), 0);
    // The seven picture lines, left end at x 250, baselines 250 to 400.
    QVERIFY(white_pixels(image, 230, 405, 250, 560) > 100);
    QCOMPARE(white_pixels(image, 230, 405, 0, 245), 0);
    // The gaps between title, picture and footer must be empty. Without an image the footer starts
    // at row 550, lower than in the image cases below.
    QCOMPARE(white_pixels(image, 101, 225), 0);
    QCOMPARE(white_pixels(image, 410, 549), 0);
    QVERIFY(white_pixels(image, 550, 599) > 20);
}

void tst_Splash::image_of_the_right_size_is_used_unscaled()
{
    const QColor left(0, 90, 160), right(150, 30, 60);
    // PNG is lossless, so exact colours can be compared after loading.
    QVERIFY(two_colour_image(QSize(800, 600), left, right).save(splash_file(), "PNG"));

    const QImage image = splash_image();
    QCOMPARE(image.size(), QSize(800, 600));
    // Unscaled, the edge between the halves stays sharp.
    QCOMPARE(image.pixelColor(399, 300), left);
    QCOMPARE(image.pixelColor(400, 300), right);
    QCOMPARE(image.pixelColor(10, 580), left);

    QVERIFY(white_pixels(image, 40, 100) > 100);
    // The footer takes rows height - 100 to height - 50, here 500 to 550.
    QVERIFY(white_pixels(image, 500, 550) > 20);
    QCOMPARE(white_pixels(image, 101, 499), 0);
    QCOMPARE(white_pixels(image, 551, 599), 0);
}

void tst_Splash::image_is_scaled_to_fit_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("scaled");
    // The image is fitted into 800 x 600 with its proportions kept, and the splash takes the
    // resulting size. 1600 x 900 is halved by its width, 600 x 1200 by its height, and 400 x 300
    // is doubled.
    QTest::newRow("wide 1600 x 900") << QSize(1600, 900) << QSize(800, 450);
    QTest::newRow("small 400 x 300") << QSize(400, 300) << QSize(800, 600);
    QTest::newRow("tall 600 x 1200") << QSize(600, 1200) << QSize(300, 600);
}

void tst_Splash::image_is_scaled_to_fit()
{
    QFETCH(QSize, source);
    QFETCH(QSize, scaled);
    const QColor left(0, 90, 160), right(150, 30, 60);
    QVERIFY(two_colour_image(source, left, right).save(splash_file(), "PNG"));

    const QImage image = splash_image();
    QCOMPARE(image.size(), scaled);
    const int h = scaled.height();
    // Sampled close to the outer edges, away from the middle, where scaling may blend the two
    // colours.
    QCOMPARE(image.pixelColor(2, h / 2), left);
    QCOMPARE(image.pixelColor(scaled.width() - 3, h / 2), right);

    // Title band fixed at 40 to 100, footer band from the scaled height.
    QVERIFY(white_pixels(image, 40, 100) > 50);
    // For a height of 450 the footer is in rows 350 to 400, and rows 101 to 349 and 401 to 449
    // must hold no white.
    QVERIFY(white_pixels(image, h - 100, h - 50) > 10);
    QCOMPARE(white_pixels(image, 101, h - 101), 0);
    QCOMPARE(white_pixels(image, h - 49, h - 1), 0);
}

void tst_Splash::undecodable_image_gives_the_plain_fill()
{
    QFile file(splash_file());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is no picture\n");
    // Closing writes out the buffered text, so the splash code finds the content on disk.
    file.close();

    const QImage image = splash_image();
    QCOMPARE(image.size(), QSize(800, 600));
    QCOMPARE(image.pixelColor(0, 0), FILL);
    QCOMPARE(image.pixelColor(799, 599), FILL);
    // The bands are those of an image 600 high, not those of the drawn picture: a file that exists
    // but cannot be decoded does not count as missing.
    QVERIFY(white_pixels(image, 40, 100) > 100);
    QVERIFY(white_pixels(image, 500, 550) > 20);
    // No picture lines: nothing between the two bands, nothing below the footer.
    QCOMPARE(white_pixels(image, 101, 499), 0);
    QCOMPARE(white_pixels(image, 551, 599), 0);
}

void tst_Splash::messages_follow_in_order()
{
    const std::unique_ptr<QSplashScreen> splash = create_splash();
    QVERIFY(splash);
    splash->show();
    // Attached before the sequence runs, since the spy records only what is emitted from then on.
    QSignalSpy spy(splash.get(), &QSplashScreen::messageChanged);
    // A pause of 1 ms replaces the default, so order and text are checked without the real delay.
    run_splash_messages(*splash, *qApp, std::chrono::milliseconds(1));

    const QStringList expected = {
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
    QStringList shown;
    for (const QList<QVariant> &arguments : spy)
        shown << arguments.at(0).toString();
    QStringList with_line_feeds;
    // Each message is shown behind seven line feeds, which move it down the splash.
    for (const QString &message : expected)
        with_line_feeds << QStringLiteral("\n\n\n\n\n\n\n") + message;
    // Comparing whole lists also catches a missing, repeated or extra message.
    QCOMPARE(shown, with_line_feeds);
    // The last message must still be on display when the sequence returns.
    QCOMPARE(splash->message(), with_line_feeds.last());
}

void tst_Splash::messages_take_their_full_pauses()
{
    const std::unique_ptr<QSplashScreen> splash = create_splash();
    QVERIFY(splash);
    splash->show();
    QElapsedTimer timer;
    timer.start();
    // No pause is given here, so the program's default applies.
    run_splash_messages(*splash, *qApp);
    // Only a lower bound, because a busy machine can make the sequence longer but must never make
    // it shorter. The measured time is printed on failure.
    QVERIFY2(timer.elapsed() >= 5900, qPrintable(QString::number(timer.elapsed())));
}

QUILLMOOR_TEST_MAIN(tst_Splash)
#include "tst_splash.moc"
