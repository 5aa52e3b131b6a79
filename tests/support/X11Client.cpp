/*
 * Acts as an ordinary X application over one Xlib connection: it makes windows, sets the
 * properties that window listers read, and reads back what the window manager has put on them.
 * Changes end with XSync, so the server has processed them before the method returns. What the
 * window manager does in response comes later still, so showing a window is polled for with a
 * deadline. Property reads go through one helper that turns a missing property into an empty list.
 * connected() must be true before the other methods are used, as they pass display_ straight to
 * Xlib.
 */
#include "tests/support/X11Client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::test {

namespace {

// Xlib's default handler ends the process on an error. With this one, asking about a window that
// has just gone merely makes the query fail, which the callers read from its result.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Reads a property of any type whose items have format 32, at most the first 64 of them. A missing
// property, another format or a vanished window gives an empty list.
std::vector<long> cardinals(Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &remaining, &data) == Success &&
        format == 32) {
        // Xlib delivers format 32 items as an array of long, even where long has 64 bits, so a
        // cast to a 32-bit type would read the wrong values.
        const auto* items = reinterpret_cast<const long*>(data);
        values.assign(items, items + count);
    }
    // Data may also have been allocated for a property of another format, so it is freed outside
    // the branch above.
    if (data != nullptr) XFree(data);
    return values;
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The condition is tried before the deadline is looked at, so it runs at least once however
    // short the patience.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// An empty name would mean $DISPLAY: never the user's display by mistake.
X11Client::X11Client(const std::string& displayName)
    : display_(displayName.empty() ? nullptr : XOpenDisplay(displayName.c_str())) {
    // Xlib keeps one error handler for the whole process, so this also replaces the handler for
    // its other connections.
    XSetErrorHandler(ignoreErrors);
}

X11Client::~X11Client() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

unsigned long X11Client::create(const TestWindow& spec) {
    const Window root = DefaultRootWindow(display_);
    const Window window = XCreateSimpleWindow(display_, root, spec.geometry.x(), spec.geometry.y(),
                                              static_cast<unsigned>(spec.geometry.width()),
                                              static_cast<unsigned>(spec.geometry.height()), 0, 0, 0xffffff);
    // Must be set before the window is mapped: the server decides at the map request whether to
    // pass it to the window manager.
    if (spec.overrideRedirect) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(display_, window, CWOverrideRedirect, &attributes);
    }
    // Placed where the test says, not where the window manager would like.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = spec.geometry.x();
    hints.y = spec.geometry.y();
    hints.width = spec.geometry.width();
    hints.height = spec.geometry.height();
    XSetWMNormalHints(display_, window, &hints);
    if (spec.pid != 0) {
        // Format 32 data is read as longs, so the int is widened first; passing the address of
        // spec.pid would read past it.
        const long pid = spec.pid;
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (spec.type != nullptr) {
        const Atom type = XInternAtom(display_, spec.type, False);
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
    }
    // An unmapped window never becomes viewable, so waiting for it would only run into the
    // timeout.
    if (!spec.mapped) {
        XSync(display_, False);
        return window;
    }
    XMapWindow(display_, window);
    XSync(display_, False);
    // Only a managed window gets a frame. Waiting for one on an override-redirect window, or with
    // no window manager, would always time out and return 0.
    return shown(window, !spec.overrideRedirect && windowManagerRuns(), std::chrono::seconds(5)) ? window : 0;
}

bool X11Client::shown(unsigned long window, bool framed, std::chrono::milliseconds patience) {
    return waitUntil(
        [&] {
            XWindowAttributes attributes;
            // IsViewable needs the window and all its ancestors mapped, so a client inside a frame
            // that is not yet mapped does not count.
            if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return false;
            return !framed || cardinals(display_, window, "_NET_FRAME_EXTENTS").size() == 4;
        },
        patience);
}

bool X11Client::windowsGetShown() {
    const Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    bool seen = false;
    // 25 attempts of 200 ms each make up the 5 seconds. Mapping a window that is already mapped
    // does nothing, hence the unmapping before each new try.
    for (int attempt = 0; attempt < 25 && !seen; ++attempt) {
        XUnmapWindow(display_, probe);
        XMapWindow(display_, probe);
        XSync(display_, False);
        seen = shown(probe, windowManagerRuns(), std::chrono::milliseconds(200));
    }
    XDestroyWindow(display_, probe);
    XSync(display_, False);
    return seen;
}

void X11Client::raise(unsigned long window) {
    XRaiseWindow(display_, window);
    XSync(display_, False);
}

void X11Client::moveResize(unsigned long window, const QRect& geometry) {
    XMoveResizeWindow(display_, window, geometry.x(), geometry.y(), static_cast<unsigned>(geometry.width()),
                      static_cast<unsigned>(geometry.height()));
    XSync(display_, False);
}

void X11Client::destroy(unsigned long window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

std::vector<unsigned long> X11Client::rootWindows(const char* property) {
    const auto values = cardinals(display_, DefaultRootWindow(display_), property);
    return {values.begin(), values.end()};
}

void X11Client::setRootWindows(const char* property, const std::vector<unsigned long>& windows) {
    // unsigned long has the size of the long that Xlib expects for format 32, so the vector's
    // memory can be passed as it is. The new list replaces the old one entirely.
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, property, False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(windows.data()), static_cast<int>(windows.size()));
    XSync(display_, False);
}

// For a client area of 400 x 300 at (100, 100) with extents left 2, right 2, top 20, bottom 4, the
// result is 404 x 324 at (98, 80).
std::optional<QRect> X11Client::frameBounds(unsigned long window) {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    // XGetGeometry gives a position relative to the parent, which is the frame once a window
    // manager has reparented the window. The translation overwrites x and y with root coordinates.
    if (!XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth) ||
        !XTranslateCoordinates(display_, window, root, 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    auto extents = cardinals(display_, window, "_NET_FRAME_EXTENTS");
    // Extents can outlive the window manager that wrote them, so they count as zero once it no
    // longer runs.
    if (extents.size() != 4 || !windowManagerRuns()) extents.assign(4, 0);
    const long left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
    return QRect(static_cast<int>(x - left), static_cast<int>(y - top), static_cast<int>(width + left + right),
                 static_cast<int>(height + top + bottom));
}

bool X11Client::windowManagerRuns() {
    const auto check = windowProperty(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK");
    // The root property can survive a killed window manager, but the window it names does not, so
    // the second read then fails to match.
    return check && windowProperty(*check, "_NET_SUPPORTING_WM_CHECK") == check;
}

std::optional<unsigned long> X11Client::windowProperty(unsigned long window, const char* name) {
    const auto values = cardinals(display_, window, name);
    if (values.size() != 1) return std::nullopt;
    return static_cast<unsigned long>(values.front());
}

}  // namespace quorvel::test
