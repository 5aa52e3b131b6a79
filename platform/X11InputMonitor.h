#pragma once

#include "platform/InputMonitor.h"

#include <QSocketNotifier>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

struct _XkbDesc;

namespace quorvel::platform {

class X11Display;

// XInput 2 raw events of the master devices, selected on the root window: they report input that
// goes to any application, without focus or grab, but name no window. The keyboard's modifiers
// and layout group come from XKB state notifications, so no event costs a round trip.
class X11InputMonitor final : public InputMonitor {
    Q_OBJECT

public:
    // Nothing when no X server answers at `displayName` ($DISPLAY when null), or it lacks
    // XInput 2 or XKB.
    static std::unique_ptr<X11InputMonitor> open(const char* displayName = nullptr);

    ~X11InputMonitor() override;

    bool start() override;
    void stop() override;

    // Drags and smooth scrolling report many small motions; one event per this interval is enough.
    static constexpr std::chrono::milliseconds motionInterval{8};

private:
    X11InputMonitor(std::unique_ptr<X11Display> display, int xinputOpcode, int xkbEventBase);

    void select(bool on);
    void loadKeymap();
    void readScrollValuators();
    void readEvents();
    void onButton(int button, bool pressed, bool emulated, std::vector<InputEvent>& events);
    void onMotion(int device, const unsigned char* valuatorMask, int maskLength, std::vector<InputEvent>& events);
    void onKey(unsigned keycode, std::vector<InputEvent>& events) const;
    // Where the pointer is now, in Qt's screen coordinates.
    std::optional<QPointF> pointer() const;
    static bool due(std::chrono::steady_clock::time_point& last);

    struct KeymapDeleter {
        void operator()(_XkbDesc* keymap) const;
    };

    std::unique_ptr<X11Display> display_;
    int xinputOpcode_;
    int xkbEventBase_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<_XkbDesc, KeymapDeleter> keymap_;
    bool running_ = false;
    bool leftButtonDown_ = false;
    unsigned keyboardState_ = 0;  // modifiers and group, as a core event's state field
    std::map<int, std::vector<int>> scrollValuators_;  // by source device
    std::chrono::steady_clock::time_point lastDrag_;
    std::chrono::steady_clock::time_point lastScroll_;
};

}  // namespace quorvel::platform
