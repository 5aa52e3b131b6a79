#include "platform/DevicePixels.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <limits>

namespace quorvel::platform {

namespace {

QRectF deviceArea(const DevicePixels::Screen& screen) {
    return QRectF(screen.geometry.topLeft(), QSizeF(screen.geometry.size()) * screen.ratio);
}

bool holds(const QRectF& area, QPointF point) {
    return point.x() >= area.left() && point.x() < area.right() && point.y() >= area.top() && point.y() < area.bottom();
}

qreal distance(const QRectF& area, QPointF point) {
    const qreal dx = std::max({area.left() - point.x(), 0.0, point.x() - area.right()});
    const qreal dy = std::max({area.top() - point.y(), 0.0, point.y() - area.bottom()});
    return dx + dy;
}

}  // namespace

DevicePixels DevicePixels::ofScreens() {
    std::vector<Screen> screens;
    // Qt's screens are the GUI thread's to read.
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application != nullptr && application->thread() == QThread::currentThread()) {
        for (const auto* screen : QGuiApplication::screens()) screens.push_back({screen->geometry(), screen->devicePixelRatio()});
    }
    return DevicePixels(std::move(screens));
}

const DevicePixels::Screen* DevicePixels::screenAt(QPointF device) const {
    const Screen* nearest = nullptr;
    qreal best = std::numeric_limits<qreal>::max();
    for (const auto& screen : screens_) {
        if (holds(deviceArea(screen), device)) return &screen;
    }
    for (const auto& screen : screens_) {
        const qreal away = distance(deviceArea(screen), device);
        if (away < best) {
            best = away;
            nearest = &screen;
        }
    }
    return nearest;
}

QPointF DevicePixels::toLogical(QPointF device) const {
    const auto* screen = screenAt(device);
    if (screen == nullptr || screen->ratio <= 0) return device;
    const QPointF origin = screen->geometry.topLeft();
    return origin + (device - origin) / screen->ratio;
}

QRectF DevicePixels::toLogical(const QRectF& device) const {
    const auto* screen = screenAt(device.topLeft());
    if (screen == nullptr || screen->ratio <= 0) return device;
    return QRectF(toLogical(device.topLeft()), device.size() / screen->ratio);
}

}  // namespace quorvel::platform
