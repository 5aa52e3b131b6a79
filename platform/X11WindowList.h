#pragma once

#include "platform/WindowList.h"
#include "platform/X11Display.h"

#include <memory>
#include <optional>
#include <vector>

namespace quorvel::platform {

// The window manager's stacking of its clients (_NET_CLIENT_LIST_STACKING) while it runs; without
// one, the order of the root window's children. Windows that vanish during a query are left out.
class X11WindowList final : public WindowList {
public:
    // Layers of windows that are not normal application windows, ordered like macOS's levels.
    static constexpr int desktopLayer = -1;
    static constexpr int dockLayer = 20;
    static constexpr int popupLayer = 101;  // menus, tooltips, notifications, override-redirect windows

    // Nothing when no X server answers at `displayName` ($DISPLAY when null).
    static std::unique_ptr<X11WindowList> open(const char* displayName = nullptr);

    std::optional<std::vector<ListedWindow>> onScreenWindows() override;

private:
    explicit X11WindowList(std::unique_ptr<X11Display> display);

    bool windowManagerRuns() const;
    std::optional<std::vector<XWindowId>> managedWindows() const;
    std::optional<std::vector<XWindowId>> rootChildren() const;
    std::optional<ListedWindow> describe(XWindowId window, bool managed) const;
    std::optional<XWindowId> frameOf(XWindowId window) const;
    int layerOf(XWindowId window) const;

    std::unique_ptr<X11Display> display_;
    std::vector<XAtomId> atoms_;
};

}  // namespace quorvel::platform
