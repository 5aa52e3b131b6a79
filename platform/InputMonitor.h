#pragma once

#include <QObject>
#include <QPointF>

#include <memory>
#include <optional>

namespace quorvel::platform {

// The keys that may change what a chat window shows, by their meaning rather than a keyboard's code.
enum class InputKey { home, pageUp, end, pageDown, left, right, down, up, returnKey, tab, escape, keypadEnter, other };

struct InputEvent {
    enum class Type { leftMouseUp, leftMouseDragged, keyDown, scrollWheel };
    Type type = Type::leftMouseUp;
    InputKey key = InputKey::other;  // key-down events only
    bool shortcutModifier = false;    // key-down events only: the modifier of menu shortcuts (Control here)
    std::optional<QPointF> at = std::nullopt;  // mouse-up events only: where on the screen, when known
};

// Input that goes to any application, seen without taking focus or grabbing anything. Lives on the
// main thread; events arrive there.
class InputMonitor : public QObject {
    Q_OBJECT

public:
    // Starts watching; false when the desktop offers no way to.
    virtual bool start() = 0;
    virtual void stop() = 0;

    // The desktop's monitor, or nothing when it has none (no X11 display).
    static std::unique_ptr<InputMonitor> create();

signals:
    void input(quorvel::platform::InputEvent event);
};

}  // namespace quorvel::platform
