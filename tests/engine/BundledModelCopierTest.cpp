/*
 * Copies a bundled model file into the folder layout of downloaded models and checks the outcome
 * on disk. The fixture writes a generated file where the copier looks for the model and puts that
 * file's size and checksum into its own copy of the catalogue entry. Each call of copy() makes a
 * new copier, so what carries over from one call to the next is the files. The tests change source
 * or target between calls and look at the outcome, the reported progress and what is left in the
 * target folder.
 */
#include "engine/BundledModelCopier.h"
#include "engine/Checksum.h"
#include "engine/EngineError.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;

// The demo model's entry over a bundled file of our own: 2.5 MB, so the copy takes several steps.
class BundledModelCopierTest : public ::testing::Test {
protected:
    // Size and checksum have to describe the generated body, since the copier compares the file
    // with the entry. The temporary folders are members, so they exist before this constructor's
    // body writes into one.
    BundledModelCopierTest() : model(*catalogue::find(demoModelIdentifier)), body(randomBytes(2'500'000)) {
        model.bytes = body.size();
        model.sha1 = Checksum::ofBytes(ChecksumAlgorithm::sha1, body);
        test::writeFile(source(), body);
    }

    static std::string randomBytes(std::size_t n) {
        // A fixed seed gives the same bytes in each run, so a failure can be repeated.
        std::mt19937 random(7);
        std::string bytes(n, '\0');
        for (char& c : bytes) c = char(random());
        return bytes;
    }

    // By default there is no progress callback, and an empty stop token can never ask for a stop.
    Outcome<fs::path> copy(const DownloadProgress& progress = {}, std::stop_token stop = {}) {
        return BundledModelCopier(bundled.path()).copy(model, base.path(), progress, stop);
    }

    fs::path source() const { return bundled / model.fileName; }
    fs::path folder() const { return base / model.identifier; }
    fs::path target() const { return folder() / model.fileName; }

    CatalogueEntry model;
    std::string body;
    test::TempDir bundled, base;
};

TEST_F(BundledModelCopierTest, CopiesIntoTheDownloadLayoutAndReportsProgress) {
    std::vector<double> reports;
    auto outcome = copy([&](double p) { reports.push_back(p); });
    ASSERT_TRUE(outcome.hasValue()) << outcome.error().description;
    EXPECT_EQ(outcome.value(), folder());
    EXPECT_EQ(test::readFile(target()), body);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1) << "no part left";
    ASSERT_GE(reports.size(), 3u);
    // The first report must come before the copy is complete; three reports of 1.0 would otherwise
    // pass the other checks.
    EXPECT_LT(reports.front(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 1.0);

    // A copy in place is verified and kept, the bundled file not read again.
    fs::remove(source());
    ASSERT_TRUE(copy().hasValue());

    // An earlier copy (of a model since trained again) is replaced.
    test::writeFile(source(), body);
    // The text matches neither the size nor the checksum of the entry, so the file in place must
    // not be kept.
    test::writeFile(target(), "an older demo model");
    ASSERT_TRUE(copy().hasValue());
    EXPECT_EQ(test::readFile(target()), body);
}

TEST_F(BundledModelCopierTest, ABundledFileThatCannotBeUsedLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<DownloadError::Case> error;  // absent: cancelled
        std::string says;
    };
    const std::vector<Case> cases = {
        {"missing", [this] { fs::remove(source()); }, DownloadError::Case::sourceMissing,
         "The bundled speech model " + source().string() + " cannot be read: No such file or directory."},
        {"damaged",
         [this] {
             auto damaged = body;
             // Flips a single bit and keeps the length, so the size looks right and only the
             // checksum can tell.
             damaged[2'000'000] ^= 1;
             test::writeFile(source(), damaged);
         },
         DownloadError::Case::checksumMismatch,
         "The bundled speech model " + source().string() + " is damaged or not the one the catalogue lists"},
        {"cancelled halfway", [] {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The case before may have removed or damaged the source. The target folder needs no such
        // reset, as each round ends by checking that it is empty.
        test::writeFile(source(), body);
        c.arrange();
        std::stop_source stop;
        auto outcome = copy([&](double p) {
            // Acts only in the case without an expected error: the first report above 0.3 asks for
            // the stop, and the copy has to notice it before it finishes. Asking again on later
            // reports has no effect.
            if (p > 0.3 && !c.error) stop.request_stop();
        }, stop.get_token());
        if (c.error) {
            ASSERT_TRUE(outcome.isError()) << c.what;
            EXPECT_TRUE(DownloadError::matches(outcome.error(), *c.error)) << c.what << ": " << outcome.error().description;
            EXPECT_EQ(outcome.error().description.rfind(c.says, 0), 0u) << c.what << ": " << outcome.error().description;
        } else {
            EXPECT_TRUE(outcome.isCancelled()) << c.what;
        }
        // is_empty throws for a path that does not exist, so the folder itself must be there in
        // each case, even when the source was missing from the start.
        EXPECT_TRUE(fs::is_empty(folder())) << c.what;
    }
}

}  // namespace
}  // namespace quorvel::engine
