#include "core/overlay/OverlayStatusLog.h"

#include "core/base/Logger.h"
#include "core/base/UnicodeText.h"
#include "core/overlay/CardPlacer.h"

#include <QtGlobal>

namespace quorvel {

OverlayStatusLog::OverlayStatusLog() : trace_(qEnvironmentVariableIsSet("WA_TRACE")) {}

void OverlayStatusLog::once(const std::string& line) {
    if (line == last_) return;
    last_ = line;
    log(line);
}

void OverlayStatusLog::layout(const ChatSnapshot& snapshot, size_t matched, const CardPlacer& cards, bool fullRead) {
    std::string label;
    if (trace_) {
        label = snapshot.chat;
    } else if (fullRead) {
        label = "len=" + std::to_string(unicode::characterCount(unicode::fromUtf8(snapshot.chat)));
    } else {
        return;
    }
    std::string line = "chat=" + label + " bubbles=" + std::to_string(snapshot.bubbles.size()) +
                       " matched=" + std::to_string(matched) + " cards=";
    // The placer keeps the shown cards by note id, in order.
    bool first = true;
    for (const auto& entry : cards.panels()) {
        line += (first ? "" : " ") + cards.cardDescription(entry.first);
        first = false;
    }
    if (trace_) {
        log(std::string(fullRead ? "FULL " : "fast ") + "v=" + std::to_string(static_cast<long long>(snapshot.velocity)) + " " + line);
        return;
    }
    once(line);
}

}  // namespace quorvel
