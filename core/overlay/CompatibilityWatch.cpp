/*
 * Turns the outcomes of successive chat reads into at most one standing issue. A success clears
 * it, a lost permission sets it at once, and an unrecognised layout sets it only once the failures
 * span `layoutFailureThreshold` seconds.
 */
#include "core/overlay/CompatibilityWatch.h"

#include "core/base/Logger.h"

namespace quorvel {

namespace {

// Longer than a chat takes to open or WhatsApp to rebuild its window, when no layout is known.
constexpr double layoutFailureThreshold = 5;

}  // namespace

void CompatibilityWatch::readSucceeded() {
    firstLayoutFailure_.reset();
    issue_.reset();
}

void CompatibilityWatch::readFailed(ChatReaderHealth health, Clock::TimePoint at) {
    switch (health) {
        case ChatReaderHealth::ok:
            readSucceeded();
            return;
        case ChatReaderHealth::permissionLost:
            // Layout failures before and after a permission loss do not add up to one span.
            firstLayoutFailure_.reset();
            if (issue_ == Issue::accessibilityLost) return;
            issue_ = Issue::accessibilityLost;
            log("Accessibility permission lost");
            return;
        case ChatReaderHealth::layoutChanged:
            if (!firstLayoutFailure_) {
                firstLayoutFailure_ = at;
                return;
            }
            // With the first failure at 10 s, one at 14.9 s changes nothing and one at 15 s raises
            // the issue.
            if (secondsBetween(*firstLayoutFailure_, at) < layoutFailureThreshold || issue_ == Issue::whatsAppLayoutChanged) return;
            issue_ = Issue::whatsAppLayoutChanged;
            log("WhatsApp accessibility layout appears to have changed; transcripts paused");
            return;
    }
}

}  // namespace quorvel
