#pragma once

#include <X11/Xlib.h>

namespace quorvel::platform {

// Xlib ends the process at an X error unless a handler says otherwise, and a window can vanish
// between two requests. While a trap lives, its connection's errors are dropped; the failing
// request returns its failure status. Errors of other connections (the toolkit's) go on to the
// handler that was there before. Main thread only; nested traps end in reverse order.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    // Waits for the answers to every request sent, so no error arrives after the trap.
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

private:
    static int handle(Display* display, XErrorEvent* error);

    Display* display_;
    XErrorHandler previous_;
    X11ErrorTrap* outer_;
};

}  // namespace quorvel::platform
