#pragma once

#include "core/chatwindow/ChatSnapshot.h"

#include <string>

namespace quorvel {

class CardPlacer;

// The overlay's lines in the log: each said once until another replaces it, and with WA_TRACE
// set, every update with the chat's name.
class OverlayStatusLog {
public:
    OverlayStatusLog();

    // Logs `line` unless it was the last one.
    void once(const std::string& line);
    // The cards a layout showed, at full reads (every update when tracing).
    void layout(const ChatSnapshot& snapshot, size_t matched, const CardPlacer& cards, bool fullRead);

private:
    const bool trace_;
    std::string last_;
};

}  // namespace quorvel
