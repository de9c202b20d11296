#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QSize>

// Where the window goes on the screens there are. A wanted geometry that an available area
// holds is kept as it is; one that does not fit is made to fit the screen it lies most on, and
// the minimum size shrinks with it where that screen is smaller.
struct ScreenFit {
    QRect geometry;
    QSize minimum;
};

// Less than this much of a window on any screen is a window off every screen.
inline constexpr QSize LEAST_ON_SCREEN{100, 40};

// `available` are the screens' available areas, in the window's coordinates.
ScreenFit fit_to_screens(const QRect &wanted, const QSize &minimum, const QList<QRect> &available);

// Whether `geometry` shows at least LEAST_ON_SCREEN of itself on one of the areas.
bool on_some_screen(const QRect &geometry, const QList<QRect> &available);

// The normal geometry that QWidget::saveGeometry() wrote, when the bytes are of a layout known.
std::optional<QRect> saved_normal_geometry(const QByteArray &saved);
