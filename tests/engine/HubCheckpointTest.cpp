/*
 * Checks that a checkpoint folder in the hub's layout opens as the same model as a ggml file. The
 * fixture writes a random ggml model, the fixture writer turns it into a checkpoint folder, and
 * hubCheckpoint::open reads that back for comparison by tensor, by logits or, after deliberate
 * damage, by error message. The remaining tests cover two pieces on their own: the byte-level
 * spelling of vocabulary entries and the computed mel filters.
 */
#include "engine/ByteLevelText.h"
#include "engine/HubCheckpoint.h"
#include "engine/LogitSource.h"
#include "engine/MelFilterBank.h"
#include "engine/ModelFile.h"
#include "engine/WhisperModel.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/HubCheckpointWriter.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

using fixtures::HubCheckpointSpec;
using Weights = HubCheckpointSpec::Weights;

const std::filesystem::path golden = std::filesystem::path(QUORVEL_SHARED_DIR) / "engine-golden";

// Rounds to the upper 16 bits of the float, with ties going to the even result. Adding 0x7fff plus
// the lowest kept bit carries exactly when it should: 0x3f808000 is a tie above an even value and
// falls back to 0x3f800000 (1.0), while 0x3f818000 rises to 0x3f820000 (1.015625).
float toBf16(float value) {
    const std::uint32_t word = std::bit_cast<std::uint32_t>(value);
    return std::bit_cast<float>(((word + 0x7fffu + ((word >> 16) & 1u)) >> 16) << 16);
}

// The fixed seed gives models with the same number of mel bins the same input, so their results
// can be compared directly. beginWindow has to come before forward, and the logits are copied
// because source ends with this function.
std::vector<float> logitsOf(const WhisperModel& model) {
    ModelLogitSource source(model);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::vector<float> mel(std::size_t(model.hparams().nMels) * 3000);
    for (float& v : mel) v = normal(random);
    source.beginWindow(mel);
    const std::vector<int> prompt = {50258, 50259, 50359, 50363};
    const auto logits = source.forward(prompt, 0);
    return {logits.begin(), logits.end()};
}

class HubCheckpointTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each has its own folder and model. The 448
    // also appears in the text that the wrong shape case below replaces, so the two must change
    // together.
    HubCheckpointTest() {
        fixtures::RandomModelSpec spec;
        spec.hparams.nTextCtx = 448;
        fixtures::writeRandomModel(dir / "model.bin", spec);
    }
    ModelFile ggml() const { return ModelFile::open(dir / "model.bin"); }

    test::TempDir dir;
};

// The same weights, written by the hub's rules in every form it uses, read back as the ggml file has
// them: names mapped, values as stored (bf16 rounded), matrices in f16 unless kept as stored, the
// vocabulary decoded from its byte-level spelling and every special token as the files name them.
TEST_F(HubCheckpointTest, ReadsEveryLayoutOfTheSameWeights) {
    const ModelFile reference = ggml();
    struct Case {
        const char* name;
        HubCheckpointSpec spec;
        MatrixPrecision precision;
    };
    const std::vector<Case> cases = {
        {"f32", {Weights::f32, 1, false}, MatrixPrecision::half},
        {"f32-kept", {Weights::f32, 1, false}, MatrixPrecision::asStored},
        {"f16", {Weights::f16, 1, false}, MatrixPrecision::half},
        {"bf16", {Weights::bf16, 1, false}, MatrixPrecision::half},
        {"sharded", {Weights::f32, 3, false}, MatrixPrecision::half},
        {"tokenizer-json", {Weights::f16, 1, true}, MatrixPrecision::half},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / c.name;
        // The writer returns the vocabulary it wrote, which is what the reader has to recover from
        // the spelling in the files.
        const auto vocabulary = fixtures::writeHubCheckpoint(reference, folder, c.spec);
        const ModelFile file = hubCheckpoint::open(folder, c.precision);
        EXPECT_EQ(file.hyperParameters().nAudioState, reference.hyperParameters().nAudioState);
        EXPECT_EQ(file.vocabulary(), vocabulary);
        EXPECT_EQ(file.melFilters(), slaneyMelFilters(80));
        // Starts from the ids that follow from the vocabulary size, then sets the two suppress
        // lists to those expected from the checkpoint's files.
        SpecialTokens expected = SpecialTokens::forVocabularySize(51865);
        expected.suppressTokens = {1, 2, 7, 50258, 50358, 50359};
        expected.beginSuppressTokens = {220, 50257};
        EXPECT_EQ(file.specialTokens(), expected);
        // Equal counts, together with the lookup of each reference tensor by name below, show that
        // no tensor is missing or left over.
        ASSERT_EQ(file.tensors().size(), reference.tensors().size());
        for (const auto& tensor : reference.tensors()) {
            const auto& read = file.tensor(tensor.name);
            // Tensors of two or more dimensions count as matrices, convolution weights included.
            // The positional embeddings are the exception and are expected in f32.
            const bool matrix = read.shape.size() >= 2 && !tensor.name.ends_with("positional_embedding");
            const bool kept = c.precision == MatrixPrecision::asStored && c.spec.weights == Weights::f32;
            EXPECT_EQ(read.type, matrix && !kept ? TensorType::f16 : TensorType::f32) << tensor.name;
            auto values = reference.read(tensor.name);
            // The order of the two roundings matters. The file already holds bf16 values, so a
            // matrix is rounded to bf16 first and then to f16, while a vector gets the first
            // rounding alone.
            if (c.spec.weights == Weights::bf16) {
                for (float& v : values) v = toBf16(v);
                if (read.type == TensorType::f16) {
                    for (float& v : values) v = halfToFloat(floatToHalf(v));
                }
            } else if (c.spec.weights == Weights::f16 || read.type == TensorType::f16) {
                // Covers vectors in an f16 checkpoint as well: they are read as f32, but their
                // values were already rounded when the file was written.
                for (float& v : values) v = halfToFloat(floatToHalf(v));
            }
            EXPECT_EQ(file.read(tensor.name), values) << tensor.name;
        }
    }
}

// An English-only checkpoint says so in its generation config; it has no language tokens to detect.
TEST(HubCheckpointEnglishTest, AnEnglishOnlyCheckpointHasNoLanguages) {
    test::TempDir dir;
    fixtures::RandomModelSpec spec;
    // One token fewer than the multilingual 51865, which is why the special ids below are one
    // lower than in the test above: 50257 instead of 50258.
    spec.hparams.nVocab = 51864;
    fixtures::writeRandomModel(dir / "model.bin", spec);
    fixtures::writeHubCheckpoint(ModelFile::open(dir / "model.bin"), dir / "hub", {});
    SpecialTokens expected = SpecialTokens::forVocabularySize(51864);
    expected.suppressTokens = {1, 2, 7, 50257, 50357, 50358};
    expected.beginSuppressTokens = {220, 50256};
    EXPECT_EQ(hubCheckpoint::open(dir / "hub").specialTokens(), expected);
    // Checks the expected value itself; the comparison above carries the result over to the opened
    // checkpoint.
    EXPECT_FALSE(expected.multilingual);
}

// The ggml file's f16 matrices widened to f32 by the hub come back as the same halves: the prepared
// models compute the same logits to the bit.
TEST_F(HubCheckpointTest, HalfPrecisionOfAWidenedCheckpointIsTheOriginalModel) {
    const ModelFile reference = ggml();
    fixtures::writeHubCheckpoint(reference, dir / "hub", {Weights::f32, 2, false});
    // Every f16 value is exact in f32, so widening and halving again loses nothing, and the logits
    // can be compared for equality instead of with a tolerance.
    const auto fromGgml = logitsOf(WhisperModel::prepare(reference));
    const auto fromHub = logitsOf(WhisperModel::prepare(hubCheckpoint::open(dir / "hub")));
    EXPECT_EQ(fromHub, fromGgml);
}

// What is not a usable Whisper checkpoint says why, naming what is wrong.
TEST_F(HubCheckpointTest, RefusesWhatIsNotAUsableWhisperCheckpoint) {
    const ModelFile reference = ggml();
    const auto folder = dir / "hub";
    const auto rewrite = [&](const char* file, const std::function<std::string(std::string)>& change) {
        test::writeFile(folder / file, change(test::readFile(folder / file)));
    };
    // Replaces the first occurrence. It throws if the text is absent, since a case would otherwise
    // go on with an undamaged checkpoint.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("fixture lacks " + from);
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* message;
    };
    // A safetensors file begins with the header's length in eight bytes, lowest first, so 0x7f in
    // byte 5 claims a header of over 10^14 bytes. \"I64\" is as long as \"F32\", which leaves the
    // header's length right and just the type wrong. The shape case asks for 447 text positions
    // while the stored table has 448.
    const std::vector<Case> cases = {
        {"another architecture", [&] { rewrite("config.json", [&](auto t) { return replace(t, "\"whisper\"", "\"bert\""); }); },
         "not a Whisper checkpoint"},
        {"no config", [&] { std::filesystem::remove(folder / "config.json"); }, "lacks config.json"},
        {"no weights", [&] { std::filesystem::remove(folder / "model.safetensors"); }, "no weights"},
        {"no tokenizer", [&] { std::filesystem::remove(folder / "vocab.json"); }, "no tokenizer"},
        {"truncated weights", [&] { rewrite("model.safetensors", [](auto t) { return t.substr(0, t.size() - 10); }); },
         "lies outside the file"},
        {"header past the end", [&] { rewrite("model.safetensors", [](auto t) { t[5] = '\x7f'; return t; }); }, "header runs past"},
        {"unknown element type", [&] { rewrite("model.safetensors", [&](auto t) { return replace(t, "\"F32\"", "\"I64\""); }); },
         "not F32, F16 or BF16"},
        {"wrong shape", [&] { rewrite("config.json", [&](auto t) { return replace(t, "\"max_target_positions\": 448", "\"max_target_positions\": 447"); }); },
         "has the shape"},
        {"languages out of order", [&] { rewrite("generation_config.json", [&](auto t) { return replace(t, "\"<|de|>\": 50261", "\"<|de|>\": 50262"); }); },
         "language tokens are not Whisper's"},
        {"wider MLP", [&] { rewrite("config.json", [&](auto t) { return replace(t, "\"encoder_ffn_dim\": 128", "\"encoder_ffn_dim\": 256"); }); },
         "architecture differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh checkpoint, so that damage does not add up. The order is
        // clear, write, damage, open.
        std::filesystem::remove_all(folder);
        fixtures::writeHubCheckpoint(reference, folder, {});
        // Stays outside the try block, so that an error from the damage itself is not taken for
        // the refusal under test.
        c.damage();
        try {
            hubCheckpoint::open(folder);
            // Reached only when open accepts the damaged folder.
            ADD_FAILURE() << "opened";
        } catch (const ModelFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(ByteLevelTextTest, DecodesTheSpellingToBytes) {
    // Printable bytes are mostly spelt as themselves, and the rest as characters from U+0100 on:
    // the space, byte 0x20, becomes U+0120. Text that spells no byte gives nullopt, not a partial
    // result.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"hello", "hello"},
        {"\xc4\xa0world", " world"},          // Ġ
        {"\xc4\x8a\xc4\xa0", "\n "},           // Ċ Ġ
        {"\xc3\x83\xc2\xa9", "\xc3\xa9"},      // Ã © : the two bytes of é
        {"\xc4\x80", std::string(1, '\0')},    // Ā: byte 0
        {"\xc5\x83", "\xad"},                  // Ń: soft hyphen, the last byte spelt from U+0100 on
        {"\xe2\x82\xac", std::nullopt},        // €: no byte's spelling
        {"\xc4", std::nullopt},                // cut UTF-8
    };
    for (const auto& [spelling, bytes] : cases) EXPECT_EQ(decodeByteLevel(spelling), bytes) << spelling;
    // Takes each byte through the fixture's spelling and back, including byte 0, which is why the
    // string is built with an explicit length.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, char(byte));
        EXPECT_EQ(decodeByteLevel(fixtures::byteLevelSpelling(one)), one) << byte;
    }
}

// The filters computed for checkpoints, which store none, are the ones ggml files carry.
TEST(MelFilterBankTest, MatchesTheFiltersOfGgmlFiles) {
    // One file for each filter size, 80 and 128 bins. There is no skip here, so both files have to
    // be present.
    for (const auto& [name, bins] : {std::pair{"mini.bin", 80}, std::pair{"mini128.bin", 128}}) {
        const ModelFile file = ModelFile::open(golden / name);
        const auto computed = slaneyMelFilters(bins);
        // Has to hold before the loop, which uses one index for both vectors.
        ASSERT_EQ(computed.size(), file.melFilters().size());
        float worst = 0;
        for (std::size_t i = 0; i < computed.size(); ++i) worst = std::max(worst, std::abs(computed[i] - file.melFilters()[i]));
        EXPECT_LT(worst, 1e-7f) << name;
    }
}

}  // namespace
}  // namespace quorvel::engine
