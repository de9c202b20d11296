#include "ui/screen_fit.h"

#include <algorithm>

#include <QDataStream>

namespace {

qint64 area(const QRect &rect)
{
    return rect.isValid() ? qint64(rect.width()) * rect.height() : 0;
}

} // namespace

bool on_some_screen(const QRect &geometry, const QList<QRect> &available)
{
    return std::any_of(available.begin(), available.end(), [&](const QRect &screen) {
        const QRect shown = screen.intersected(geometry);
        return shown.width() >= LEAST_ON_SCREEN.width()
               && shown.height() >= LEAST_ON_SCREEN.height();
    });
}

ScreenFit fit_to_screens(const QRect &wanted, const QSize &minimum, const QList<QRect> &available)
{
    if (available.isEmpty())
        return {wanted, minimum};
    // The screen that shows most of it; the first when none shows any.
    QRect screen = available.front();
    for (const QRect &candidate : available)
        if (area(candidate.intersected(wanted)) > area(screen.intersected(wanted)))
            screen = candidate;
    if (screen.contains(wanted))
        return {wanted, minimum};

    const QSize least = minimum.boundedTo(screen.size());
    const QSize size = wanted.size().boundedTo(screen.size()).expandedTo(least);
    const int x = std::clamp(wanted.x(), screen.left(), screen.right() + 1 - size.width());
    const int y = std::clamp(wanted.y(), screen.top(), screen.bottom() + 1 - size.height());
    return {QRect(QPoint(x, y), size), least};
}

std::optional<QRect> saved_normal_geometry(const QByteArray &saved)
{
    // QWidget's layout: a magic number, a major and a minor version, the frame geometry and
    // the normal geometry, then the screen and window states.
    constexpr quint32 MAGIC = 0x1D9D0CB;
    QDataStream stream(saved);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    QRect normal;
    stream >> magic >> major >> minor >> frame >> normal;
    if (stream.status() != QDataStream::Ok || magic != MAGIC || major < 1 || major > 3
        || !normal.isValid())
        return std::nullopt;
    return normal;
}
