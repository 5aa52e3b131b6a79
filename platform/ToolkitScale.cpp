#include "platform/ToolkitScale.h"

#include <cmath>

namespace quorvel::platform {

namespace {

// Outside these a pairing is a coincidence of two unrelated windows.
constexpr double smallestScale = 0.5;
constexpr double largestScale = 4.0;

// Toolkits round their units to whole numbers: a frame of 825 device pixels at scale 2 is 412
// units wide. Scales are quarters in practice; a ratio this close to one is that quarter.
double snapped(double scale) {
    const double quarter = std::round(scale * 4.0) / 4.0;
    return std::abs(scale - quarter) <= 0.02 * quarter ? quarter : scale;
}

std::optional<double> pairing(const QRectF& accessible, const QRectF& device) {
    if (accessible.width() < 1 || accessible.height() < 1) return std::nullopt;
    const double scale = snapped(device.width() / accessible.width());
    if (scale < smallestScale || scale > largestScale) return std::nullopt;
    // A few units of rounding and border either way.
    const double slack = 2 * scale + 2;
    const bool pairs = std::abs(device.height() - accessible.height() * scale) <= slack &&
                       std::abs(device.x() - accessible.x() * scale) <= slack &&
                       std::abs(device.y() - accessible.y() * scale) <= slack;
    return pairs ? std::optional(scale) : std::nullopt;
}

}  // namespace

std::optional<double> toolkitScale(const std::vector<QRectF>& accessibleWindows, const std::vector<QRectF>& deviceFrames) {
    for (const auto& accessible : accessibleWindows) {
        for (const auto& device : deviceFrames) {
            if (const auto scale = pairing(accessible, device)) return scale;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::platform
