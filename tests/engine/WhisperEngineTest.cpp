/*
 * Runs the whole engine, from download through bundle preparation to transcription, on a small
 * random-weight model served from a loopback server. The fixture publishes the model with its
 * checksum and points the endpoint variable at the server, so creating a pipeline downloads into a
 * temporary base folder and writes the prepared bundle there. The tests then reload, damage or
 * write-protect that bundle and check that the engine reuses it, rebuilds it or reports a readable
 * error. Random weights give meaningless text, so results are compared between runs instead of
 * with expected words.
 */
#include "engine/WhisperEngine.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/WithoutPrivilege.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace quorvel::engine {
namespace {

// A fixed seed gives the same samples on each call, which the comparisons between runs rely on;
// the added sine keeps the signal well above silence.
std::vector<float> noise(std::size_t seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> samples(seconds * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = normal(random) + 0.3f * float(std::sin(double(i) * 0.05));
    return samples;
}

// A random-weight model served as the public tiny model from a loopback endpoint.
class WhisperEngineTest : public ::testing::Test {
protected:
    // The variable is set last, once both files are being served, and has to be in place before a
    // pipeline is created. It belongs to the whole process, so the destructor removes it again.
    WhisperEngineTest() {
        fixtures::writeRandomModel(scratch / "model.bin", {});
        modelBytes = test::readFile(scratch / "model.bin");
        server.serve("/ggml-tiny.bin", modelBytes);
        // The digest is taken over the same bytes that are served, so the download can be verified
        // against it.
        Checksum sum(ChecksumAlgorithm::sha256);
        sum.update(std::as_bytes(std::span(modelBytes.data(), modelBytes.size())));
        server.serve("/ggml-tiny.bin.sha256", sum.hex());
        ::setenv(modelEndpointVariable, server.url().c_str(), 1);
    }
    ~WhisperEngineTest() override { ::unsetenv(modelEndpointVariable); }

    Outcome<std::shared_ptr<WhisperPipeline>> create(PipelineOptions options, std::stop_token stop = {}) {
        return whisperEngine::createPipeline(ModelInDownloadBase{"tiny", base.path()}, options, stop);
    }

    std::filesystem::path bundle() const { return base / "openai_whisper-tiny" / "openai_whisper-tiny.qvmodel"; }

    // The model is generated in scratch and the engine works in base, so the engine can get the
    // file just through the server.
    test::TempDir scratch, base;
    std::string modelBytes;
    test::LoopbackServer server;
};

TEST_F(WhisperEngineTest, DownloadsPreparesAndTranscribesDeterministically) {
    auto created = create({.prewarm = true});
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    EXPECT_TRUE(std::filesystem::exists(bundle()));
    EXPECT_TRUE(whisperEngine::hasPreparedBundle(base.path(), "tiny"));
    EXPECT_TRUE(whisperEngine::hasPreparedBundle(base.path(), "openai/whisper-tiny"));  // its hub repository
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base.path(), "someone/whisper-tiny"));
    auto pipeline = created.value();
    EXPECT_EQ(pipeline->modelIdentifier(), "openai_whisper-tiny");

    const auto samples = noise(3, 1);
    auto first = pipeline->transcribe(samples, {}, {});
    ASSERT_TRUE(first.hasValue()) << first.error().description;
    ASSERT_EQ(first.value().size(), 1u);
    const auto& result = first.value()[0];
    // Which language random weights favour is arbitrary; it merely has to be one of the known
    // codes, listed once.
    EXPECT_EQ(std::count(languageCodes.begin(), languageCodes.end(), result.language), 1) << result.language;
    ASSERT_EQ(result.windows.size(), 1u);

    // A later load maps the bundle: no download, same numbers, same text.
    const auto requests = server.requests().size();
    auto again = create({});
    ASSERT_TRUE(again.hasValue());
    // An unchanged request count shows that not even the checksum was fetched again.
    EXPECT_EQ(server.requests().size(), requests);
    auto second = again.value()->transcribe(samples, {}, {});
    ASSERT_TRUE(second.hasValue());
    EXPECT_EQ(second.value()[0].text, result.text);
    EXPECT_EQ(second.value()[0].windows[0].tokens, result.windows[0].tokens);
    EXPECT_EQ(second.value()[0].language, result.language);

    // A bundle scribbled on is found out at the next load and prepared again from the model file.
    std::string scribbled = test::readFile(bundle());
    // Overwrites 4,096 bytes in the middle and keeps the length and both ends, so the damage shows
    // neither in the file size nor at its start.
    for (std::size_t i = scribbled.size() / 2; i < scribbled.size() / 2 + 4096; ++i) scribbled[i] = char(i * 7);
    test::writeFile(bundle(), scribbled);
    auto repaired = create({});
    ASSERT_TRUE(repaired.hasValue()) << repaired.error().description;
    EXPECT_NE(test::readFile(bundle()), scribbled);
    auto third = repaired.value()->transcribe(samples, {}, {});
    ASSERT_TRUE(third.hasValue());
    // Equal tokens show that the rebuilt bundle holds the same model as the first one.
    EXPECT_EQ(third.value()[0].windows[0].tokens, result.windows[0].tokens);
}

TEST_F(WhisperEngineTest, PreparesFromADownloadedFolderWithoutTheNetwork) {
    auto folder = whisperEngine::download("tiny", base.path(), {}, {});
    ASSERT_TRUE(folder.hasValue());
    ::unsetenv(modelEndpointVariable);
    // With the endpoint variable gone and downloads disallowed, the files in the folder have to be
    // enough.
    auto created = whisperEngine::createPipeline(ModelFolder{folder.value()}, {.prewarm = true, .download = false}, {});
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    EXPECT_TRUE(std::filesystem::exists(bundle()));
    auto prepareOnly = whisperEngine::createPipeline(ModelFolder{folder.value()}, {.load = false, .download = false}, {});
    ASSERT_TRUE(prepareOnly.hasValue());
    // Preparing without loading succeeds with a null pipeline, so a caller using load = false must
    // not dereference the value.
    EXPECT_EQ(prepareOnly.value(), nullptr);
}

// A read-only models folder that holds an intact prepared bundle failed with "cannot write ….part".
TEST_F(WhisperEngineTest, AReadOnlyFolderUsesItsPreparedBundleWhenAskedToPrepareAgain) {
    ASSERT_TRUE(create({.prewarm = true}).hasValue());
    const auto folder = bundle().parent_path();
    // The write time is kept to tell a reused bundle from one rewritten with the same contents.
    const auto written = std::filesystem::last_write_time(bundle());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    // Declared outside the inner scope so that the result outlives it; the cancelled start value
    // would fail the check below if it were never replaced.
    Outcome<std::shared_ptr<WhisperPipeline>> created = Cancelled{};
    {
        // Permission bits do not hold back root, so the attempt is made without that privilege,
        // and just for this block.
        const test::WithoutPrivilege user;
        created = create({.prewarm = true});
    }
    // Write permission comes back before the first assertion, because a failing ASSERT returns at
    // once and would leave a folder whose contents cannot be deleted.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    EXPECT_TRUE(created.value()->transcribe(noise(2, 3), {}, {}).hasValue());
    EXPECT_EQ(std::filesystem::last_write_time(bundle()), written);
    EXPECT_FALSE(std::filesystem::exists(bundle().string() + ".part"));
}

TEST_F(WhisperEngineTest, ErrorsAndCancellation) {
    auto absent = create({.download = false});
    ASSERT_TRUE(absent.isError());
    EXPECT_EQ(absent.error().description, "The speech model openai_whisper-tiny is not downloaded.");

    std::stop_source stop;
    stop.request_stop();
    // The stop was requested beforehand, so creation must report cancellation and not an error.
    EXPECT_TRUE(create({}, stop.get_token()).isCancelled());

    // A damaged bundle is prepared again from the model file.
    ASSERT_TRUE(create({}).hasValue());
    test::writeFile(bundle(), "damaged");
    ASSERT_TRUE(create({}).hasValue());
    // The damaged file held 7 bytes, so a size above a million shows that the bundle was really
    // written again.
    EXPECT_GT(std::filesystem::file_size(bundle()), 1'000'000u);

    // A model file that is not one gives the reader's reason.
    const auto folder = base / "openai_whisper-mine";
    std::filesystem::create_directories(folder);
    // Cutting at 1,000 bytes leaves the start of the file readable and ends inside the filters:
    // from offset 56, 1000 - 56 = 944 bytes remain, the number in the expected message.
    test::writeFile(folder / "ggml-mine.bin", modelBytes.substr(0, 1000));
    auto broken = whisperEngine::createPipeline(ModelFolder{folder}, {.download = false}, {});
    ASSERT_TRUE(broken.isError());
    EXPECT_EQ(broken.error().description,
              "The speech model openai_whisper-mine cannot be used: The model file is truncated: the mel filters needs "
              "64320 bytes at offset 56 but only 944 remain.");
}

TEST_F(WhisperEngineTest, ATranscriptionStopsWhenAsked) {
    auto created = create({});
    ASSERT_TRUE(created.hasValue());
    std::stop_source stop;
    stop.request_stop();
    // The pipeline itself loaded normally, so the cancellation comes from the token given to
    // transcribe.
    EXPECT_TRUE(created.value()->transcribe(noise(2, 3), {}, stop.get_token()).isCancelled());
}

}  // namespace
}  // namespace quorvel::engine
