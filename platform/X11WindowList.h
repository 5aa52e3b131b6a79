#pragma once

#include "platform/WindowList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace quorvel::platform {

// The window manager's stacking of its clients (_NET_CLIENT_LIST_STACKING) while it runs; without
// one, the order of the root window's children, each named after the process of the first window
// inside it that names one when it names none itself. Windows that vanish during a query are left out.
// Requests go out in rounds over XCB, so a query costs a few round trips whatever the number of
// windows, and errors come back with their request instead of through a process-wide handler.
class X11WindowList final : public WindowList {
public:
    // Layers of windows that are not normal application windows, ordered like macOS's levels.
    static constexpr int desktopLayer = -1;
    static constexpr int dockLayer = 20;
    static constexpr int popupLayer = 101;  // menus, tooltips, notifications, override-redirect windows

    // Nothing when no X server answers at `displayName` ($DISPLAY when null).
    static std::unique_ptr<X11WindowList> open(const char* displayName = nullptr);

    ~X11WindowList() override;
    X11WindowList(const X11WindowList&) = delete;
    X11WindowList& operator=(const X11WindowList&) = delete;

    // Bounds in Qt's device-independent pixels.
    std::optional<std::vector<ListedWindow>> onScreenWindows() override;
    // The same with bounds in the X server's device pixels.
    std::optional<std::vector<ListedWindow>> onScreenWindowsInDevicePixels();

private:
    using Window = std::uint32_t;
    struct Candidate;
    struct Stacking {
        std::vector<Window> bottomToTop;
        bool managed;  // by a live window manager: the windows are its clients, inside frames
    };

    X11WindowList(xcb_connection_t* connection, Window root);

    std::optional<Stacking> stacking() const;
    std::vector<Candidate> candidates(const std::vector<Window>& windows, bool managed) const;
    void findFrames(std::vector<Candidate>& candidates) const;
    void findClients(std::vector<Candidate>& candidates) const;
    void readBounds(std::vector<Candidate>& candidates) const;
    int layerOf(const std::vector<std::uint32_t>& types) const;

    xcb_connection_t* connection_;
    Window root_;
    std::vector<std::uint32_t> atoms_;
};

}  // namespace quorvel::platform
