#include "engine/ModelFile.h"
#include "engine/PreparedBundle.h"
#include "engine/WhisperEngine.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace quorvel::engine {
namespace {

constexpr std::uint64_t gigabyte = 1ull << 30;

TEST(ModelCatalogueTest, RecommendsWhatTheMachineRunsInHalfOfRealTime) {
    struct Case {
        unsigned cores;
        std::uint64_t memory;
        std::string defaultModel;
        bool smallSupported;
    };
    const std::vector<Case> cases = {
        {1, 2 * gigabyte, "openai_whisper-base", false},
        {2, 8 * gigabyte, "openai_whisper-base", false},
        {4, 16 * gigabyte, "openai_whisper-small", true},
        {8, 32 * gigabyte, "openai_whisper-large-v3-v20240930_turbo", true},
        {8, 6 * gigabyte, "openai_whisper-small", true},  // the turbo model's weights would not fit
        {1, 256 << 20, "openai_whisper-tiny", false},
    };
    for (const auto& c : cases) {
        const auto recommendation = catalogue::recommend({c.cores, c.memory});
        EXPECT_EQ(recommendation.defaultModel, c.defaultModel) << c.cores << " cores";
        const auto& supported = recommendation.supported;
        EXPECT_EQ(std::count(supported.begin(), supported.end(), "openai_whisper-small"), c.smallSupported ? 1 : 0);
        EXPECT_EQ(std::count(supported.begin(), supported.end(), c.defaultModel), c.defaultModel == "openai_whisper-tiny" ? 0 : 1);
    }
    EXPECT_EQ(catalogue::find("base")->fileName, "ggml-base.bin");
    EXPECT_EQ(catalogue::find("openai_whisper-large-v3-v20240930_turbo")->fileName, "ggml-large-v3-turbo.bin");
    EXPECT_FALSE(catalogue::find("huge"));
}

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
    WhisperEngineTest() {
        fixtures::writeRandomModel(scratch / "model.bin", {});
        modelBytes = test::readFile(scratch / "model.bin");
        server.serve("/ggml-tiny.bin", modelBytes);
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

    test::TempDir scratch, base;
    std::string modelBytes;
    test::LoopbackServer server;
};

TEST_F(WhisperEngineTest, DownloadsPreparesAndTranscribesDeterministically) {
    auto created = create({.prewarm = true});
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    EXPECT_TRUE(std::filesystem::exists(bundle()));
    EXPECT_TRUE(whisperEngine::hasPreparedBundle(base.path(), "tiny"));
    auto pipeline = created.value();
    EXPECT_EQ(pipeline->modelIdentifier(), "openai_whisper-tiny");

    const auto samples = noise(3, 1);
    auto first = pipeline->transcribe(samples, {}, {});
    ASSERT_TRUE(first.hasValue()) << first.error().description;
    ASSERT_EQ(first.value().size(), 1u);
    const auto& result = first.value()[0];
    EXPECT_EQ(std::count(languageCodes.begin(), languageCodes.end(), result.language), 1) << result.language;
    ASSERT_EQ(result.windows.size(), 1u);

    // A later load maps the bundle: no download, same numbers, same text.
    const auto requests = server.requests().size();
    auto again = create({});
    ASSERT_TRUE(again.hasValue());
    EXPECT_EQ(server.requests().size(), requests);
    auto second = again.value()->transcribe(samples, {}, {});
    ASSERT_TRUE(second.hasValue());
    EXPECT_EQ(second.value()[0].text, result.text);
    EXPECT_EQ(second.value()[0].windows[0].tokens, result.windows[0].tokens);
    EXPECT_EQ(second.value()[0].language, result.language);
}

TEST_F(WhisperEngineTest, PreparesFromADownloadedFolderWithoutTheNetwork) {
    auto folder = whisperEngine::download("tiny", base.path(), {}, {});
    ASSERT_TRUE(folder.hasValue());
    ::unsetenv(modelEndpointVariable);
    auto created = whisperEngine::createPipeline(ModelFolder{folder.value()}, {.prewarm = true, .download = false}, {});
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    EXPECT_TRUE(std::filesystem::exists(bundle()));
    auto prepareOnly = whisperEngine::createPipeline(ModelFolder{folder.value()}, {.load = false, .download = false}, {});
    ASSERT_TRUE(prepareOnly.hasValue());
    EXPECT_EQ(prepareOnly.value(), nullptr);
}

TEST_F(WhisperEngineTest, ErrorsAndCancellation) {
    auto absent = create({.download = false});
    ASSERT_TRUE(absent.isError());
    EXPECT_EQ(absent.error().description, "The speech model openai_whisper-tiny is not downloaded.");

    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(create({}, stop.get_token()).isCancelled());

    // A damaged bundle is prepared again from the model file.
    ASSERT_TRUE(create({}).hasValue());
    test::writeFile(bundle(), "damaged");
    ASSERT_TRUE(create({}).hasValue());
    EXPECT_GT(std::filesystem::file_size(bundle()), 1'000'000u);

    // A model file that is not one gives the reader's reason.
    const auto folder = base / "openai_whisper-mine";
    std::filesystem::create_directories(folder);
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
    EXPECT_TRUE(created.value()->transcribe(noise(2, 3), {}, stop.get_token()).isCancelled());
}

TEST(PreparedBundleTest, RoundTripsAndRefusesDamage) {
    test::TempDir dir;
    fixtures::RandomModelSpec spec;
    spec.matrixType = TensorType::q5_1;
    fixtures::writeRandomModel(dir / "model.bin", spec);
    const ModelFile file = ModelFile::open(dir / "model.bin");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(WhisperModel::prepare(file, stop.get_token()));
    const WhisperModel prepared = WhisperModel::prepare(file);
    preparedBundle::write(prepared, dir / "model.qvmodel");
    const WhisperModel mapped = preparedBundle::map(dir / "model.qvmodel");
    EXPECT_EQ(mapped.hparams(), prepared.hparams());
    EXPECT_EQ(mapped.vocabulary(), prepared.vocabulary());
    ASSERT_EQ(mapped.weights().entries().size(), prepared.weights().entries().size());
    for (const auto& [name, values] : prepared.weights().entries()) {
        const auto other = mapped.weights().get(name, values.size());
        EXPECT_TRUE(std::equal(values.begin(), values.end(), other.begin())) << name;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other.data()) % 64, 0u) << name;
    }

    const std::string bytes = test::readFile(dir / "model.qvmodel");
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"", "wrong magic"},
        {"QVWHPREPxxxx", "another format version"},
        {bytes.substr(0, bytes.size() / 2), "truncated"},
        {bytes.substr(0, 200), "truncated"},
    };
    for (const auto& [content, message] : damaged) {
        test::writeFile(dir / "damaged.qvmodel", content);
        try {
            preparedBundle::map(dir / "damaged.qvmodel");
            ADD_FAILURE() << message;
        } catch (const ModelFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST(PreparedBundleTest, LookupFindsBundlesAtAnyDepthByPath) {
    test::TempDir base;
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base / "missing", "base"));
    std::filesystem::create_directories(base / "a" / "b");
    test::writeFile(base / "a" / "b" / "openai_whisper-large-v3-v20240930_turbo.qvmodel.part", "");
    test::writeFile(base / "a" / "b" / "base.bin", "");
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base.path(), "large-v3-v20240930_turbo"));
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base.path(), "base"));
    std::filesystem::create_directories(base / "other" / "large-v3-v20240930_turbo-x");
    test::writeFile(base / "other" / "large-v3-v20240930_turbo-x" / "m.qvmodel", "");
    EXPECT_TRUE(whisperEngine::hasPreparedBundle(base.path(), "large-v3-v20240930_turbo"));
}

}  // namespace
}  // namespace quorvel::engine
