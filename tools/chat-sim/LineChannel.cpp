#include "tools/chat-sim/LineChannel.h"

#include <cstdio>

namespace chatsim {

LineChannel::LineChannel(std::function<void(const std::string&)> onLine) : onLine_(std::move(onLine)) {
    channel_ = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(channel_, nullptr, nullptr);
    // A line that arrives in pieces must not block the window while it waits for the rest.
    g_io_channel_set_flags(channel_, G_IO_FLAG_NONBLOCK, nullptr);
    watch_ = g_io_add_watch(channel_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, this);
}

LineChannel::~LineChannel() {
    if (watch_) g_source_remove(watch_);
    g_io_channel_unref(channel_);
}

void LineChannel::answer(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

gboolean LineChannel::readable(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* self = static_cast<LineChannel*>(data);
    gchar* text = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL) {
        std::string line(text, length);
        g_free(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        self->onLine_(line);
        return TRUE;
    }
    g_free(text);
    if (status == G_IO_STATUS_AGAIN) return TRUE;
    // Without a reader of commands the window stays, as a desktop would start it.
    self->watch_ = 0;
    return FALSE;
}

}  // namespace chatsim
