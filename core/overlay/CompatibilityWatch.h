#pragma once

#include "core/base/Clock.h"
#include "core/chatwindow/ChatAccessibilitySource.h"

#include <optional>

namespace quorvel {

// Whether the chat cannot be read for a reason the user must hear of: the accessibility permission
// lost, or a WhatsApp whose layout stays unrecognised. Each is logged once.
class CompatibilityWatch {
public:
    enum class Issue { accessibilityLost, whatsAppLayoutChanged };

    // A read without a chat, and the reader's health after it.
    void readFailed(ChatReaderHealth health, Clock::TimePoint at);
    void readSucceeded();
    std::optional<Issue> issue() const { return issue_; }

private:
    std::optional<Clock::TimePoint> firstLayoutFailure_;
    std::optional<Issue> issue_;
};

}  // namespace quorvel
