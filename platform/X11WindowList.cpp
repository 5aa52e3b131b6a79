#include "platform/X11WindowList.h"

// Xlib's macros (Bool, None, CursorShape, ...) break Qt headers that come after it.
#include "platform/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::platform {

namespace {

enum AtomIndex { supportingCheck, clientStacking, wmPid, windowType, desktopType, dockType, firstPopupType };

const std::vector<const char*> atomNames = {
    "_NET_SUPPORTING_WM_CHECK",          "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_PID",                       "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND",
};

// Window managers put a client one or two levels below its frame; a deeper chain is no frame.
constexpr int maxFrameDepth = 8;

}  // namespace

std::unique_ptr<WindowList> WindowList::create() { return X11WindowList::open(); }

std::unique_ptr<X11WindowList> X11WindowList::open(const char* displayName) {
    auto display = X11Display::open(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11WindowList>(new X11WindowList(std::move(display)));
}

X11WindowList::X11WindowList(std::unique_ptr<X11Display> display)
    : display_(std::move(display)), atoms_(display_->atoms(atomNames)) {}

std::optional<std::vector<ListedWindow>> X11WindowList::onScreenWindows() {
    X11ErrorTrap trap(display_->get());
    bool managed = windowManagerRuns();
    auto bottomToTop = managed ? managedWindows() : std::nullopt;
    if (!bottomToTop) {
        managed = false;
        bottomToTop = rootChildren();
    }
    if (!bottomToTop) return std::nullopt;
    std::vector<ListedWindow> windows;
    for (auto window = bottomToTop->rbegin(); window != bottomToTop->rend(); ++window) {
        if (auto listed = describe(*window, managed)) windows.push_back(*listed);
    }
    return windows;
}

bool X11WindowList::windowManagerRuns() const {
    const auto check = display_->property(display_->root(), atoms_[supportingCheck], XA_WINDOW);
    if (!check || check->size() != 1) return false;
    // A window manager that died leaves its lists on the root; its check window went with it.
    const auto own = display_->property(check->front(), atoms_[supportingCheck], XA_WINDOW);
    return own && own->size() == 1 && own->front() == check->front();
}

std::optional<std::vector<XWindowId>> X11WindowList::managedWindows() const {
    return display_->property(display_->root(), atoms_[clientStacking], XA_WINDOW);
}

std::optional<std::vector<XWindowId>> X11WindowList::rootChildren() const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_->get(), display_->root(), &root, &parent, &children, &count)) return std::nullopt;
    std::vector<XWindowId> windows(children, children + count);
    if (children != nullptr) XFree(children);
    return windows;
}

std::optional<ListedWindow> X11WindowList::describe(XWindowId window, bool managed) const {
    auto* display = display_->get();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    // The frame holds the title bar and borders that a user sees as part of the window.
    const auto frame = managed ? frameOf(window) : std::optional<XWindowId>(window);
    if (!frame) return std::nullopt;
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(display, *frame, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;

    ListedWindow listed;
    const auto pid = display_->property(window, atoms_[wmPid], XA_CARDINAL);
    if (pid && !pid->empty()) listed.pid = static_cast<std::int32_t>(pid->front());
    listed.bounds = QRectF(x, y, width + 2 * border, height + 2 * border);
    listed.layer = attributes.override_redirect ? popupLayer : layerOf(window);
    return listed;
}

std::optional<XWindowId> X11WindowList::frameOf(XWindowId window) const {
    auto current = window;
    for (int depth = 0; depth < maxFrameDepth; ++depth) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_->get(), current, &root, &parent, &children, &count)) return std::nullopt;
        if (children != nullptr) XFree(children);
        if (parent == root) return current;
        current = parent;
    }
    return std::nullopt;
}

int X11WindowList::layerOf(XWindowId window) const {
    const auto types = display_->property(window, atoms_[windowType], XA_ATOM);
    if (!types) return 0;
    for (const auto type : *types) {
        if (type == atoms_[desktopType]) return desktopLayer;
        if (type == atoms_[dockType]) return dockLayer;
        for (auto popup = atoms_.begin() + firstPopupType; popup != atoms_.end(); ++popup) {
            if (type == *popup) return popupLayer;
        }
    }
    return 0;
}

}  // namespace quorvel::platform
