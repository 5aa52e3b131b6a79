#pragma once

namespace quorvel::platform {

// Whether a compositing manager runs on the application's X11 screen, so that translucent windows
// blend with what lies beneath them. False without an X11 display. Main thread.
bool compositingManagerRunning();

}  // namespace quorvel::platform
