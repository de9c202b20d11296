// Draws the program's shipped pictures: the 800 × 600 splash image and the desktop icon in
// the sizes a desktop looks for. Run as: make_splash <resources folder>
//
// The splash keeps the title band (y 40 to 100), the footer band (y 500 to 550) and the
// bottom strip where start-up messages appear dark and plain, since white text is painted
// over them at start-up.

#include <cmath>
#include <cstdio>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

const QColor BACKGROUND(0x1e, 0x1e, 0x1e);
const QColor DEEP(20, 20, 20);
const QColor PANEL(0x2d, 0x2d, 0x2d);
const QColor EDGE(0x55, 0x55, 0x55);
const QColor ACCENT(0x0d, 0x73, 0x77);
const QColor ACCENT_LIGHT(0x14, 0xa0, 0x85);

// A quill with its nib at the origin and its feather along the negative y axis.
void draw_quill(QPainter &painter, qreal length, const QColor &vane, const QColor &shaft,
                const QColor &barbs)
{
    const qreal w = length * 0.2;
    QPainterPath feather;
    feather.moveTo(0, -length * 0.18);
    feather.cubicTo(w * 1.1, -length * 0.38, w * 1.0, -length * 0.78, w * 0.1, -length);
    feather.cubicTo(-w * 0.55, -length * 0.8, -w * 0.7, -length * 0.42, 0, -length * 0.18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(vane);
    painter.drawPath(feather);

    // Barbs from the shaft out to the vane's edge make it read as a feather.
    painter.save();
    painter.setClipPath(feather, Qt::IntersectClip);
    painter.setPen(QPen(barbs, length * 0.008, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 6; ++i) {
        const qreal y = -length * (0.3 + i * 0.11);
        painter.drawLine(QPointF(w * 0.03, y), QPointF(w * 1.2, y - length * 0.1));
        painter.drawLine(QPointF(w * 0.02, y), QPointF(-w * 0.8, y - length * 0.09));
    }
    painter.restore();

    painter.setPen(QPen(shaft, length * 0.018, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -length * 0.05), QPointF(w * 0.05, -length * 0.95));

    QPainterPath nib;
    nib.moveTo(0, 0);
    nib.lineTo(length * 0.025, -length * 0.09);
    nib.lineTo(-length * 0.025, -length * 0.09);
    nib.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(shaft);
    painter.drawPath(nib);
}

// One peer: a small monitor on a stand.
void draw_peer(QPainter &painter, QPointF centre)
{
    const QRectF screen(centre.x() - 70, centre.y() - 50, 140, 95);
    painter.setPen(QPen(ACCENT, 3));
    painter.setBrush(PANEL);
    painter.drawRoundedRect(screen, 10, 10);

    QLinearGradient glass(screen.topLeft(), screen.bottomRight());
    glass.setColorAt(0, QColor(0x0d, 0x73, 0x77, 90));
    glass.setColorAt(1, QColor(0x0d, 0x73, 0x77, 20));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glass);
    painter.drawRoundedRect(screen.adjusted(12, 12, -12, -12), 4, 4);

    // Lines of "text" on the screen.
    painter.setBrush(QColor(0x14, 0xa0, 0x85, 150));
    for (int i = 0; i < 3; ++i)
        painter.drawRoundedRect(
            QRectF(screen.left() + 24, screen.top() + 26 + i * 16, i == 2 ? 50 : 88, 6), 3, 3);

    painter.setBrush(EDGE);
    painter.drawRect(QRectF(centre.x() - 8, screen.bottom() + 2, 16, 18));
    painter.drawRoundedRect(QRectF(centre.x() - 40, screen.bottom() + 20, 80, 8), 4, 4);
}

QPointF quad_point(QPointF a, QPointF control, QPointF b, qreal t)
{
    const qreal u = 1 - t;
    return u * u * a + 2 * u * t * control + t * t * b;
}

// Packets travelling along an arc from one peer to the other, growing brighter on the way.
void draw_packet_arc(QPainter &painter, QPointF from, QPointF control, QPointF to, int count,
                     qreal size, int alpha_from, int alpha_to)
{
    QPainterPath trail;
    trail.moveTo(from);
    trail.quadTo(control, to);
    painter.setPen(QPen(QColor(0x0d, 0x73, 0x77, 110), 2, Qt::DashLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(trail);

    painter.setPen(Qt::NoPen);
    for (int i = 1; i < count; ++i) {
        const qreal t = qreal(i) / count;
        const QPointF p = quad_point(from, control, to, t);
        QColor colour = i % 2 ? ACCENT_LIGHT : ACCENT;
        colour.setAlpha(alpha_from + int((alpha_to - alpha_from) * t));
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(p.x() - size / 2, p.y() - size / 2, size, size), 2, 2);
    }
}

QImage make_splash()
{
    QImage image(800, 600, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(0, 0, 0, 600);
    background.setColorAt(0.0, DEEP);
    background.setColorAt(0.25, BACKGROUND);
    background.setColorAt(0.75, BACKGROUND);
    background.setColorAt(1.0, DEEP);
    painter.fillRect(image.rect(), background);

    // A faint dot grid and a soft glow behind the picture, kept out of the text bands.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2d, 0x2d, 0x2d));
    for (int y = 130; y <= 470; y += 20)
        for (int x = 20; x <= 780; x += 20)
            painter.drawEllipse(QPointF(x, y), 1.2, 1.2);

    QRadialGradient glow(QPointF(400, 300), 260);
    glow.setColorAt(0, QColor(0x0d, 0x73, 0x77, 70));
    glow.setColorAt(1, QColor(0x0d, 0x73, 0x77, 0));
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(400, 300), 260, 180);

    // Thin accent rules under the title and above the footer.
    QLinearGradient rule(150, 0, 650, 0);
    rule.setColorAt(0, QColor(0x0d, 0x73, 0x77, 0));
    rule.setColorAt(0.5, ACCENT_LIGHT);
    rule.setColorAt(1, QColor(0x0d, 0x73, 0x77, 0));
    painter.fillRect(QRectF(150, 112, 500, 2), rule);
    painter.fillRect(QRectF(150, 486, 500, 2), rule);

    const QPointF left(150, 330);
    const QPointF right(650, 330);
    draw_packet_arc(painter, QPointF(225, 300), QPointF(400, 150), QPointF(575, 300), 14, 12, 90,
                    255);
    draw_packet_arc(painter, QPointF(575, 360), QPointF(400, 470), QPointF(225, 360), 12, 9, 60,
                    200);
    draw_peer(painter, left);
    draw_peer(painter, right);

    painter.save();
    painter.translate(372, 392);
    painter.rotate(28);
    draw_quill(painter, 210, QColor(0xe8, 0xf4, 0xf2), ACCENT_LIGHT, QColor(0xb8, 0xd8, 0xd4));
    painter.restore();

    painter.end();
    return image;
}

QImage make_icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);

    QLinearGradient tile(0, 0, 256, 256);
    tile.setColorAt(0, ACCENT_LIGHT);
    tile.setColorAt(1, ACCENT);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 48, 48);

    painter.setBrush(BACKGROUND);
    painter.drawRoundedRect(QRectF(24, 24, 208, 208), 36, 36);

    // Two peers and the link between them.
    painter.setBrush(ACCENT_LIGHT);
    painter.drawEllipse(QPointF(64, 64), 18, 18);
    painter.drawEllipse(QPointF(192, 192), 18, 18);
    painter.setPen(QPen(ACCENT_LIGHT, 8, Qt::DotLine, Qt::RoundCap));
    painter.drawLine(QPointF(80, 80), QPointF(176, 176));

    painter.save();
    painter.translate(96, 212);
    painter.rotate(34);
    draw_quill(painter, 190, QColor(0xf0, 0xf8, 0xf6), ACCENT_LIGHT, QColor(0xb8, 0xd8, 0xd4));
    painter.restore();

    painter.end();
    return image;
}

bool save(const QImage &image, const QString &path)
{
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_splash <resources folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral(".")))
        return 1;

    bool ok = save(make_splash(), out.filePath(QStringLiteral("splash.png")));
    for (int size : {16, 32, 48, 64, 128, 256})
        ok =
            save(make_icon(size), out.filePath(QStringLiteral("quillmoor-%1.png").arg(size))) && ok;
    return ok ? 0 : 1;
}
