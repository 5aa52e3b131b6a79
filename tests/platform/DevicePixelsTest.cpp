#include "platform/DevicePixels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

using Screen = DevicePixels::Screen;

// Qt keeps each screen's top-left corner and divides the rest by its ratio, so that two screens
// side by side at different ratios leave a gap between them in Qt's units.
TEST(DevicePixelsTest, MapsDevicePixelsOntoTheScreenThatHoldsThem) {
    const std::vector<Screen> one1{{QRect(0, 0, 1280, 800), 1.0}};
    const std::vector<Screen> one2{{QRect(0, 0, 640, 400), 2.0}};
    const std::vector<Screen> one15{{QRect(0, 0, 853, 533), 1.5}};
    const std::vector<Screen> one125{{QRect(0, 0, 1024, 640), 1.25}};
    // 1280 device pixels at ratio 1 on the left, 2560 at ratio 2 on the right.
    const std::vector<Screen> sideBySide{{QRect(0, 0, 1280, 800), 1.0}, {QRect(1280, 0, 1280, 800), 2.0}};
    const std::vector<Screen> rightIsSmaller{{QRect(0, 0, 1280, 800), 2.0}, {QRect(2560, 0, 1280, 800), 1.0}};
    const struct {
        std::string name;
        std::vector<Screen> screens;
        QRectF device;
        QRectF logical;
    } cases[] = {
        {"ratio 1", one1, QRectF(300, 200, 100, 40), QRectF(300, 200, 100, 40)},
        {"ratio 2", one2, QRectF(300, 200, 100, 40), QRectF(150, 100, 50, 20)},
        {"ratio 1.5", one15, QRectF(300, 210, 90, 45), QRectF(200, 140, 60, 30)},
        {"ratio 1.25", one125, QRectF(500, 250, 100, 50), QRectF(400, 200, 80, 40)},
        {"left of two", sideBySide, QRectF(1000, 100, 200, 100), QRectF(1000, 100, 200, 100)},
        {"right of two, from its corner", sideBySide, QRectF(1280 + 600, 300, 200, 100), QRectF(1280 + 300, 150, 100, 50)},
        {"first device pixel of the right", sideBySide, QRectF(1280, 0, 2, 2), QRectF(1280, 0, 1, 1)},
        {"left at ratio 2", rightIsSmaller, QRectF(2000, 400, 200, 100), QRectF(1000, 200, 100, 50)},
        {"right at ratio 1", rightIsSmaller, QRectF(2600, 400, 200, 100), QRectF(2600, 400, 200, 100)},
        {"beyond every screen goes by the nearest", one2, QRectF(1400, 100, 20, 20), QRectF(700, 50, 10, 10)},
        {"no screens", {}, QRectF(300, 200, 100, 40), QRectF(300, 200, 100, 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DevicePixels pixels(c.screens);
        EXPECT_EQ(pixels.toLogical(c.device), c.logical);
        EXPECT_EQ(pixels.toLogical(c.device.topLeft()), c.logical.topLeft());
    }
}

}  // namespace
}  // namespace quorvel::platform
