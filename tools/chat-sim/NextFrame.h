#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace chatsim {

// Runs `then` once `widget`'s window has laid out and painted a new frame, so that what it reports
// is what is on screen. Falls back to running it after `fallbackMs` when no frame comes (an
// unmapped window paints none).
void afterNextFrame(GtkWidget* widget, std::function<void()> then, guint fallbackMs = 500);

// Runs `then` after the first frame painted once the X server has mapped the window (call it before
// the main loop runs); when that has not happened within `limitMs`, after that.
void afterFirstFrame(GtkWidget* window, std::function<void()> then, guint limitMs = 5000);

}  // namespace chatsim
