/*
 * Turns window changes on an X display, and differences between successive lists of running
 * applications, into Qt signals. Socket events, the focus timer and the settle timer lead to
 * readActiveWindow, which resolves a window, then its process, and announces that process when it
 * differs from the stored one. The resolved window is also observed for moves and resizes, kept in
 * a flag until they are announced. State is updated before a signal goes out, because a receiver
 * may call back in or delete the object.
 */
#include "platform/X11WorkspaceNotifications.h"

#include <QPointer>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

// Xlib's macros (Bool, None, CursorShape, ...) break Qt headers that come after it.
#include "platform/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::platform {

namespace {

// Identity is the process id alone, so an application that quits and restarts between two polls
// counts as one termination and one launch.
bool contains(const std::vector<RunningApplication>& applications, std::int32_t pid) {
    return std::any_of(applications.begin(), applications.end(), [pid](const auto& application) { return application.pid == pid; });
}

// Toolkits focus a child of their top level, window managers wrap it in a frame or two.
constexpr int maxTopLevelDepth = 16;
constexpr int maxFrameDepth = 2;

// Lets topmostWindow pass over this program's own windows, which would otherwise make it look like
// the active application.
const std::int32_t ownProcessId = ::getpid();

struct Tree {
    ::Window parent = 0;
    std::vector<::Window> children;  // bottom to top
};

// Nothing when the window is gone. Keep an X11ErrorTrap around it.
std::optional<Tree> treeOf(Display* display, ::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    // Copied so that Xlib's array can be freed right away. A window without children gives a null
    // pointer and a count of 0, which is an empty range.
    Tree tree{parent, std::vector<::Window>(children, children + count)};
    if (children != nullptr) XFree(children);
    return tree;
}

// One difference found by poll. For a termination, `application` comes from the previous list, as
// the new one no longer holds it.
struct Change {
    bool launched;
    RunningApplication application;
};

}  // namespace

std::unique_ptr<WorkspaceNotifications> WorkspaceNotifications::create(const Workspace& workspace) {
    return X11WorkspaceNotifications::open(workspace);
}

std::unique_ptr<X11WorkspaceNotifications> X11WorkspaceNotifications::open(const Workspace& workspace, const char* displayName,
                                                                           std::chrono::milliseconds pollInterval,
                                                                           std::chrono::milliseconds noWindowSettleTime) {
    auto display = X11Display::open(displayName);
    // The constructor talks to the server at once, so a missing display has to end here.
    if (!display) return nullptr;
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<X11WorkspaceNotifications>(
        new X11WorkspaceNotifications(std::move(display), workspace, pollInterval, noWindowSettleTime));
}

X11WorkspaceNotifications::X11WorkspaceNotifications(std::unique_ptr<X11Display> display, const Workspace& workspace,
                                                     std::chrono::milliseconds pollInterval, std::chrono::milliseconds noWindowSettleTime)
    : display_(std::move(display)), workspace_(workspace) {
    const auto atoms = display_->atoms({"_NET_ACTIVE_WINDOW", "_NET_WM_PID"});
    activeWindowAtom_ = atoms[0];
    pidAtom_ = atoms[1];
    // Selected before the first read of the property: a change that lands between the two is
    // queued as an event instead of being lost.
    XSelectInput(display_->get(), display_->root(), PropertyChangeMask);
    // The first activeWindow call below may already start this timer, so its interval and handler
    // come first.
    focusTimer_.setInterval(focusPollInterval);
    connect(&focusTimer_, &QTimer::timeout, this, [this] { readActiveWindow(false); });
    const auto active = activeWindow();
    // Stored directly and not through announce: the application active at construction is the
    // starting point and raises no signal.
    activePid_ = processOf(active);
    observe(active);
    notifier_ = std::make_unique<QSocketNotifier>(display_->fd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &X11WorkspaceNotifications::readEvents);
    // The round trips above may have queued events whose bytes the socket no longer announces.
    QMetaObject::invokeMethod(this, &X11WorkspaceNotifications::readEvents, Qt::QueuedConnection);
    noWindowTimer_.setSingleShot(true);
    noWindowTimer_.setInterval(noWindowSettleTime);
    // Passing true makes a window that is still missing count as lasting. If one has come back
    // meanwhile, the same call announces its process as usual.
    connect(&noWindowTimer_, &QTimer::timeout, this, [this] {
        QPointer<X11WorkspaceNotifications> self(this);
        readActiveWindow(true);
        if (self) announceFrameChange();
    });
    // Only set up here. The first watch starts it, so nothing is polled while nothing is watched.
    pollTimer_.setInterval(pollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, &X11WorkspaceNotifications::poll);
}

// Applications already running form the baseline and raise no launch signal. Watching the same
// identifier again must keep the old baseline, or a launch since the last poll would be absorbed
// without a signal.
void X11WorkspaceNotifications::watch(const std::string& bundleIdentifier) {
    if (watched_.count(bundleIdentifier) != 0) return;
    watched_[bundleIdentifier] = workspace_.runningApplications(bundleIdentifier);
    pollTimer_.start();
}

std::optional<RunningApplication> X11WorkspaceNotifications::activeApplication() const {
    return activePid_ > 0 ? workspace_.runningApplication(activePid_) : std::nullopt;
}

void X11WorkspaceNotifications::readEvents() {
    // A receiver of the activation may delete the notifications.
    QPointer<X11WorkspaceNotifications> self(this);
    // Activation goes before the frame change: if the old window moved and another then became
    // active, observe clears the flag and no frame change is emitted for the old one.
    if (takeActiveWindowChanges()) readActiveWindow(false);
    if (self) announceFrameChange();
}

void X11WorkspaceNotifications::announceFrameChange() {
    // Several ConfigureNotify events collapse into one signal. The flag is reset first, so no
    // member is touched after the emit.
    if (!std::exchange(frameChanged_, false)) return;
    emit didChangeActiveWindowFrame();
}

void X11WorkspaceNotifications::readActiveWindow(bool noWindowLasted) {
    unsigned long window = 0;
    std::int32_t pid = 0;
    // Each read is a round trip that can pull the next change into Xlib's queue, whose bytes the
    // socket then no longer announces; read again until no change waits there.
    do {
        window = activeWindow();
        pid = processOf(window);
        observe(window);
    } while (takeActiveWindowChanges());
    // Focus passes through "no window" on its way between windows: only a lasting one counts.
    if (window == 0 && !noWindowLasted) {
        // A running timer is left alone, because repeated reads would otherwise keep pushing the
        // deadline back. Until it fires, activePid_ keeps the previous application.
        if (!noWindowTimer_.isActive()) noWindowTimer_.start();
        return;
    }
    noWindowTimer_.stop();
    announce(pid);
}

bool X11WorkspaceNotifications::takeActiveWindowChanges() {
    auto* display = display_->get();
    bool changed = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Accumulated without leaving the loop early, as the queue must be drained completely: the
        // socket stays silent about events Xlib has already read.
        changed |= event.type == PropertyNotify && event.xproperty.atom == activeWindowAtom_;
        frameChanged_ |= event.type == ConfigureNotify && event.xconfigure.window == observedWindow_;
    }
    return changed;
}

void X11WorkspaceNotifications::observe(XWindowId window) {
    if (window == observedWindow_) return;
    X11ErrorTrap trap(display_->get());
    // Selections are per client: the window's own and other clients' stay as they are.
    if (observedWindow_ != 0) XSelectInput(display_->get(), observedWindow_, NoEventMask);
    // StructureNotifyMask is what delivers ConfigureNotify. The window may vanish at any moment,
    // hence the error trap around both selections.
    if (window != 0) XSelectInput(display_->get(), window, StructureNotifyMask);
    observedWindow_ = window;
    // A pending change belonged to the window observed before.
    frameChanged_ = false;
}

void X11WorkspaceNotifications::announce(std::int32_t pid) {
    if (pid == activePid_) return;
    // Stored before the signal, so a receiver that asks activeApplication gets the new one. A pid
    // of 0 stands for no window or a window that names no process.
    activePid_ = pid;
    emit didActivateApplication(pid > 0 ? workspace_.runningApplication(pid) : std::nullopt);
}

// Published 7 gives 7. Published 0 gives 0 while a window has the focus, and the topmost window
// when none has. With nothing published, the focused window's top level is used, or again the
// topmost window without a focus.
unsigned long X11WorkspaceNotifications::activeWindow() {
    const auto published = publishedActiveWindow();
    if (published && *published != 0) {
        focusTimer_.stop();
        return *published;
    }
    // Neither focus nor stacking raises an event on the root: they are asked while they count.
    if (!focusTimer_.isActive()) focusTimer_.start();
    if (const auto focus = focusedWindow()) return published ? 0 : topLevelOf(*focus);
    return topmostWindow();
}

std::optional<unsigned long> X11WorkspaceNotifications::publishedActiveWindow() const {
    X11ErrorTrap trap(display_->get());
    const auto active = display_->property(display_->root(), activeWindowAtom_, XA_WINDOW);
    if (!active) return std::nullopt;
    // A property that exists but is empty means "no window", which activeWindow treats differently
    // from a missing property.
    return active->empty() ? 0 : active->front();
}

std::optional<unsigned long> X11WorkspaceNotifications::focusedWindow() const {
    X11ErrorTrap trap(display_->get());
    ::Window focus = 0;
    int revertTo = 0;
    XGetInputFocus(display_->get(), &focus, &revertTo);
    // PointerRoot: whatever lies under the pointer, which is nobody's choice.
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return focus;
}

// Walks up from the focused window. The result is 0 when the walk starts at the root, meets a
// window that is gone, or runs out of levels.
unsigned long X11WorkspaceNotifications::topLevelOf(unsigned long window) const {
    auto* display = display_->get();
    X11ErrorTrap trap(display);
    for (int depth = 0; depth < maxTopLevelDepth && window != display_->root(); ++depth) {
        if (processOf(window) != 0) return window;
        const auto tree = treeOf(display, window);
        if (!tree) return 0;
        if (tree->parent == display_->root()) return window;
        window = tree->parent;
    }
    return 0;
}

unsigned long X11WorkspaceNotifications::topmostWindow() const {
    auto* display = display_->get();
    X11ErrorTrap trap(display);
    const auto tree = treeOf(display, display_->root());
    if (!tree) return 0;
    // Children come bottom to top, so the reverse order meets the topmost first.
    for (auto window = tree->children.rbegin(); window != tree->children.rend(); ++window) {
        XWindowAttributes attributes;
        // Skips windows that vanished since the query, unmapped ones, menus and tooltips that
        // bypass the window manager, and input-only windows that show nothing.
        if (!XGetWindowAttributes(display, *window, &attributes) || attributes.map_state != IsViewable ||
            attributes.override_redirect || attributes.c_class != InputOutput) {
            continue;
        }
        const auto client = clientOf(*window, maxFrameDepth);
        if (client != 0 && processOf(client) != ownProcessId) return client;
    }
    return 0;
}

// Depth-first, the window itself before its children. A depth of 2 reaches a frame, its children
// and its grandchildren; 0 means none of them names a process.
unsigned long X11WorkspaceNotifications::clientOf(unsigned long window, int depth) const {
    if (processOf(window) != 0) return window;
    if (depth == 0) return 0;
    const auto tree = treeOf(display_->get(), window);
    if (!tree) return 0;
    for (const auto child : tree->children) {
        if (const auto client = clientOf(child, depth - 1)) return client;
    }
    return 0;
}

std::int32_t X11WorkspaceNotifications::processOf(unsigned long window) const {
    if (window == 0) return 0;
    X11ErrorTrap trap(display_->get());
    const auto pid = display_->property(window, pidAtom_, XA_CARDINAL);
    return pid && !pid->empty() ? static_cast<std::int32_t>(pid->front()) : 0;
}

// Compares by process id: known 10 and 11 against running 11 and 12 gives a termination of 10,
// then a launch of 12. Signals wait until each list is replaced, so no receiver runs while
// watched_ is being walked.
void X11WorkspaceNotifications::poll() {
    std::vector<Change> changes;
    for (auto& [bundleIdentifier, known] : watched_) {
        auto running = workspace_.runningApplications(bundleIdentifier);
        for (const auto& application : known) {
            if (!contains(running, application.pid)) changes.push_back({false, application});
        }
        for (const auto& application : running) {
            if (!contains(known, application.pid)) changes.push_back({true, application});
        }
        known = std::move(running);
    }
    // A receiver may delete the notifications.
    QPointer<X11WorkspaceNotifications> self(this);
    for (const auto& change : changes) {
        // Checked before each signal, since the previous receiver may have deleted the object. The
        // list of changes is local and outlives it.
        if (!self) return;
        if (change.launched) {
            emit didLaunchApplication(change.application);
        } else {
            emit didTerminateApplication(change.application);
        }
    }
}

}  // namespace quorvel::platform
