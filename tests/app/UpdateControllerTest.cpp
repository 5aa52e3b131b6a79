/*
 * Checks an update check from feed text to opened page. The first two tests call the feed parser
 * and the version comparison directly with tables of inputs. The last one runs a whole check
 * through the controller, with a function in place of the download and a fake desktop that
 * supplies the user's answer and records alerts and opened addresses. The feed function is held
 * back by a promise, so the busy state can be observed before the result arrives.
 */
#include "app/UpdateController.h"
#include "app/UpdateFeed.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeDesktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvel {
namespace {

// A release needs both a non-empty version and an https address; a missing version, another scheme
// or text that is not a JSON object gives no value. Spaces around the version are trimmed, so "
// 2.0.1 " yields "2.0.1".
TEST(UpdateFeedTest, OnlyAVersionWithASecureAddressIsARelease) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
    };
    // The javascript case uses the delimiter j because its text contains a parenthesis followed by
    // a quote, which would end a plain raw string early.
    const std::vector<Case> cases = {
        {R"({"version": "1.3", "url": "https://quorvel.app/download"})", "1.3"},
        {R"({"version": " 2.0.1 ", "url": "https://quorvel.app/d?x=1"})", "2.0.1"},
        {R"({"version": "1.3", "url": "http://quorvel.app/download"})", std::nullopt},
        {R"({"version": "1.3", "url": "file:///etc/passwd"})", std::nullopt},
        {R"j({"version": "1.3", "url": "javascript:alert(1)"})j", std::nullopt},
        {R"({"version": "", "url": "https://quorvel.app/download"})", std::nullopt},
        {R"({"url": "https://quorvel.app/download"})", std::nullopt},
        {R"(["1.3"])", std::nullopt},
        {"<html>not found</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, version] : cases) {
        const auto release = parseUpdateFeed(body);
        EXPECT_EQ(release.hasValue(), version.has_value()) << body;
        // EXPECT_EQ above does not stop the test, so both sides are checked before either value is
        // read.
        if (release.hasValue() && version) {
            EXPECT_EQ(release.value().version, *version) << body;
        }
    }
}

// Parts compare as numbers: 10 beats 9, so 1.10 is newer than 1.9 although it sorts first as text.
// A missing part counts as zero, which makes 1.2 and 1.2.0 equal, and a current version without
// numbers, such as "dev", is older than 1.2.
TEST(UpdateFeedTest, VersionsCompareNumberByNumber) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    for (const auto& [candidate, current, newer] : std::vector<Case>{{"1.10", "1.9", true},
                                                                     {"1.9", "1.10", false},
                                                                     {"1.2", "1.2.0", false},
                                                                     {"1.2.1", "1.2", true},
                                                                     {"2", "1.99.99", true},
                                                                     {"1.3-beta", "1.2", true},
                                                                     {"1.2", "1.2", false},
                                                                     {"1.2", "dev", true}}) {
        EXPECT_EQ(isNewerVersion(candidate, current), newer) << candidate << " vs " << current;
    }
}

TEST(UpdateControllerTest, TellsTheUserWhatTheFeedSaysAndOpensTheDownloadOnlyWhenAsked) {
    struct Case {
        Outcome<std::string> feed;
        // Index of the button the user picks: with a newer version on offer, 0 opens the download
        // and 1 does not.
        std::size_t answer;
        std::string title;
        bool opensDownload;
    };
    const std::string newer = R"({"version": "1.3", "url": "https://quorvel.app/download"})";
    const std::vector<Case> cases = {
        {newer, 0, "Quorvel 1.3 is available", true},
        {newer, 1, "Quorvel 1.3 is available", false},
        {std::string(R"({"version": "1.2", "url": "https://quorvel.app/download"})"), 0, "You're up to date", false},
        {Error{"UpdateFeed", 1, "Couldn't resolve host name"}, 0, "Can't check for updates", false},
        {std::string("garbage"), 0, "Can't check for updates", false},
    };
    for (const auto& [feed, answer, title, opensDownload] : cases) {
        auto desktop = std::make_shared<test::FakeDesktop>();
        // Queued before the check starts, so the answer is there when the alert appears. The last
        // three cases also answer 0, yet no address may be opened for them.
        desktop->answers.push_back(answer);
        // The feed answers only once the test has seen the check running.
        std::promise<void> release;
        // The running version is 1.2, so a feed with 1.3 offers an update and one with 1.2 does
        // not. The future is shared because the function object may have to be copied, which a
        // plain std::future would forbid.
        UpdateController controller("https://quorvel.app/feed.json", "1.2", desktop,
                                    [feed, released = release.get_future().share()](const std::string&) {
                                        // The time limit keeps a broken run from hanging: if the
                                        // feed were fetched on the calling thread, the test could
                                        // never reach set_value.
                                        released.wait_for(std::chrono::seconds(10));
                                        return feed;
                                    });
        controller.checkForUpdates();
        // Reliable only because the feed is still held back; otherwise the check might already be
        // over.
        EXPECT_FALSE(controller.canCheckForUpdates());
        release.set_value();
        // Has to be an ASSERT, since front() on an empty list below would be undefined.
        ASSERT_TRUE(test::waitUntil([&] { return !desktop->alerts.empty(); })) << title;
        EXPECT_TRUE(controller.canCheckForUpdates());
        EXPECT_EQ(desktop->alerts.front().message, title);
        EXPECT_EQ(desktop->urls.size(), opensDownload ? 1U : 0U) << title;
        if (opensDownload) {
            EXPECT_EQ(desktop->urls.front().toString().toStdString(), "https://quorvel.app/download");
        }
    }
}

}  // namespace
}  // namespace quorvel
