#include "platform/X11Display.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtGlobal>

// Xlib's macros (Bool, None, CursorShape, ...) break Qt headers that come after it.
#include <X11/Xlib.h>

namespace quorvel::platform {

namespace {

// More than any window list or type list holds; a property can never make us read without end.
constexpr long maxPropertyItems = 16384;

}  // namespace

bool isWaylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qgetenv("XDG_SESSION_TYPE").compare("wayland", Qt::CaseInsensitive) == 0;
}

void preferXWayland() {
    if (!isWaylandSession() || qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !X11Display::open()) return;
    qputenv("QT_QPA_PLATFORM", "xcb");
}

bool placesWindowsOnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

bool windowManagerPlacesClients() { return isWaylandSession(); }

std::unique_ptr<X11Display> X11Display::open(const char* name) {
    auto* display = XOpenDisplay(name);
    if (display == nullptr) return nullptr;
    return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::~X11Display() { XCloseDisplay(display_); }

XWindowId X11Display::root() const { return DefaultRootWindow(display_); }

int X11Display::fd() const { return ConnectionNumber(display_); }

std::vector<XAtomId> X11Display::atoms(const std::vector<const char*>& names) const {
    std::vector<Atom> atoms(names.size(), 0);
    XInternAtoms(display_, const_cast<char**>(names.data()), static_cast<int>(names.size()), False, atoms.data());
    return {atoms.begin(), atoms.end()};
}

std::optional<std::vector<unsigned long>> X11Display::property(XWindowId window, XAtomId name, XAtomId type) const {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display_, window, name, 0, maxPropertyItems, False, type, &actualType,
                                          &format, &count, &remaining, &data);
    std::optional<std::vector<unsigned long>> items;
    // Xlib hands 32-bit items over as longs.
    if (status == Success && actualType == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.emplace(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return items;
}

}  // namespace quorvel::platform
