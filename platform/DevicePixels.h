#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>

#include <utility>
#include <vector>

namespace quorvel::platform {

// X11 speaks in the screens' device pixels; Qt places windows in device-independent pixels, each
// screen keeping its top-left corner and dividing the rest by its device-pixel ratio. Everything
// the platform layer reads off other programs' windows is handed on in Qt's units.
class DevicePixels {
public:
    struct Screen {
        QRect geometry;  // in Qt's units, as QScreen::geometry()
        qreal ratio;     // QScreen::devicePixelRatio()
    };

    // The application's screens; without a QGuiApplication, or off its thread, device pixels are
    // taken for Qt's.
    static DevicePixels ofScreens();

    explicit DevicePixels(std::vector<Screen> screens) : screens_(std::move(screens)) {}

    // A point outside every screen goes by the nearest one.
    QPointF toLogical(QPointF device) const;
    // Sized by the ratio of the screen that holds its top-left corner.
    QRectF toLogical(const QRectF& device) const;

private:
    const Screen* screenAt(QPointF device) const;

    std::vector<Screen> screens_;
};

}  // namespace quorvel::platform
