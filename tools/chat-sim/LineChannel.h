#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace chatsim {

// Commands as lines on standard input, answers as lines on standard output, each flushed at once.
class LineChannel {
public:
    explicit LineChannel(std::function<void(const std::string&)> onLine);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    static void answer(const std::string& line);

private:
    static gboolean readable(GIOChannel* channel, GIOCondition condition, gpointer self);

    std::function<void(const std::string&)> onLine_;
    GIOChannel* channel_;
    guint watch_;
};

}  // namespace chatsim
