#include "platform/X11ErrorTrap.h"

namespace quorvel::platform {

namespace {

X11ErrorTrap* innermost = nullptr;

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display)
    : display_(display), previous_(XSetErrorHandler(&X11ErrorTrap::handle)), outer_(innermost) {
    innermost = this;
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
    innermost = outer_;
}

int X11ErrorTrap::handle(Display* display, XErrorEvent* error) {
    const X11ErrorTrap* outermost = innermost;
    for (auto* trap = innermost; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) return 0;
        outermost = trap;
    }
    if (outermost == nullptr || outermost->previous_ == nullptr) return 0;
    return outermost->previous_(display, error);
}

}  // namespace quorvel::platform
