#pragma once

#include <QRectF>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::platform {

struct ListedWindow {
    std::int32_t pid = 0;  // 0 when the window does not say
    QRectF bounds;         // screen coordinates, origin top left, y down
    int layer = 0;         // 0 for normal application windows
};

// The windows on screen, front to back.
class WindowList {
public:
    virtual ~WindowList() = default;
    // Nothing when the list cannot be obtained.
    virtual std::optional<std::vector<ListedWindow>> onScreenWindows() = 0;

    // The desktop's list, or nothing when there is no X11 display.
    static std::unique_ptr<WindowList> create();
};

}  // namespace quorvel::platform
