/*
 * Exercises the download of a ggml model from a loopback server: checksum check, progress,
 * resuming, cancelling, and what is left on disk after each kind of failure. The fixture serves
 * random bytes as the model together with their SHA-256, since the downloader judges the file by
 * its digest and not by its content. Data is collected in a ".part" file and appears under the
 * final name only once verified, so most tests look at both paths. Server routes, the model entry
 * and the folder are shared within a test, and tests that run several cases have to reset them in
 * between.
 */
#include "engine/Checksum.h"
#include "engine/ModelDownloader.h"
#include "engine/WhisperEngine.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include <sys/resource.h>

namespace quorvel::engine {
namespace {

class ModelDownloaderTest : public ::testing::Test {
protected:
    // The entry is a copy of the catalogue's, so a test may change its file name. The checksum
    // file has the digest, two spaces and the name, as sha256sum writes it; other tests serve the
    // bare digest, which is accepted as well.
    ModelDownloaderTest() : model(*catalogue::find("tiny")), body(randomBytes(300'000)) {
        server.serve("/" + model.fileName, body);
        server.serve("/" + model.fileName + ".sha256", Checksum::ofBytes(ChecksumAlgorithm::sha256, body) + "  " + model.fileName + "\n");
    }

    // The seed is fixed, so equal lengths give equal bytes and a longer result begins with the
    // shorter one.
    static std::string randomBytes(std::size_t n) {
        std::mt19937 random(5);
        std::string bytes(n, '\0');
        for (char& c : bytes) c = char(random());
        return bytes;
    }

    // Each call builds a new ModelDownloader, so a resumed transfer has to work from what the
    // earlier call left in the folder.
    Outcome<std::filesystem::path> download(const DownloadProgress& progress = {}, std::stop_token stop = {}) {
        return ModelDownloader(server.url()).download(model, base.path(), progress, stop);
    }

    // These paths are computed from the model entry at each call, so they follow a test that
    // changes the file name.
    std::filesystem::path folder() const { return base / model.identifier; }
    std::filesystem::path target() const { return folder() / model.fileName; }
    std::filesystem::path part() const { return folder() / (model.fileName + ".part"); }
    // Counts exact matches of the model's path, which leaves out requests for its ".sha256" file.
    int bodyRequests() const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.path == "/" + model.fileName;
        return n;
    }

    CatalogueEntry model;
    std::string body;
    test::LoopbackServer server;
    test::TempDir base;
};

TEST_F(ModelDownloaderTest, DownloadsVerifiesAndReportsProgress) {
    std::vector<double> reports;
    auto outcome = download([&](double p) { reports.push_back(p); });
    ASSERT_TRUE(outcome.hasValue()) << outcome.error().description;
    EXPECT_EQ(outcome.value(), folder());
    EXPECT_EQ(test::readFile(target()), body);
    EXPECT_FALSE(std::filesystem::exists(part()));
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 1.0);

    // A model already in place is verified, not fetched again.
    ASSERT_TRUE(download().hasValue());
    // Still one after two downloads: the second was satisfied by the file on disk.
    EXPECT_EQ(bodyRequests(), 1);
}

TEST_F(ModelDownloaderTest, ResumesAnInterruptedTransfer) {
    // The connection is cut once, after 100,000 of the 300,000 bytes, so the next request can
    // succeed.
    server.dropNextAfter("/" + model.fileName, 100'000);
    auto first = download();
    ASSERT_TRUE(first.isError());
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_EQ(std::filesystem::file_size(part()), 100'000u);

    std::vector<double> reports;
    auto second = download([&](double p) { reports.push_back(p); });
    ASSERT_TRUE(second.hasValue()) << second.error().description;
    EXPECT_EQ(test::readFile(target()), body);
    // The body is the last thing requested, and its range starts at the first byte not yet on
    // disk.
    EXPECT_EQ(server.requests().back().rangeStart, std::optional<std::size_t>(100'000));
    // 100,000 of 300,000 bytes were already there, so the first report is about one third; the
    // small margin allows for rounding.
    EXPECT_GE(reports.front(), 1.0 / 3.0 - 1e-9);  // counted from the bytes already there
}

TEST_F(ModelDownloaderTest, StartsOverWhenTheServerCannotResume) {
    server.dropNextAfter("/" + model.fileName, 100'000);
    ASSERT_TRUE(download().isError());
    // The server now sends the whole body although a range was asked for. Appending it to the part
    // would give 400,000 bytes, so equal content below proves that the old part was discarded.
    server.setIgnoreRanges(true);
    auto outcome = download();
    ASSERT_TRUE(outcome.hasValue()) << outcome.error().description;
    EXPECT_EQ(test::readFile(target()), body);
}

TEST_F(ModelDownloaderTest, FailuresLeaveNoFileUnderTheFinalName) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string description;
        // Only an interrupted transfer leaves bytes worth resuming; a damaged file is removed, and
        // the other cases fail before any model data arrives.
        bool keepsPart;
    };
    const std::vector<Case> cases = {
        {"checksum mismatch", [&] { server.serve("/" + model.fileName + ".sha256", std::string(64, 'a')); },
         "The downloaded model ggml-tiny.bin is damaged (its checksum does not match) and was removed.", false},
        {"no checksum file", [&] { server.serve("/" + model.fileName + ".sha256", "none"); },
         "The model server's checksum file ggml-tiny.bin.sha256 holds no SHA-256 digest.", false},
        {"missing model", [&] { server.serve("/" + model.fileName, ""); model.fileName = "ggml-none.bin"; },
         "The model server answered HTTP 404 for ggml-none.bin.sha256.", false},
        {"model file missing",
         [&] {
             // The checksum exists under this name but the model does not, so the failure comes
             // from the second request and not the first.
             model.fileName = "ggml-none.bin";
             server.serve("/ggml-none.bin.sha256", Checksum::ofBytes(ChecksumAlgorithm::sha256, body));
         },
         "The model server answered HTTP 404 for " + server.url() + "/ggml-none.bin.", false},
        {"interrupted", [&] { server.dropNextAfter("/" + model.fileName, 1000); },
         "The model could not be downloaded (" + server.url() + "/ggml-tiny.bin): Transferred a partial file.", true},
    };
    for (const auto& c : cases) {
        // Some cases rename the model; the copy lets the loop undo that once the paths have been
        // checked under the changed name.
        const CatalogueEntry original = model;
        c.arrange();
        auto outcome = download();
        ASSERT_TRUE(outcome.isError()) << c.what;
        const auto& description = outcome.error().description;
        // Searching backwards from position 0 matches only at the start, so the text may go on, as
        // it does with the advice checked next.
        EXPECT_EQ(description.rfind(c.description, 0), 0u) << c.what << ": " << description;
        if (c.description.find("damaged") == std::string::npos) {
            // A transfer that failed tells the user how to provide the model without it.
            EXPECT_NE(description.find("place " + model.fileName + " in " + folder().string() + ", or set QUORVEL_MODEL_ENDPOINT"),
                      std::string::npos) << description;
        }
        EXPECT_FALSE(std::filesystem::exists(target())) << c.what;
        EXPECT_EQ(std::filesystem::exists(part()), c.keepsPart) << c.what;
        // The reset matters for the next case: a part left here would be resumed. The model is
        // restored before the routes, because they are built from its file name.
        std::filesystem::remove_all(folder());
        model = original;
        server.serve("/" + model.fileName, body);
        server.serve("/" + model.fileName + ".sha256", Checksum::ofBytes(ChecksumAlgorithm::sha256, body));
    }
    // Port 1 on loopback is expected to have no listener, so the connection itself fails.
    auto unreachable = ModelDownloader("http://127.0.0.1:1").download(model, base.path(), {}, {});
    ASSERT_TRUE(unreachable.isError());
    EXPECT_NE(unreachable.error().description.find("could not be downloaded"), std::string::npos);
}

// A full disk, imitated by a file-size limit: the error says so, and the part stays for later.
TEST_F(ModelDownloaderTest, AFailedWriteKeepsThePartForLater) {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which would end the test process by default. With the
    // signal ignored, the write fails with the "File too large" error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The
    // 300,000-byte body cannot fit under it.
    limited.rlim_cur = 50'000;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    auto outcome = download();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal handling belong to the whole process, so both are restored before
    // the first assertion, which may leave the test early.
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(outcome.isError());
    EXPECT_EQ(outcome.error().description, "The model could not be saved to " + part().string() + ": File too large.");
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_TRUE(std::filesystem::exists(part()));
    ASSERT_TRUE(download().hasValue());
    EXPECT_EQ(test::readFile(target()), body);
}

TEST_F(ModelDownloaderTest, AFileThatIsNotTheModelIsKeptAsideNeverDeleted) {
    std::filesystem::create_directories(folder());
    test::writeFile(target(), "the user's own file");
    // A file that fails verification is renamed, and the download then takes its place.
    const auto aside = folder() / (model.fileName + ".unverified");
    ASSERT_TRUE(download().hasValue());
    EXPECT_EQ(test::readFile(target()), body);
    EXPECT_EQ(test::readFile(aside), "the user's own file");

    // With the server unable to help, the error says what became of the placed file.
    std::filesystem::remove(target());
    test::writeFile(target(), "another copy");
    // The redirect leads to a path that is not served, so no model can be fetched. The first aside
    // name is still taken, hence the "-2" below; neither of the user's files is overwritten.
    server.serve("/" + model.fileName, "");
    server.redirect("/" + model.fileName, "/gone");
    const auto failed = download();
    ASSERT_TRUE(failed.isError());
    // Compared as a prefix, because the reason the download failed follows this sentence.
    EXPECT_EQ(failed.error().description.rfind("The model file " + model.fileName + " in " + folder().string() +
                                                   " does not match the model " + model.identifier + "; it was kept as " +
                                                   model.fileName + ".unverified-2. ", 0), 0u) << failed.error().description;
    EXPECT_EQ(test::readFile(folder() / (model.fileName + ".unverified-2")), "another copy");
}

TEST_F(ModelDownloaderTest, AServerCannotMakeTheDownloadEndless) {
    struct Case {
        const char* what;
        std::function<void(test::LoopbackServer&)> arrange;
        DownloadLimits limits;
        std::string says;
    };
    const std::string file = "/" + model.fileName;
    // In each case the served checksum is right, so the refusal has to come from a limit: 300,000
    // bytes against 200,000 allowed, a path that redirects to itself, or a rate kept below 100
    // kB/s for a second.
    const Case cases[] = {
        {"more bytes than the model can have", [](auto&) {}, DownloadLimits{.hardMaximumBytes = 200'000},
         "The model server sent more than the 200000 bytes this model can have"},
        {"a redirect loop", [&](auto& s) { s.redirect(file, file); }, DownloadLimits{}, "too many redirects (more than 10)"},
        {"a trickle", [](auto& s) { s.setPause(std::chrono::milliseconds(500)); },
         DownloadLimits{.lowSpeedBytesPerSecond = 100'000, .lowSpeedSeconds = 1}, "the server sent less than 100 kB/s for 1 seconds"},
    };
    for (const auto& c : cases) {
        // A server per case keeps the redirect and the pause from affecting the next one.
        test::LoopbackServer hostile;
        hostile.serve(file, body);
        hostile.serve(file + ".sha256", Checksum::ofBytes(ChecksumAlgorithm::sha256, body));
        c.arrange(hostile);
        const auto outcome = ModelDownloader(hostile.url(), c.limits).download(model, base.path(), {}, {});
        ASSERT_TRUE(outcome.isError()) << c.what;
        EXPECT_NE(outcome.error().description.find(c.says), std::string::npos) << c.what << ": " << outcome.error().description;
        EXPECT_FALSE(std::filesystem::exists(target())) << c.what;
        std::filesystem::remove_all(folder());
    }
}

TEST_F(ModelDownloaderTest, LinksPlantedInTheModelFolderAreNeverWrittenThrough) {
    std::filesystem::create_directories(folder());
    const auto victim = base / "victim";
    test::writeFile(victim, "precious");
    // The link sits where the downloader puts its partial file. Opening that name and following
    // the link would overwrite the file it points to, so the victim's content is checked as well
    // as the model's.
    std::filesystem::create_symlink(victim, part());
    ASSERT_TRUE(download().hasValue());
    EXPECT_EQ(test::readFile(target()), body);
    EXPECT_EQ(test::readFile(victim), "precious");
}

TEST_F(ModelDownloaderTest, StopsWhenCancelled) {
    // The larger body and the pauses keep the transfer running long enough for the stop to arrive
    // in the middle of it.
    server.serve("/" + model.fileName, randomBytes(2'000'000));
    server.setPause(std::chrono::milliseconds(5));
    std::stop_source stop;
    // Waiting for progress above zero makes sure the stop comes after data has begun to arrive,
    // not before the transfer.
    auto outcome = download([&](double p) { if (p > 0) stop.request_stop(); }, stop.get_token());
    EXPECT_TRUE(outcome.isCancelled());
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(ModelDownloaderTest, TheEnvironmentRedirectsTheEndpoint) {
    // Holds only if the variable is not set in the environment the tests run in.
    EXPECT_EQ(ModelDownloader::currentEndpoint(), defaultModelEndpoint);
    ::setenv(modelEndpointVariable, server.url().c_str(), 1);
    // No server address is passed here, so reaching the loopback server proves that the variable
    // was read. It is cleared again before the assertions, so that a failure does not leave it set
    // for later tests.
    auto outcome = whisperEngine::download("openai_whisper-tiny", base.path(), {}, {});
    ::unsetenv(modelEndpointVariable);
    ASSERT_TRUE(outcome.hasValue()) << outcome.error().description;
    EXPECT_EQ(test::readFile(target()), body);
    EXPECT_EQ(whisperEngine::download("huge", base.path(), {}, {}).error().description, "There is no speech model called huge.");
}

}  // namespace
}  // namespace quorvel::engine
