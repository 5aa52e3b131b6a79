/*
 * Checks the ggml model reader from several sides. Half floats and quantised blocks are decoded
 * against values worked out by hand, without any file. Random models are written to temporary
 * folders and opened again, with an f32 file as the yardstick for what the other types lose by
 * rounding. One good file is also cut or patched at computed offsets, and opening the result must
 * fail with the reason its case names. Those offsets rest on the file layout, so a change of
 * format has to reach headerOffset and vocabularyStart too.
 */
#include "engine/MelFilterBank.h"
#include "engine/GgmlFormat.h"
#include "engine/ModelFile.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

using fixtures::RandomModelSpec;

// The file name is fixed: a second call with the same folder replaces the first model, and
// model.bin stays there for the caller to open.
std::string modelBytes(const test::TempDir& dir, const RandomModelSpec& spec) {
    writeRandomModel(dir / "model.bin", spec);
    return test::readFile(dir / "model.bin");
}

TEST(GgmlFormatTest, EveryHalfSurvivesTheRoundTripThroughFloat) {
    // The counter is wider than the half itself, because a 16-bit one would wrap from 65535 to 0
    // and the loop would not end.
    for (std::uint32_t h = 0; h < 65536; ++h) {
        // All exponent bits set with a nonzero fraction is a NaN, which need not keep its exact
        // bits. The infinities 0x7c00 and 0xfc00 have a zero fraction and stay in the test.
        const bool nan = (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0;
        if (nan) continue;
        ASSERT_EQ(floatToHalf(halfToFloat(std::uint16_t(h))), h) << h;
    }
    EXPECT_EQ(halfToFloat(0x3c00), 1.0f);
    EXPECT_EQ(halfToFloat(0xc000), -2.0f);
    // The smallest subnormal half: the last of ten fraction bits at exponent -14, so 2^-10 times
    // 2^-14.
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3c00);  // a tie rounds to even
    // The largest finite half is 65504, so this value overflows to infinity.
    EXPECT_EQ(floatToHalf(70000.0f), 0x7c00);
}

// Blocks written byte by byte from the format's definition, so the decoder is checked against
// the layout and not against our own encoder.
TEST(GgmlFormatTest, QuantisedBlocksDecodeAsTheFormatDefinesThem) {
    // A block holds 32 values; expected(j) is the value that position j must decode to.
    struct Case {
        TensorType type;
        std::function<std::vector<std::uint8_t>()> block;
        std::function<float(int)> expected;
    };
    const auto half = [](std::vector<std::uint8_t>& b, std::uint16_t h) {
        b.push_back(std::uint8_t(h & 0xff));
        b.push_back(std::uint8_t(h >> 8));
    };
    const auto word = [](std::vector<std::uint8_t>& b, std::uint32_t w) {
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(w >> (8 * i)));
    };
    const std::vector<Case> cases = {
        {TensorType::q8_0,
         [&] {
             std::vector<std::uint8_t> b;
             half(b, 0x3400);  // 0.25
             // The codes run from -16 to 15 to cover both signs. Read as unsigned, the first would
             // be 240 and decode to 60 instead of -4.
             for (int j = 0; j < 32; ++j) b.push_back(std::uint8_t(std::int8_t(j - 16)));
             return b;
         },
         [](int j) { return float(j - 16) * 0.25f; }},
        {TensorType::q4_0,
         [&] {
             std::vector<std::uint8_t> b;
             half(b, 0x3800);  // 0.5
             // Low nibbles hold values 0 to 15 and high nibbles 16 to 31. Byte 3 is 0xc3: value 3
             // is (3 - 8) * 0.5 = -2.5 and value 19 is (12 - 8) * 0.5 = 2.
             for (int j = 0; j < 16; ++j) b.push_back(std::uint8_t(j | ((15 - j) << 4)));
             return b;
         },
         [](int j) { return j < 16 ? float(j - 8) * 0.5f : float(7 - (j - 16)) * 0.5f; }},
        {TensorType::q4_1,
         [&] {
             std::vector<std::uint8_t> b;
             half(b, 0x3800);  // d 0.5
             half(b, 0x3c00);  // m 1.0
             // The same nibbles as for q4_0, but unsigned with the offset m: value 3 is 3 * 0.5 +
             // 1 = 2.5 and value 19 is 12 * 0.5 + 1 = 7.
             for (int j = 0; j < 16; ++j) b.push_back(std::uint8_t(j | ((15 - j) << 4)));
             return b;
         },
         [](int j) { return (j < 16 ? float(j) : float(15 - (j - 16))) * 0.5f + 1.0f; }},
        {TensorType::q5_0,
         [&] {
             std::vector<std::uint8_t> b;
             half(b, 0x3c00);
             word(b, 0x0000ffffu);  // fifth bit set for the first sixteen
             // Both nibbles are equal, so the fifth bit alone tells the halves apart: value 4 is 4
             // + 16 - 16 = 4, value 20 is 4 - 16 = -12.
             for (int j = 0; j < 16; ++j) b.push_back(std::uint8_t(j | (j << 4)));
             return b;
         },
         [](int j) { return j < 16 ? float(j) : float(j - 16 - 16); }},
        {TensorType::q5_1,
         [&] {
             std::vector<std::uint8_t> b;
             half(b, 0x3c00);
             half(b, 0xbc00);  // m -1
             word(b, 0xffff0000u);  // fifth bit set for the last sixteen
             // Here the fifth bit lifts the last sixteen, so the codes simply count up: value 20
             // is 4 + 16 - 1 = 19.
             for (int j = 0; j < 16; ++j) b.push_back(std::uint8_t(j | (j << 4)));
             return b;
         },
         [](int j) { return float(j) - 1.0f; }},
    };
    for (const auto& c : cases) {
        const auto bytes = c.block();
        ASSERT_EQ(bytes.size(), blockBytes(c.type));
        std::vector<float> out(32);
        dequantise(c.type, std::as_bytes(std::span(bytes)), out);
        // Exact comparison works because the scales are powers of two and the codes small, so no
        // product is rounded.
        for (int j = 0; j < 32; ++j) EXPECT_EQ(out[std::size_t(j)], c.expected(j)) << tensorTypeName(c.type) << " " << j;
    }
}

TEST(ModelFileTest, RandomModelsReadBackInEveryTensorType) {
    test::TempDir dir;
    RandomModelSpec reference;
    reference.matrixType = TensorType::f32;
    writeRandomModel(dir / "f32.bin", reference);
    const ModelFile exact = ModelFile::open(dir / "f32.bin");
    EXPECT_EQ(exact.hyperParameters(), reference.hparams);
    EXPECT_EQ(exact.vocabulary().size(), 50257u);
    EXPECT_EQ(exact.melFilters(), slaneyMelFilters(80));
    EXPECT_EQ(exact.tensors().size(), expectedTensors(reference.hparams).size());
    EXPECT_EQ(exact.read("decoder.blocks.0.mlp_ln.weight"), std::vector<float>(32, 1.0f));

    // Tolerance per type as a fraction of the largest magnitude in each 32-value block: rounding,
    // plus the clipping of the symmetric types whose largest value takes the negative extreme.
    const std::vector<std::pair<TensorType, float>> types = {
        {TensorType::f16, 1e-3f},  {TensorType::q8_0, 0.01f}, {TensorType::q5_0, 0.07f},
        {TensorType::q5_1, 0.04f}, {TensorType::q4_0, 0.13f}, {TensorType::q4_1, 0.07f}};
    for (const auto& [type, tolerance] : types) {
        // The copy keeps the seed, so both files start from the same weights and differ by the
        // storage type.
        RandomModelSpec spec = reference;
        spec.matrixType = type;
        const auto path = dir / (std::string(tensorTypeName(type)) + ".bin");
        writeRandomModel(path, spec);
        const ModelFile file = ModelFile::open(path);
        EXPECT_EQ(file.tensor("decoder.token_embedding.weight").type, type);
        // The convolution weight stays f16 and its bias f32 whatever type the matrices take.
        EXPECT_EQ(file.tensor("encoder.conv1.weight").type, TensorType::f16);
        EXPECT_EQ(file.tensor("encoder.conv1.bias").type, TensorType::f32);
        for (const auto& info : exact.tensors()) {
            const auto want = exact.read(info.name);
            const auto got = file.read(info.name);
            float worst = 0;
            // The error is judged per block because each block has its own scale; one large value
            // elsewhere in the tensor must not hide a poor block. The last block may be shorter
            // than 32.
            for (std::size_t block = 0; block < want.size(); block += 32) {
                const std::size_t end = std::min(want.size(), block + 32);
                float largest = 0, error = 0;
                for (std::size_t i = block; i < end; ++i) {
                    largest = std::max(largest, std::fabs(want[i]));
                    error = std::max(error, std::fabs(want[i] - got[i]));
                }
                // A block of zeros has no magnitude to divide by.
                if (largest > 0) worst = std::max(worst, error / largest);
            }
            // For q4_0 the codes reach from -8 to 7, so a value as large as the block's largest
            // but of opposite sign loses one step in eight, 0.125, just under the 0.13 allowed.
            EXPECT_LE(worst, tolerance) << tensorTypeName(type) << " " << info.name;
        }
    }
}

TEST(ModelFileTest, SameSeedGivesTheSameFileAndAnotherSeedAnother) {
    test::TempDir a, b;
    RandomModelSpec spec;
    const std::string first = modelBytes(a, spec);
    EXPECT_EQ(first, modelBytes(b, spec));
    spec.seed = 2;
    EXPECT_NE(first, modelBytes(b, spec));
}

// Byte offset of a tensor's header, found from its data offset.
std::size_t headerOffset(const TensorInfo& info) {
    // Ahead of the data lie 12 bytes of fixed fields, four bytes per extent and the name. A tensor
    // with one extent named decoder.ln.bias starts 12 + 4 + 15 = 31 bytes before its data.
    return info.offset - info.name.size() - 4 * info.shape.size() - 12;
}

// Copies bytes because the position need not be aligned for an int. The four bytes must lie inside
// the string; nothing checks that.
void putI32(std::string& bytes, std::size_t at, std::int32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

TEST(ModelFileTest, CorruptFilesFailWithTheirReason) {
    test::TempDir dir;
    const std::string good = modelBytes(dir, {});
    // Opens the very file that good was read from, so its offsets fit good. The parsed model must
    // outlive the cases, which refer to its tensors.
    const ModelFile parsed = ModelFile::open(dir / "model.bin");
    const TensorInfo& first = parsed.tensors().front();
    const TensorInfo& last = parsed.tensors().back();
    // The magic and hyperparameters take 48 bytes, the filter dimensions 8 and the 80 x 201 floats
    // 64320, which gives 64376. The token count stands there, and the first token's length four
    // bytes later.
    const std::size_t vocabularyStart = 48 + 8 + 80 * 201 * 4;

    struct Case {
        std::string what;
        std::function<std::string()> bytes;
        std::string message;
    };
    // Each case changes its own copy of good. In a tensor header the dimension count is at 0, the
    // type at 8 and the extents from 12. The first extent stored is the last one reported, so 31
    // written at 12 reads as [1500, 31].
    const std::vector<Case> cases = {
        {"empty", [] { return std::string(); }, "wrong magic"},
        {"wrong magic", [&] { auto b = good; b[0] = 'x'; return b; }, "wrong magic"},
        {"cut in the header", [&] { return good.substr(0, 20); }, "truncated"},
        {"cut in the filters", [&] { return good.substr(0, 1000); }, "truncated: the mel filters"},
        {"cut in the vocabulary", [&] { return good.substr(0, vocabularyStart + 5000); }, "truncated"},
        {"cut in a tensor header", [&] { return good.substr(0, headerOffset(last) + 6); }, "truncated: a tensor header"},
        {"cut in tensor data", [&] { return good.substr(0, good.size() - 3); }, "truncated: the data of tensor decoder.ln.bias"},
        {"missing tensor", [&] { return good.substr(0, headerOffset(last)); }, "lacks tensor decoder.ln.bias"},
        {"unknown tensor", [&] { auto b = good; b[last.offset - 1] = 'x'; return b; }, "unknown tensor decoder.ln.biax"},
        {"duplicate tensor", [&] { return good + good.substr(headerOffset(last)); }, "decoder.ln.bias twice"},
        {"wrong shape",
         [&] { auto b = good; putI32(b, headerOffset(first) + 12, 31); return b; },
         "encoder.positional_embedding has the shape [1500, 31]"},
        {"unknown type", [&] { auto b = good; putI32(b, headerOffset(first) + 8, 5); return b; }, "unknown type 5"},
        {"negative extent", [&] { auto b = good; putI32(b, headerOffset(first) + 12, -32); return b; }, "has the shape"},
        {"mel count", [&] { auto b = good; putI32(b, 40, 81); return b; }, "n_mels is 81"},
        {"audio context", [&] { auto b = good; putI32(b, 8, 1499); return b; }, "audio context is 1499"},
        {"heads", [&] { auto b = good; putI32(b, 16, 3); return b; }, "multiple of the head count"},
        {"filter width", [&] { auto b = good; putI32(b, 52, 200); return b; }, "80 x 200"},
        {"token count", [&] { auto b = good; putI32(b, vocabularyStart, 60000); return b; }, "lists 60000 tokens"},
        {"token length", [&] { auto b = good; putI32(b, vocabularyStart + 4, 1 << 30); return b; }, "bytes long"},
        {"huge dimension count", [&] { auto b = good; putI32(b, headerOffset(first), 7); return b; }, "7 dimensions"},
        {"quantised rows", [&] {
             auto b = good;
             // The type is a known one, but it stores blocks that the rows of this bias cannot
             // fill, so the refusal must come from the shape.
             putI32(b, headerOffset(parsed.tensor("encoder.conv1.bias")) + 8, 8);
             return b;
         }, "not a whole number of blocks"},
    };
    for (const auto& c : cases) {
        const auto path = dir / "corrupt.bin";
        test::writeFile(path, c.bytes());
        try {
            ModelFile::open(path);
            ADD_FAILURE() << c.what << ": opened";
        } catch (const ModelFormatError& error) {
            // The message is matched as a part of the whole text. An exception of another type is
            // not caught here and fails the test.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
        }
    }
}

TEST(ModelFileTest, GoldenModelsOpenWhenPresent) {
    const std::filesystem::path golden = std::filesystem::path(QUORVEL_SHARED_DIR) / "engine-golden";
    // Looks for mini.bin alone, so a folder that has it must hold mini128.bin as well.
    if (!std::filesystem::exists(golden / "mini.bin")) GTEST_SKIP() << "no golden models";
    const ModelFile mini = ModelFile::open(golden / "mini.bin");
    EXPECT_EQ(mini.hyperParameters().nVocab, 51865);
    // Fewer than nVocab: the remaining 1608 ids have no entry in the file's token list.
    EXPECT_EQ(mini.vocabulary().size(), 50257u);
    const ModelFile large = ModelFile::open(golden / "mini128.bin");
    EXPECT_EQ(large.hyperParameters().nMels, 128);
    EXPECT_EQ(large.melFilters().size(), 128u * 201);
}

}  // namespace
}  // namespace quorvel::engine
