/*
 * Delays a callback until a window has painted, with one heap record per request. A first-frame
 * request waits for map-event or its limit, then hands its callback to the next-frame wait, which
 * ends on after-paint or a fallback timer. Whichever source fires first disconnects the other and
 * deletes the record, so the callback runs once.
 */
#include "tools/chat-sim/NextFrame.h"

namespace chatsim {

namespace {

struct Waiting {
    std::function<void()> then;
    GdkFrameClock* clock = nullptr;
    gulong painted = 0;
    guint fallback = 0;
};

void finish(Waiting* waiting) {
    if (waiting->painted) g_signal_handler_disconnect(waiting->clock, waiting->painted);
    if (waiting->fallback) g_source_remove(waiting->fallback);
    if (waiting->clock) g_object_unref(waiting->clock);
    // Moved to a local so that the record can be freed before the callback runs.
    auto then = std::move(waiting->then);
    delete waiting;
    then();
}

void afterPaint(GdkFrameClock*, gpointer data) { finish(static_cast<Waiting*>(data)); }

gboolean fallbackPassed(gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    // Returning G_SOURCE_REMOVE ends this source; a zero id keeps finish from removing it as well.
    waiting->fallback = 0;
    finish(waiting);
    return G_SOURCE_REMOVE;
}

struct Mapping {
    GtkWidget* window;
    std::function<void()> then;
    gulong mapped = 0;
    guint limit = 0;
};

void mapped(Mapping* mapping) {
    g_signal_handler_disconnect(mapping->window, mapping->mapped);
    if (mapping->limit) g_source_remove(mapping->limit);
    // The frame wait starts its own timer here, so with the defaults the callback can come about
    // 5000 + 500 ms after the request.
    afterNextFrame(mapping->window, std::move(mapping->then));
    delete mapping;
}

gboolean mapEvent(GtkWidget*, GdkEvent*, gpointer data) {
    mapped(static_cast<Mapping*>(data));
    return FALSE;
}

gboolean mapLimitPassed(gpointer data) {
    auto* mapping = static_cast<Mapping*>(data);
    mapping->limit = 0;
    mapped(mapping);
    return G_SOURCE_REMOVE;
}

}  // namespace

void afterFirstFrame(GtkWidget* window, std::function<void()> then, guint limitMs) {
    auto* mapping = new Mapping{window, std::move(then)};
    mapping->mapped = g_signal_connect(window, "map-event", G_CALLBACK(mapEvent), mapping);
    mapping->limit = g_timeout_add(limitMs, mapLimitPassed, mapping);
}

void afterNextFrame(GtkWidget* widget, std::function<void()> then, guint fallbackMs) {
    auto* waiting = new Waiting{std::move(then)};
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
        waiting->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
        waiting->painted = g_signal_connect(clock, "after-paint", G_CALLBACK(afterPaint), waiting);
    }
    waiting->fallback = g_timeout_add(fallbackMs, fallbackPassed, waiting);
    gtk_widget_queue_draw(widget);
}

}  // namespace chatsim
