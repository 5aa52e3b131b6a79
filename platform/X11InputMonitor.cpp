#include "platform/X11InputMonitor.h"

#include "platform/DevicePixels.h"
#include "platform/X11Display.h"

#include <QPointer>

#include <algorithm>
#include <cstring>

// Xlib's macros (Bool, None, CursorShape, ...) break Qt headers that come after it.
#include "platform/X11ErrorTrap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace quorvel::platform {

namespace {

constexpr int leftButton = 1;
// Wheel up, down, left and right.
constexpr int firstWheelButton = 4;
constexpr int lastWheelButton = 7;

// The keypad's navigation keys (Num Lock off) and Shift+Tab move through a chat like the others.
InputKey keyOf(KeySym keysym) {
    switch (keysym) {
    case XK_Home: case XK_KP_Home: return InputKey::home;
    case XK_Prior: case XK_KP_Prior: return InputKey::pageUp;
    case XK_End: case XK_KP_End: return InputKey::end;
    case XK_Next: case XK_KP_Next: return InputKey::pageDown;
    case XK_Left: case XK_KP_Left: return InputKey::left;
    case XK_Right: case XK_KP_Right: return InputKey::right;
    case XK_Down: case XK_KP_Down: return InputKey::down;
    case XK_Up: case XK_KP_Up: return InputKey::up;
    case XK_Return: return InputKey::returnKey;
    case XK_Tab: case XK_ISO_Left_Tab: return InputKey::tab;
    case XK_Escape: return InputKey::escape;
    case XK_KP_Enter: return InputKey::keypadEnter;
    default: return InputKey::other;
    }
}

}  // namespace

std::unique_ptr<InputMonitor> InputMonitor::create() { return X11InputMonitor::open(); }

std::unique_ptr<X11InputMonitor> X11InputMonitor::open(const char* displayName) {
    auto display = X11Display::open(displayName);
    if (!display) return nullptr;
    int opcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(display->get(), "XInputExtension", &opcode, &firstEvent, &firstError)) return nullptr;
    // Raw events came with 2.0, smooth scrolling with 2.1.
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display->get(), &major, &minor) != Success) return nullptr;
    int xkbEventBase = 0;
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    if (!XkbQueryExtension(display->get(), nullptr, &xkbEventBase, nullptr, &xkbMajor, &xkbMinor)) return nullptr;
    return std::unique_ptr<X11InputMonitor>(new X11InputMonitor(std::move(display), opcode, xkbEventBase));
}

X11InputMonitor::X11InputMonitor(std::unique_ptr<X11Display> display, int xinputOpcode, int xkbEventBase)
    : display_(std::move(display)),
      xinputOpcode_(xinputOpcode),
      xkbEventBase_(xkbEventBase),
      notifier_(std::make_unique<QSocketNotifier>(display_->fd(), QSocketNotifier::Read)) {
    connect(notifier_.get(), &QSocketNotifier::activated, this, &X11InputMonitor::readEvents);
}

X11InputMonitor::~X11InputMonitor() = default;

void X11InputMonitor::KeymapDeleter::operator()(_XkbDesc* keymap) const { XkbFreeKeyboard(keymap, XkbAllComponentsMask, True); }

bool X11InputMonitor::start() {
    if (running_) return true;
    X11ErrorTrap trap(display_->get());
    select(true);
    loadKeymap();
    readScrollValuators();
    if (!keymap_) {
        select(false);
        return false;
    }
    running_ = true;
    leftButtonDown_ = false;
    // The round trips may have queued events whose bytes the socket no longer announces.
    QMetaObject::invokeMethod(this, &X11InputMonitor::readEvents, Qt::QueuedConnection);
    return true;
}

void X11InputMonitor::stop() {
    if (!running_) return;
    running_ = false;
    {
        X11ErrorTrap trap(display_->get());
        select(false);
    }
    // Drops what arrived before the server saw the deselection.
    readEvents();
}

void X11InputMonitor::select(bool on) {
    unsigned char rawMask[XIMaskLen(XI_LASTEVENT)] = {};
    unsigned char hierarchyMask[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(rawMask, XI_RawButtonPress);
        XISetMask(rawMask, XI_RawButtonRelease);
        XISetMask(rawMask, XI_RawMotion);
        XISetMask(rawMask, XI_RawKeyPress);
        XISetMask(hierarchyMask, XI_HierarchyChanged);
    }
    // Master devices only: a slave's raw events would come a second time through its master.
    XIEventMask masks[] = {{XIAllMasterDevices, sizeof rawMask, rawMask},
                           {XIAllDevices, sizeof hierarchyMask, hierarchyMask}};
    auto* display = display_->get();
    XISelectEvents(display, display_->root(), masks, 2);
    constexpr unsigned long stateDetails = XkbModifierStateMask | XkbGroupStateMask;
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, stateDetails, on ? stateDetails : 0);
    XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask, on ? XkbMapNotifyMask : 0);
}

void X11InputMonitor::loadKeymap() {
    auto* display = display_->get();
    keymap_.reset(XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd));
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) keyboardState_ = XkbBuildCoreState(state.mods, state.group);
}

void X11InputMonitor::readScrollValuators() {
    scrollValuators_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_->get(), XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const auto& device = devices[i];
        for (int c = 0; c < device.num_classes; ++c) {
            if (device.classes[c]->type != XIScrollClass) continue;
            const auto* scroll = reinterpret_cast<const XIScrollClassInfo*>(device.classes[c]);
            scrollValuators_[device.deviceid].push_back(scroll->number);
        }
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
}

void X11InputMonitor::readEvents() {
    auto* display = display_->get();
    std::vector<InputEvent> events;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (!running_) continue;
        if (event.type == xkbEventBase_) {
            XkbEvent xkb;
            std::memcpy(&xkb, &event, sizeof event);
            if (xkb.any.xkb_type == XkbStateNotify) keyboardState_ = XkbBuildCoreState(xkb.state.mods, xkb.state.group);
            if (xkb.any.xkb_type == XkbMapNotify) loadKeymap();
            continue;
        }
        if (event.type != GenericEvent || event.xcookie.extension != xinputOpcode_) continue;
        if (!XGetEventData(display, &event.xcookie)) continue;
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        const bool emulated = (raw->flags & XIPointerEmulated) != 0;
        switch (event.xcookie.evtype) {
        case XI_RawButtonPress: onButton(raw->detail, true, emulated, events); break;
        case XI_RawButtonRelease: onButton(raw->detail, false, emulated, events); break;
        case XI_RawMotion: onMotion(raw->sourceid, raw->valuators.mask, raw->valuators.mask_len, events); break;
        case XI_RawKeyPress: onKey(static_cast<unsigned>(raw->detail), events); break;
        case XI_HierarchyChanged: readScrollValuators(); break;
        default: break;
        }
        XFreeEventData(display, &event.xcookie);
    }
    // A receiver may stop or delete the monitor.
    QPointer<X11InputMonitor> self(this);
    for (const auto& event : events) {
        if (!self || !running_) return;
        emit input(event);
    }
}

void X11InputMonitor::onButton(int button, bool pressed, bool emulated, std::vector<InputEvent>& events) {
    if (button == leftButton) {
        leftButtonDown_ = pressed;
        if (!pressed) events.push_back({InputEvent::Type::leftMouseUp, InputKey::other, false, pointer()});
        return;
    }
    // A device that scrolls smoothly also sends emulated wheel buttons; its motion already counted.
    if (pressed && !emulated && button >= firstWheelButton && button <= lastWheelButton) {
        events.push_back({InputEvent::Type::scrollWheel});
    }
}

std::optional<QPointF> X11InputMonitor::pointer() const {
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(display_->get(), display_->root(), &root, &child, &rootX, &rootY, &windowX, &windowY, &buttons)) {
        return std::nullopt;
    }
    return DevicePixels::ofScreens().toLogical(QPointF(rootX, rootY));
}

void X11InputMonitor::onMotion(int device, const unsigned char* valuatorMask, int maskLength, std::vector<InputEvent>& events) {
    const auto found = scrollValuators_.find(device);
    const bool scrolled = found != scrollValuators_.end() &&
                          std::any_of(found->second.begin(), found->second.end(), [&](int valuator) {
                              return valuator < maskLength * 8 && XIMaskIsSet(valuatorMask, valuator);
                          });
    if (scrolled) {
        if (due(lastScroll_)) events.push_back({InputEvent::Type::scrollWheel});
    } else if (leftButtonDown_ && due(lastDrag_)) {
        events.push_back({InputEvent::Type::leftMouseDragged});
    }
}

void X11InputMonitor::onKey(unsigned keycode, std::vector<InputEvent>& events) const {
    KeySym keysym = NoSymbol;
    unsigned consumed = 0;
    if (!keymap_ || !XkbTranslateKeyCode(keymap_.get(), static_cast<KeyCode>(keycode), keyboardState_, &consumed, &keysym)) {
        keysym = NoSymbol;
    }
    // Modifier keys alone change no chat.
    if (IsModifierKey(keysym)) return;
    events.push_back({InputEvent::Type::keyDown, keyOf(keysym), (keyboardState_ & ControlMask) != 0});
}

bool X11InputMonitor::due(std::chrono::steady_clock::time_point& last) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < motionInterval) return false;
    last = now;
    return true;
}

}  // namespace quorvel::platform
