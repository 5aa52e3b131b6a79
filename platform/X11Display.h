#pragma once

#include <memory>
#include <optional>
#include <vector>

struct _XDisplay;

namespace quorvel::platform {

// Xlib's Window and Atom, named here so that headers need not pull in Xlib and its macros.
using XWindowId = unsigned long;
using XAtomId = unsigned long;

// Whether the desktop is a Wayland session. X11 then sees only the programs under XWayland: no
// input that goes to native windows, no stacking of their windows.
bool isWaylandSession();

// In a Wayland session with XWayland, makes Qt run as an X11 client unless the user chose its
// platform: a native Wayland window can be put nowhere in particular, an X11 one can, beside the
// X11 window of a program that XWayland runs too. Call before the QGuiApplication exists.
void preferXWayland();

// Whether this program can put its windows where it wants them: as an X11 client, in an X11
// session or through XWayland.
bool placesWindowsOnX11();

// Whether the X server has a window manager of its own that places its clients where it sees fit,
// as the compositors of Wayland sessions do for XWayland's clients (weston ignores the position a
// window asks for). Windows that must sit in one place then bypass it.
bool windowManagerPlacesClients();

// A connection of our own to the X server, closed with this object. Use it on one thread.
class X11Display {
public:
    // Nothing when no X server answers at `name` ($DISPLAY when null).
    static std::unique_ptr<X11Display> open(const char* name = nullptr);

    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    _XDisplay* get() const { return display_; }
    XWindowId root() const;
    int fd() const;

    // Interned in one round trip, in the order of `names`.
    std::vector<XAtomId> atoms(const std::vector<const char*>& names) const;

    // The 32-bit items (windows, cardinals, atoms) of a property of that type; nothing when the
    // window or the property is missing or of another type. Keep an X11ErrorTrap around it.
    std::optional<std::vector<unsigned long>> property(XWindowId window, XAtomId name, XAtomId type) const;

private:
    explicit X11Display(_XDisplay* display) : display_(display) {}

    _XDisplay* display_;
};

}  // namespace quorvel::platform
