/*
 * Detects a compositing manager by asking the X server whether its selection has an owner. The Qt
 * platform and the connection are checked first, and the selection's atom is looked up once and
 * then reused, so later calls cost one round trip. Ownership is queried anew each time, so a
 * manager starting or stopping is noticed.
 */
#include "platform/Compositing.h"

#include <QByteArray>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace quorvel::platform {

namespace {

// xcb allocates replies with malloc, so they must be released with free.
template <class Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

// A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
xcb_atom_t compositingSelection(const QNativeInterface::QX11Application& x11) {
    // Only a successful lookup is kept; after a failure the next call tries again.
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (atom != XCB_ATOM_NONE) return atom;
    const int screen = x11.display() ? DefaultScreen(x11.display()) : 0;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    // The 0 makes the server create the atom if no client has used the name yet.
    const auto cookie = xcb_intern_atom(x11.connection(), 0, static_cast<uint16_t>(name.size()), name.constData());
    const ReplyPointer<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(x11.connection(), cookie, nullptr), &std::free);
    if (reply) atom = reply->atom;
    return atom;
}

}  // namespace

bool compositingManagerRunning() {
    // Other platforms may answer for X11 too (offscreen does, without a connection).
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return false;
    const xcb_atom_t selection = compositingSelection(*x11);
    if (selection == XCB_ATOM_NONE) return false;
    const auto cookie = xcb_get_selection_owner(x11->connection(), selection);
    const ReplyPointer<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(x11->connection(), cookie, nullptr), &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

}  // namespace quorvel::platform
