/*
 * Follows a model from the ggml file through WhisperModel::prepare into a bundle on disk and back
 * through preparedBundle::map, and compares what comes back with what was written. Damaged bundles
 * must be refused with a fitting reason, and a model already loaded must keep working when its
 * file shrinks. The lookup of bundles by model name is tested on folders of empty files, since it
 * goes by paths and not by content.
 */
#include "engine/LogitSource.h"
#include "engine/ModelFile.h"
#include "engine/PreparedBundle.h"
#include "engine/WhisperEngine.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::engine {
namespace {

TEST(PreparedBundleTest, RoundTripsAndRefusesDamage) {
    test::TempDir dir;
    fixtures::RandomModelSpec spec;
    // A quantised type, so the round trip covers blocks as well as plain floats.
    spec.matrixType = TensorType::q5_1;
    fixtures::writeRandomModel(dir / "model.bin", spec);
    const ModelFile file = ModelFile::open(dir / "model.bin");
    std::stop_source stop;
    // Stopped before the call, so the result does not depend on timing: prepare must come back
    // empty instead of with a model.
    stop.request_stop();
    EXPECT_FALSE(WhisperModel::prepare(file, stop.get_token()));
    const WhisperModel prepared = WhisperModel::prepare(file);
    preparedBundle::write(prepared, dir / "model.qvmodel");
    const WhisperModel mapped = preparedBundle::map(dir / "model.qvmodel");
    EXPECT_EQ(mapped.hparams(), prepared.hparams());
    EXPECT_EQ(mapped.vocabulary(), prepared.vocabulary());
    // With equal counts, finding every prepared name in the mapped model proves that neither side
    // has an extra entry. A missing name makes at() throw.
    ASSERT_EQ(mapped.weights().entries().size(), prepared.weights().entries().size());
    for (const auto& [name, array] : prepared.weights().entries()) {
        const auto& other = mapped.weights().entries().at(name);
        EXPECT_EQ(other.type, array.type) << name;
        EXPECT_EQ(other.elements, array.elements) << name;
        EXPECT_TRUE(std::ranges::equal(other.bytes, array.bytes)) << name;
        // Arrays in a mapped bundle start on 64-byte boundaries, which the writer's layout has to
        // keep.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other.bytes.data()) % 64, 0u) << name;
    }
    // The matrices keep the file's quantised blocks: the bundle is no larger than the model file.
    EXPECT_EQ(prepared.decoderLayers[0].mlp.upWeight.type, TensorType::q5_1);
    // Leaves a tenth of slack, in whole numbers: a model file of 1000 bytes allows a bundle of
    // 1100.
    EXPECT_LE(std::filesystem::file_size(dir / "model.qvmodel"), std::filesystem::file_size(dir / "model.bin") * 11 / 10);

    const std::string bytes = test::readFile(dir / "model.qvmodel");
    // The second entry has the right eight-byte magic followed by a wrong version. The last one
    // overwrites 4096 bytes in the middle and keeps the length, so a size check cannot catch it;
    // it needs a bundle of at least 8192 bytes, or substr would throw.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"", "wrong magic"},
        {"QVWHPREPxxxx", "another format version"},
        {bytes.substr(0, bytes.size() / 2), "truncated"},
        {bytes.substr(0, 200), "truncated"},
        {bytes.substr(0, bytes.size() / 2) + std::string(4096, 'x') + bytes.substr(bytes.size() / 2 + 4096), "damaged"},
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

// A bundle cut short by someone else while its model is loaded leaves the model whole.
TEST(PreparedBundleTest, ALoadedModelOutlivesItsFileBeingTruncated) {
    test::TempDir dir;
    fixtures::writeRandomModel(dir / "model.bin", {});
    preparedBundle::write(WhisperModel::prepare(ModelFile::open(dir / "model.bin")), dir / "model.qvmodel");
    const WhisperModel loaded = preparedBundle::map(dir / "model.qvmodel");
    // The cut comes after map and before the weights are used. On POSIX systems, touching a mapped
    // page beyond the new end of the file would kill the process with a bus error.
    std::filesystem::resize_file(dir / "model.qvmodel", std::filesystem::file_size(dir / "model.qvmodel") / 2);
    ModelLogitSource source(loaded);
    source.beginWindow(std::vector<float>(std::size_t(loaded.hparams().nMels) * 3000, 0.1f));
    const int start = 50258;
    const auto logits = source.forward(std::span(&start, 1), 0);
    // Finite logits show that the pass ran to its end on usable weights.
    EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isfinite(v); }));
}

TEST(PreparedBundleTest, LookupFindsBundlesAtAnyDepthByPath) {
    test::TempDir base;
    // A folder that does not exist counts as having no bundle and is not an error.
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base / "missing", "base"));
    std::filesystem::create_directories(base / "a" / "b");
    // Neither file may count: one has the right model name but ends in .part, the other is no
    // bundle. Both lookups must run before the real bundle is added below.
    test::writeFile(base / "a" / "b" / "openai_whisper-large-v3-v20240930_turbo.qvmodel.part", "");
    test::writeFile(base / "a" / "b" / "base.bin", "");
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base.path(), "large-v3-v20240930_turbo"));
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(base.path(), "base"));
    std::filesystem::create_directories(base / "other" / "large-v3-v20240930_turbo-x");
    // The file name says nothing about the model; the match has to come from the folder above it,
    // whose name merely contains the one asked for.
    test::writeFile(base / "other" / "large-v3-v20240930_turbo-x" / "m.qvmodel", "");
    EXPECT_TRUE(whisperEngine::hasPreparedBundle(base.path(), "large-v3-v20240930_turbo"));

    // The folders above the model folder, such as the user's home, do not count.
    const auto models = base / "home-of-base" / "models";
    std::filesystem::create_directories(models / "openai_whisper-tiny");
    test::writeFile(models / "openai_whisper-tiny" / "openai_whisper-tiny.qvmodel", "");
    // The word base occurs in this path only above the folder being searched.
    EXPECT_FALSE(whisperEngine::hasPreparedBundle(models, "base"));
    EXPECT_TRUE(whisperEngine::hasPreparedBundle(models, "tiny"));
}

TEST(PreparedBundleTest, WritingNeverFollowsALinkPlantedAtTheTemporaryName) {
    test::TempDir dir;
    fixtures::writeRandomModel(dir / "model.bin", {});
    const WhisperModel prepared = WhisperModel::prepare(ModelFile::open(dir / "model.bin"));
    test::writeFile(dir / "victim", "precious");
    // Opening this name for writing in the ordinary way would follow the link and overwrite
    // victim.
    std::filesystem::create_symlink(dir / "victim", dir / "model.qvmodel.part");
    preparedBundle::write(prepared, dir / "model.qvmodel");
    EXPECT_EQ(test::readFile(dir / "victim"), "precious");
    // Leaving the link's target alone is not enough: the write must still succeed and produce a
    // bundle that loads.
    EXPECT_EQ(preparedBundle::map(dir / "model.qvmodel").hparams(), prepared.hparams());
}

}  // namespace
}  // namespace quorvel::engine
