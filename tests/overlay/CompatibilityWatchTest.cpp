/*
 * Feeds timed sequences of chat reads to a CompatibilityWatch and checks the issue it holds after
 * each read and the number of lines it has logged by the end of a sequence. Every row of the table
 * gets a fresh log capture and a fresh watch, so no row inherits a running delay or an issue
 * already reported. Times are passed in with the failed reads, so seconds go by without any
 * waiting.
 */
#include "core/overlay/CompatibilityWatch.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Issue = CompatibilityWatch::Issue;
using Health = ChatReaderHealth;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character past the last hit, so overlapping matches would count
    // separately.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// One read: failed with the reader's health, or (none) succeeded; at a time in seconds.
struct Read {
    std::optional<Health> failedWith;
    double at;
    std::optional<Issue> issueAfter;
};

// The third row shows what the delay is measured from: the good read at 3 s forgets the failure at
// 0, so the count starts at 4 s. At 8.9 s only 4.9 s have passed and nothing is reported; at 9.1 s
// it is 5.1 s.
TEST(CompatibilityWatchTest, AnIssueIsReportedOnceAndOnlyWhenItLasts) {
    const struct {
        const char* name;
        std::vector<Read> reads;
        size_t permissionLines;
        size_t layoutLines;
    } cases[] = {
        {"a lost permission at once, once",
         {{Health::permissionLost, 0, Issue::accessibilityLost}, {Health::permissionLost, 1, Issue::accessibilityLost}},
         1, 0},
        {"an unknown layout after 5 s, once",
         {{Health::layoutChanged, 0, {}},
          {Health::layoutChanged, 4.9, {}},
          {Health::layoutChanged, 5.1, Issue::whatsAppLayoutChanged},
          {Health::layoutChanged, 9, Issue::whatsAppLayoutChanged}},
         0, 1},
        {"a good read in between starts the 5 s again",
         {{Health::layoutChanged, 0, {}}, {std::nullopt, 3, {}}, {Health::layoutChanged, 4, {}}, {Health::layoutChanged, 8.9, {}},
          {Health::layoutChanged, 9.1, Issue::whatsAppLayoutChanged}},
         0, 1},
        {"a failed read of a healthy reader clears the issue",
         {{Health::permissionLost, 0, Issue::accessibilityLost}, {Health::ok, 1, {}}, {Health::permissionLost, 2, Issue::accessibilityLost}},
         2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        CompatibilityWatch watch;
        for (const auto& read : c.reads) {
            const Clock::TimePoint at{std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(read.at))};
            if (read.failedWith) {
                watch.readFailed(*read.failedWith, at);
            } else {
                watch.readSucceeded();
            }
            EXPECT_EQ(watch.issue(), read.issueAfter) << read.at;
        }
        EXPECT_EQ(occurrences(log.text(), "Accessibility permission lost"), c.permissionLines);
        EXPECT_EQ(occurrences(log.text(), "WhatsApp accessibility layout appears to have changed"), c.layoutLines);
    }
}

}  // namespace
}  // namespace quorvel
