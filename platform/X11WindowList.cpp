#include "platform/X11WindowList.h"

#include "platform/DevicePixels.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quorvel::platform {

namespace {

enum AtomIndex { supportingCheck, clientStacking, wmPid, windowType, desktopType, dockType, firstPopupType };

const char* const atomNames[] = {
    "_NET_SUPPORTING_WM_CHECK",          "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_PID",                       "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND",
};

// More items than any window list or type list holds; a property never makes us read without end.
constexpr std::uint32_t maxPropertyItems = 16384;
// Window managers put a client one or two levels below its frame; a deeper chain is no frame.
constexpr int maxFrameDepth = 8;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using Owned = std::unique_ptr<Reply, FreeReply>;

// The reply to a request sent earlier; nothing when the request failed (a window vanished).
template <class Fetch, class Cookie>
auto answer(xcb_connection_t* connection, Fetch fetch, Cookie cookie) {
    using Reply = std::remove_pointer_t<std::invoke_result_t<Fetch, xcb_connection_t*, Cookie, xcb_generic_error_t**>>;
    xcb_generic_error_t* error = nullptr;
    Owned<Reply> reply(fetch(connection, cookie, &error));
    std::free(error);
    return reply;
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    return xcb_get_property(connection, 0, window, name, type, 0, maxPropertyItems);
}

// The 32-bit items of a property of that type; nothing when it is missing or of another kind.
std::optional<std::vector<std::uint32_t>> items(xcb_connection_t* connection, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
    const auto reply = answer(connection, xcb_get_property_reply, cookie);
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

}  // namespace

struct X11WindowList::Candidate {
    Window frame;  // the window itself at first, then its ancestors up to the root's child
    xcb_get_property_cookie_t pid;
    xcb_get_property_cookie_t types;
    bool framed = false;  // `frame` is the root's child
    ListedWindow listed = {};
};

std::unique_ptr<WindowList> WindowList::create() { return X11WindowList::open(); }

std::unique_ptr<X11WindowList> X11WindowList::open(const char* displayName) {
    int screenNumber = 0;
    auto* connection = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<X11WindowList>(new X11WindowList(connection, screens.data->root));
}

X11WindowList::X11WindowList(xcb_connection_t* connection, Window root) : connection_(connection), root_(root) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto* name : atomNames) cookies.push_back(xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    for (const auto cookie : cookies) {
        const auto reply = answer(connection_, xcb_intern_atom_reply, cookie);
        atoms_.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
}

X11WindowList::~X11WindowList() { xcb_disconnect(connection_); }

std::optional<std::vector<ListedWindow>> X11WindowList::onScreenWindows() {
    auto windows = onScreenWindowsInDevicePixels();
    if (!windows) return std::nullopt;
    const auto pixels = DevicePixels::ofScreens();
    for (auto& window : *windows) window.bounds = pixels.toLogical(window.bounds);
    return windows;
}

std::optional<std::vector<ListedWindow>> X11WindowList::onScreenWindowsInDevicePixels() {
    if (xcb_connection_has_error(connection_)) return std::nullopt;
    const auto windows = stacking();
    if (!windows) return std::nullopt;
    auto found = candidates(windows->bottomToTop, windows->managed);
    if (windows->managed) findFrames(found);
    if (!windows->managed) findClients(found);
    readBounds(found);
    std::vector<ListedWindow> frontToBack;
    for (auto candidate = found.rbegin(); candidate != found.rend(); ++candidate) frontToBack.push_back(candidate->listed);
    return frontToBack;
}

std::optional<X11WindowList::Stacking> X11WindowList::stacking() const {
    const auto check = askProperty(connection_, root_, atoms_[supportingCheck], XCB_ATOM_WINDOW);
    const auto clientList = askProperty(connection_, root_, atoms_[clientStacking], XCB_ATOM_WINDOW);
    const auto tree = xcb_query_tree(connection_, root_);
    const auto checkWindow = items(connection_, check, XCB_ATOM_WINDOW);
    auto clients = items(connection_, clientList, XCB_ATOM_WINDOW);
    const auto children = answer(connection_, xcb_query_tree_reply, tree);
    if (checkWindow && checkWindow->size() == 1 && clients) {
        // A window manager that died leaves its lists on the root; its check window went with it.
        const auto own = items(connection_, askProperty(connection_, checkWindow->front(), atoms_[supportingCheck], XCB_ATOM_WINDOW), XCB_ATOM_WINDOW);
        if (own == checkWindow) return Stacking{std::move(*clients), true};
    }
    if (!children) return std::nullopt;
    const auto* first = xcb_query_tree_children(children.get());
    return Stacking{{first, first + xcb_query_tree_children_length(children.get())}, false};
}

// Sends every window's questions at once, then reads the answers: one round trip for them all.
std::vector<X11WindowList::Candidate> X11WindowList::candidates(const std::vector<Window>& windows, bool managed) const {
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<Candidate> found;
    for (const auto window : windows) {
        attributes.push_back(xcb_get_window_attributes(connection_, window));
        found.push_back({.frame = window,
                         .pid = askProperty(connection_, window, atoms_[wmPid], XCB_ATOM_CARDINAL),
                         .types = askProperty(connection_, window, atoms_[windowType], XCB_ATOM_ATOM)});
    }
    std::vector<Candidate> viewable;
    for (size_t i = 0; i < found.size(); ++i) {
        auto& candidate = found[i];
        const auto state = answer(connection_, xcb_get_window_attributes_reply, attributes[i]);
        const auto pid = items(connection_, candidate.pid, XCB_ATOM_CARDINAL);
        const auto types = items(connection_, candidate.types, XCB_ATOM_ATOM);
        if (!state || state->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        candidate.listed.pid = pid && !pid->empty() ? static_cast<std::int32_t>(pid->front()) : 0;
        candidate.listed.layer = state->override_redirect ? popupLayer : layerOf(types.value_or(std::vector<std::uint32_t>{}));
        candidate.framed = !managed;
        viewable.push_back(candidate);
    }
    return viewable;
}

// The frame holds the title bar and borders that a user sees as part of the window. Each round
// climbs one level for every window whose frame is not found yet.
void X11WindowList::findFrames(std::vector<Candidate>& candidates) const {
    for (int depth = 0; depth < maxFrameDepth; ++depth) {
        std::vector<std::pair<Candidate*, xcb_query_tree_cookie_t>> asked;
        for (auto& candidate : candidates) {
            if (!candidate.framed) asked.emplace_back(&candidate, xcb_query_tree(connection_, candidate.frame));
        }
        if (asked.empty()) return;
        for (auto& [candidate, cookie] : asked) {
            const auto tree = answer(connection_, xcb_query_tree_reply, cookie);
            if (!tree) {
                candidate->frame = XCB_WINDOW_NONE;
            } else if (tree->parent == tree->root) {
                candidate->framed = true;
            } else {
                candidate->frame = tree->parent;
            }
        }
        std::erase_if(candidates, [](const Candidate& candidate) { return candidate.frame == XCB_WINDOW_NONE; });
    }
    std::erase_if(candidates, [](const Candidate& candidate) { return !candidate.framed; });
}

// A window manager that keeps no client list (weston's, for XWayland) still frames its clients:
// a root child that does not name its process may hold a window that does.
void X11WindowList::findClients(std::vector<Candidate>& candidates) const {
    std::vector<std::pair<Candidate*, xcb_query_tree_cookie_t>> asked;
    for (auto& candidate : candidates) {
        if (candidate.listed.pid == 0) asked.emplace_back(&candidate, xcb_query_tree(connection_, candidate.frame));
    }
    std::vector<std::pair<Candidate*, std::vector<xcb_get_property_cookie_t>>> pids;
    for (auto& [candidate, cookie] : asked) {
        const auto tree = answer(connection_, xcb_query_tree_reply, cookie);
        if (!tree) continue;
        const auto* child = xcb_query_tree_children(tree.get());
        std::vector<xcb_get_property_cookie_t> cookies;
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            cookies.push_back(askProperty(connection_, child[i], atoms_[wmPid], XCB_ATOM_CARDINAL));
        }
        pids.emplace_back(candidate, std::move(cookies));
    }
    for (auto& [candidate, cookies] : pids) {
        for (const auto cookie : cookies) {
            const auto pid = items(connection_, cookie, XCB_ATOM_CARDINAL);
            if (candidate->listed.pid == 0 && pid && !pid->empty()) candidate->listed.pid = static_cast<std::int32_t>(pid->front());
        }
    }
}

void X11WindowList::readBounds(std::vector<Candidate>& candidates) const {
    std::vector<xcb_get_geometry_cookie_t> cookies;
    for (const auto& candidate : candidates) cookies.push_back(xcb_get_geometry(connection_, candidate.frame));
    std::vector<Candidate> located;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto geometry = answer(connection_, xcb_get_geometry_reply, cookies[i]);
        if (!geometry) continue;
        // The frame's position is the outer corner of its border, in its parent's (the root's) coordinates.
        const int border = 2 * geometry->border_width;
        candidates[i].listed.bounds = QRectF(geometry->x, geometry->y, geometry->width + border, geometry->height + border);
        located.push_back(std::move(candidates[i]));
    }
    candidates = std::move(located);
}

int X11WindowList::layerOf(const std::vector<std::uint32_t>& types) const {
    for (const auto type : types) {
        if (type == atoms_[desktopType]) return desktopLayer;
        if (type == atoms_[dockType]) return dockLayer;
        for (auto popup = atoms_.begin() + firstPopupType; popup != atoms_.end(); ++popup) {
            if (type == *popup) return popupLayer;
        }
    }
    return 0;
}

}  // namespace quorvel::platform
