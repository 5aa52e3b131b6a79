/*
 * Checks the engine's kernels, encoder and decoder against slower arithmetic in double precision,
 * and against recorded vectors. The kernel tests call instruction-set versions directly and
 * compare them with the standard library or with widened values. The model tests write a random
 * model to a temporary folder and open it as one ModelFile, from which both the engine's
 * WhisperModel and the plain reference get their tensors. Audio features go from the encoder into
 * the decoder through setAudio before the first forward call, and each forward call gives the
 * position of its first token, so that a sequence can be fed in pieces or begun again at 0. The
 * last test breaks preconditions on purpose and expects the process to stop.
 */
#include "engine/Decoder.h"
#include "engine/Encoder.h"
#include "engine/Kernels.h"
#include "engine/MatrixRows.h"
#include "engine/MelSpectrogram.h"
#include "engine/ModelFile.h"
#include "engine/Tokenizer.h"
#include "engine/VectorMath.h"
#include "engine/WhisperModel.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>

namespace quorvel::engine {
namespace {

using Matrix = std::vector<double>;  // row-major, the width passed alongside

// The build has to define QUORVEL_SHARED_DIR. GoldenTest derives its file names in this folder
// from a model name.
const std::filesystem::path golden = std::filesystem::path(QUORVEL_SHARED_DIR) / "engine-golden";

// Whisper's forward pass written plainly in double precision from the file's own tensors: no
// fused projections, no folded scale, no cache.
class NaiveWhisper {
public:
    explicit NaiveWhisper(const ModelFile& file) : file_(file), h_(file.hyperParameters()) {}

    // mel: [n_mels][frames], the window or its first frames.
    Matrix encode(const std::vector<float>& mel, int frames = windowFrames) const {
        // Gives one row of nAudioState values for each audio position. The tensors are read by
        // name, so a model that names them differently cannot be checked here.
        const int s = h_.nAudioState;
        Matrix x1 = conv(toDouble(mel), h_.nMels, frames, "encoder.conv1", 1);
        Matrix x2 = conv(x1, s, frames, "encoder.conv2", 2);
        // The second convolution has stride 2 and halves the length: 150 frames give 75 positions.
        const int t = frames / 2;
        const auto positions = w("encoder.positional_embedding");
        Matrix x(std::size_t(t) * std::size_t(s));
        // The convolutions return [channel][position], while the blocks take one row per position,
        // so the indices are swapped here. Just the first t rows of the positional table are used,
        // which is what lets a shorter window work.
        for (int i = 0; i < t; ++i)
            for (int c = 0; c < s; ++c) x[idx(i, c, s)] = x2[idx(c, i, t)] + positions[idx(i, c, s)];
        // Each sublayer reads a normalised copy of x and adds its result to x itself, which is
        // never normalised in place. The MLP therefore already sees what attention added.
        for (int l = 0; l < h_.nAudioLayer; ++l) {
            const std::string p = "encoder.blocks." + std::to_string(l);
            add(x, attention(norm(x, s, p + ".attn_ln"), nullptr, 0, p + ".attn", h_.nAudioHead, false));
            add(x, mlp(norm(x, s, p + ".mlp_ln"), p + ".mlp"));
        }
        return norm(x, s, "encoder.ln_post");
    }

    // Runs the whole token sequence from the beginning on each call and returns the logits after
    // its last token, which is what a cached, incremental decoder has to reproduce. The sequence
    // must not be empty and must fit the positional table.
    std::vector<double> logits(const std::vector<int>& tokens, const Matrix& audio) const {
        const int s = h_.nTextState, n = int(tokens.size());
        // The same table serves twice: its rows are the token inputs here, and their dot products
        // with the final state are the logits at the end.
        const auto embedding = w("decoder.token_embedding.weight");
        const auto positions = w("decoder.positional_embedding");
        Matrix x(std::size_t(n) * std::size_t(s));
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < s; ++c) x[idx(i, c, s)] = embedding[idx(tokens[std::size_t(i)], c, s)] + positions[idx(i, c, s)];
        for (int l = 0; l < h_.nTextLayer; ++l) {
            const std::string p = "decoder.blocks." + std::to_string(l);
            add(x, attention(norm(x, s, p + ".attn_ln"), nullptr, 0, p + ".attn", h_.nTextHead, true));
            // The row count comes from the size of the audio matrix, not from the model's full
            // context, so 75 positions work like the full number. No causal limit applies, as each
            // token may look at the whole audio.
            add(x, attention(norm(x, s, p + ".cross_attn_ln"), &audio, int(audio.size()) / h_.nAudioState, p + ".cross_attn", h_.nTextHead,
                             false));
            add(x, mlp(norm(x, s, p + ".mlp_ln"), p + ".mlp"));
        }
        const Matrix y = norm(x, s, "decoder.ln");
        // Starts as zeros, which the sums below rely on.
        std::vector<double> out(std::size_t(h_.nVocab));
        for (int v = 0; v < h_.nVocab; ++v)
            for (int c = 0; c < s; ++c) out[std::size_t(v)] += y[idx(n - 1, c, s)] * embedding[idx(v, c, s)];
        return out;
    }

private:
    // Widens before multiplying, so that large matrices do not overflow int.
    static std::size_t idx(int r, int c, int width) { return std::size_t(r) * std::size_t(width) + std::size_t(c); }
    static Matrix toDouble(const std::vector<float>& v) { return Matrix(v.begin(), v.end()); }
    // Reads and widens the tensor again at each use. That is slow, but leaves no cached state that
    // could make one call depend on another.
    Matrix w(const std::string& name) const { return toDouble(file_.read(name)); }
    static void add(Matrix& x, const Matrix& y) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }
    // The exact form through erf, the same formula that the kernel test uses as its reference.
    static double gelu(double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }

    // Convolution of width 3 with one element of padding at each end, followed by GELU. in is
    // [channels][length] and the result is [nAudioState][length / stride]. With stride 2 and
    // length 150, output 0 reads inputs -1, 0 and 1, and output 74 reads 147, 148 and 149.
    Matrix conv(const Matrix& in, int channels, int length, const std::string& p, int stride) const {
        const auto weight = w(p + ".weight");
        const auto bias = w(p + ".bias");
        const int s = h_.nAudioState, out = length / stride;
        Matrix y(std::size_t(s) * std::size_t(out));
        for (int o = 0; o < s; ++o)
            for (int t = 0; t < out; ++t) {
                double sum = bias[std::size_t(o)];
                for (int c = 0; c < channels; ++c)
                    for (int k = 0; k < 3; ++k) {
                        const int at = t * stride + k - 1;
                        // Skipping a position outside the input equals padding with zeros. With
                        // stride 1 both ends need it: output 149 of 150 would read input 150.
                        if (at >= 0 && at < length)
                            sum += weight[(std::size_t(o) * std::size_t(channels) + std::size_t(c)) * 3 + std::size_t(k)] * in[idx(c, at, length)];
                    }
                y[idx(o, t, out)] = gelu(sum);
            }
        return y;
    }

    // Normalises each row on its own, with the variance divided by width and not by width - 1. The
    // 1e-5 inside the root keeps a constant row finite: its deviations are 0, so just beta
    // remains.
    Matrix norm(const Matrix& x, int width, const std::string& p) const {
        const auto gamma = w(p + ".weight");
        const auto beta = w(p + ".bias");
        Matrix y(x.size());
        for (std::size_t r = 0; r < x.size() / std::size_t(width); ++r) {
            const double* row = x.data() + r * std::size_t(width);
            const double mean = std::accumulate(row, row + width, 0.0) / width;
            double variance = 0;
            for (int i = 0; i < width; ++i) variance += (row[i] - mean) * (row[i] - mean) / width;
            for (int i = 0; i < width; ++i)
                y[r * std::size_t(width) + std::size_t(i)] = (row[i] - mean) / std::sqrt(variance + 1e-5) * gamma[std::size_t(i)] + beta[std::size_t(i)];
        }
        return y;
    }

    // Multiplies each row of x by a weight stored as [out][in]. The output width follows from the
    // weight's size, so the same code widens in the MLP, narrows back and keeps the width in
    // attention.
    Matrix project(const Matrix& x, int in, const std::string& p, bool bias) const {
        const auto weight = w(p + ".weight");
        const std::size_t out = weight.size() / std::size_t(in), rows = x.size() / std::size_t(in);
        // Zeros stand in where the caller says there is no bias, as for the attention keys, so
        // that no bias tensor is looked up.
        const Matrix b = bias ? w(p + ".bias") : Matrix(out, 0.0);
        Matrix y(rows * out);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t o = 0; o < out; ++o) {
                double sum = b[o];
                for (std::size_t i = 0; i < std::size_t(in); ++i) sum += x[r * std::size_t(in) + i] * weight[o * std::size_t(in) + i];
                y[r * out + o] = sum;
            }
        return y;
    }

    // Widens to four times the state, applies GELU and narrows back. Decoder blocks come through
    // here too with the audio width, so the reference holds for models whose text and audio states
    // are equally wide.
    Matrix mlp(const Matrix& x, const std::string& p) const {
        Matrix hidden = project(x, h_.nAudioState, p + ".0", true);
        for (double& v : hidden) v = gelu(v);
        return project(hidden, 4 * h_.nAudioState, p + ".2", true);
    }

    // With a null source x attends to itself and sourceRows is ignored; otherwise the keys and
    // values come from source. heads has to divide the state width, and the result has the shape
    // of x.
    Matrix attention(const Matrix& x, const Matrix* source, int sourceRows, const std::string& p, int heads, bool causal) const {
        const int s = h_.nAudioState, dh = s / heads, n = int(x.size()) / s;
        const Matrix& from = source ? *source : x;
        const int m = source ? sourceRows : n;
        const Matrix q = project(x, s, p + ".query", true);
        const Matrix k = project(from, s, p + ".key", false);
        const Matrix v = project(from, s, p + ".value", true);
        Matrix out(x.size());
        // One buffer for all rows. Entries from visible on may be left over from an earlier row,
        // so the loops below stop at visible.
        std::vector<double> weights(static_cast<std::size_t>(m));
        for (int hd = 0; hd < heads; ++hd)
            for (int i = 0; i < n; ++i) {
                // A causal position sees itself and what precedes it: row 0 has one entry, whose
                // weight is 1, and row 3 has four.
                const int visible = causal ? i + 1 : m;
                double maximum = -1e300;
                for (int j = 0; j < visible; ++j) {
                    double dot = 0;
                    for (int d = 0; d < dh; ++d) dot += q[idx(i, hd * dh + d, s)] * k[idx(j, hd * dh + d, s)];
                    weights[std::size_t(j)] = dot / std::sqrt(double(dh));
                    maximum = std::max(maximum, weights[std::size_t(j)]);
                }
                double total = 0;
                // Subtracting the largest score leaves the ratios as they are and keeps every
                // exponential at 1 or below, so large scores cannot overflow. Scores 1000 and 999
                // become 1 and 0.368, which give the weights 0.731 and 0.269.
                for (int j = 0; j < visible; ++j) total += weights[std::size_t(j)] = std::exp(weights[std::size_t(j)] - maximum);
                for (int d = 0; d < dh; ++d) {
                    double sum = 0;
                    for (int j = 0; j < visible; ++j) sum += weights[std::size_t(j)] / total * v[idx(j, hd * dh + d, s)];
                    // Each head fills its own dh columns, so the heads end up side by side, ready
                    // for the output projection.
                    out[idx(i, hd * dh + d, s)] = sum;
                }
            }
        return project(out, s, p + ".out", true);
    }

    // Held by reference and read on demand through w(), so the ModelFile has to outlive this
    // object.
    const ModelFile& file_;
    HyperParameters h_;
};

// Takes the bytes as floats in the machine's own byte order. A remainder of fewer than four bytes
// is dropped.
std::vector<float> readFloats(const std::filesystem::path& path) {
    const std::string bytes = test::readFile(path);
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// Indices of the largest values, best first. Equal values are ordered by the lower index, so two
// vectors with the same ties give the same list: {3, 5, 5} with count 2 gives {1, 2}. count must
// not exceed the number of logits.
std::vector<int> topIds(std::span<const float> logits, int count) {
    std::vector<int> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0);
    std::partial_sort(ids.begin(), ids.begin() + count, ids.end(), [&](int a, int b) {
        return logits[std::size_t(a)] > logits[std::size_t(b)] || (logits[std::size_t(a)] == logits[std::size_t(b)] && a < b);
    });
    ids.resize(std::size_t(count));
    return ids;
}

// Takes the lowest index among equal maxima; the span must not be empty.
int argmax(std::span<const float> logits) { return topIds(logits, 1)[0]; }

// Both instruction-set versions, whichever this processor would pick.
TEST(KernelsTest, ElementwiseFunctionsMatchTheLibrary) {
    std::vector<float> x;
    // The values rise strictly, which the check of maximum below relies on. The step is not exact
    // in float, so the number of values is taken from x.size() and not assumed.
    for (float v = -12.0f; v <= 12.0f; v += 0.01f) x.push_back(v);
    struct Version {
        const char* name;
        void (*exp)(const float*, float*, std::size_t);
        void (*gelu)(float*, std::size_t);
        float (*expAndSum)(float*, std::size_t, float);
        float (*maximum)(const float*, std::size_t);
    };
    std::vector<Version> versions = {{"sse", kernels::sse::exp, kernels::sse::gelu, kernels::sse::expAndSum, kernels::sse::maximum}};
    // These functions may be called only where the processor has the instructions; elsewhere they
    // would end the test with an illegal instruction.
    if (kernels::hasAvx2()) versions.push_back({"avx2", kernels::avx2::exp, kernels::avx2::gelu, kernels::avx2::expAndSum, kernels::avx2::maximum});
    for (const auto& version : versions) {
        std::vector<float> e(x.size());
        version.exp(x.data(), e.data(), x.size());
        // gelu works in place, so it gets a copy and x stays intact as the reference input.
        std::vector<float> g = x;
        version.gelu(g.data(), g.size());
        double sum = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double v = x[i];
            // The tolerance is relative, because the results run from about 6e-6 to about 163,000
            // and one absolute bound could not suit both ends.
            EXPECT_NEAR(e[i], std::exp(v), std::exp(v) * 3e-7) << version.name << " " << v;
            // An absolute bound of 2e-6 up to magnitude 1, growing with the input beyond that:
            // 2.4e-5 at 12.
            EXPECT_NEAR(g[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 2e-6 * std::max(1.0, std::fabs(v))) << version.name << " " << v;
            // The same shift of 12 is passed to expAndSum below. It makes the largest term about
            // 1.
            sum += std::exp(v - 12.0);
        }
        // As x rises, the maximum of all but the last three values is the last one counted.
        // Reading past the given length would find a larger value and fail.
        EXPECT_EQ(version.maximum(x.data(), x.size() - 3), x[x.size() - 4]) << version.name;
        std::vector<float> shifted = x;
        EXPECT_NEAR(version.expAndSum(shifted.data(), shifted.size(), 12.0f), sum, sum * 1e-5) << version.name;
    }
    // Two rows of four, of which the first three and the first two values count. The 100 lies past
    // the valid part of its row: if it were included it would take nearly all the weight, and it
    // has to come back as 0. In the second row -5 and 0 share the weight, so -5 gets about 0.0067.
    std::vector<float> rows = {1, 2, 3, 100, -5, 0, 0, 7};
    const int valid[] = {3, 2};
    kernels::softmaxRows(rows.data(), 2, 4, 4, valid);
    const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
    EXPECT_NEAR(rows[2], std::exp(3.0) / z, 1e-7);
    EXPECT_EQ(rows[3], 0.0f);
    EXPECT_NEAR(rows[4], std::exp(-5.0) / (std::exp(-5.0) + 1), 1e-9);
    EXPECT_EQ(rows[7], 0.0f);
}

// Every stored type, in both versions: rows decode to exactly what the model file reader gives, and
// their products match a product in double precision of the decoded values.
TEST(KernelsTest, MatrixRowsMatchTheFileReadersValues) {
    struct Version {
        const char* name;
        // The full name is needed, because plain Matrix is the vector alias declared at the top of
        // this unnamed namespace.
        void (*decodeRows)(const quorvel::engine::Matrix&, int, int, float*);
        void (*dotRows)(const quorvel::engine::Matrix&, int, int, const float*, float*, float);
        void (*weightedRowSum)(const quorvel::engine::Matrix&, const float*, float*);
    };
    std::vector<Version> versions = {{"portable", kernels::portable::decodeRows, kernels::portable::dotRows, kernels::portable::weightedRowSum}};
    if (kernels::hasAvx2F16c()) versions.push_back({"avx2", kernels::avx2::decodeRows, kernels::avx2::dotRows, kernels::avx2::weightedRowSum});
    if (kernels::hasAvx512()) versions.push_back({"avx512", kernels::avx512::decodeRows, kernels::avx512::dotRows, kernels::avx512::weightedRowSum});
    // A fixed seed, so that a failure can be repeated with the same values.
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // f16 rows may end in part of a block; three blocks leave one after the pairs the widest version takes.
    for (const auto type : {TensorType::f16, TensorType::q8_0, TensorType::q4_0, TensorType::q4_1, TensorType::q5_0, TensorType::q5_1}) {
        const int rows = 5, cols = type == TensorType::f16 ? 40 : 96;
        std::vector<float> values(std::size_t(rows * cols));
        for (float& v : values) v = normal(random);
        const auto bytes = fixtures::encodeTensor(type, values);
        // The expected values are the decoded ones, not the random originals. What the encoding
        // loses is therefore no part of the comparison.
        std::vector<float> want(values.size());
        dequantise(type, bytes, want);
        const quorvel::engine::Matrix w{type, bytes.data(), rows, cols};
        std::vector<float> x(static_cast<std::size_t>(cols));
        for (float& v : x) v = normal(random);
        for (const auto& version : versions) {
            const std::string where = std::string(version.name) + " " + std::string(tensorTypeName(type));
            std::vector<float> decoded(std::size_t(3 * cols));
            // Decodes rows 1 to 3, as the end is exclusive. Starting past row 0 also checks the
            // offset into the stored bytes, hence the comparison from want.begin() + cols.
            version.decodeRows(w, 1, 4, decoded.data());
            EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), want.begin() + cols)) << where;
            // The ones show which entries are written. Row 0 is outside the range and has to keep
            // its 1, while the others are replaced by 0.5 plus their product, each at its own
            // row's index.
            std::vector<float> y(std::size_t(rows), 1.0f);
            version.dotRows(w, 1, rows, x.data(), y.data(), 0.5f);
            EXPECT_EQ(y[0], 1.0f) << where;
            for (int r = 1; r < rows; ++r) {
                double dot = 0.5;
                for (int c = 0; c < cols; ++c) dot += double(want[std::size_t(r * cols + c)]) * x[std::size_t(c)];
                EXPECT_NEAR(y[std::size_t(r)], dot, 1e-4) << where << " row " << r;
            }
            // weightedRowSum takes f16 matrices alone; the contracts test below shows it stopping
            // on blocks.
            if (type != TensorType::f16) continue;
            std::vector<float> sum(static_cast<std::size_t>(cols));
            // The first five values of x serve as the weights, one for each row, and the result
            // has one sum per column.
            version.weightedRowSum(w, x.data(), sum.data());
            for (int c = 0; c < cols; ++c) {
                double expected = 0;
                for (int r = 0; r < rows; ++r) expected += double(x[std::size_t(r)]) * want[std::size_t(r * cols + c)];
                EXPECT_NEAR(sum[std::size_t(c)], expected, 1e-4) << where << " column " << c;
            }
        }
    }
}

// Products of one vector and of several, with matrices large enough to be split over the threads
// and decoded in parts, against the same products of the widened values.
TEST(KernelsTest, ProductsOfStoredTypesMatchThoseOfTheWidenedValues) {
    std::mt19937 random(6);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const int rows = 3, out = 3000, in = 512;
    std::vector<float> values(std::size_t(out) * in), x(std::size_t(rows) * in), bias(static_cast<std::size_t>(out));
    for (auto* vector : {&values, &x, &bias})
        for (float& v : *vector) v = normal(random);
    for (const auto type : {TensorType::f16, TensorType::q4_1}) {
        const auto bytes = fixtures::encodeTensor(type, values);
        std::vector<float> widened(values.size());
        dequantise(type, bytes, widened);
        const quorvel::engine::Matrix stored{type, bytes.data(), out, in};
        // The widened floats are passed as an f32 matrix to the same kernels::linear. The test
        // thus compares the stored types with the f32 path, not with a separate product.
        const quorvel::engine::Matrix plain{TensorType::f32, reinterpret_cast<const std::byte*>(widened.data()), out, in};
        for (const int n : {1, rows}) {
            // want is copied from got, so both outputs hold the same ones before the calls.
            std::vector<float> got(std::size_t(n) * out, 1.0f), want(got);
            kernels::linear(x.data(), n, stored, bias.data(), got.data(), 0.5f);
            kernels::linear(x.data(), n, plain, bias.data(), want.data(), 0.5f);
            for (std::size_t i = 0; i < got.size(); ++i) {
                // Stops at the first difference; with three vectors there are 9000 values that
                // could each report one.
                ASSERT_NEAR(got[i], want[i], 1e-3) << tensorTypeName(type) << " " << n << " vectors, value " << i;
            }
        }
    }
}

// The engine keeps every stored type as it is; the reference reads the same values widened.
class EncoderDecoderTest : public ::testing::TestWithParam<TensorType> {};

// Compares the features first, then the logits in two ways: a long prompt fed in full batches, and
// a short one continued token by token. The decoder works on the engine's own features while the
// reference uses its own, so the logit tolerances also cover what the encoders differ by.
TEST_P(EncoderDecoderTest, MatchesAPlainForwardPassStepByStep) {
    test::TempDir dir;
    fixtures::RandomModelSpec spec;
    spec.matrixType = GetParam();
    spec.hparams.nTextLayer = 2;  // two layers exercise the per-layer caches
    // Has to hold the long prompt below, which is three full calls long.
    spec.hparams.nTextCtx = 112;
    fixtures::writeRandomModel(dir / "model.bin", spec);
    const ModelFile file = ModelFile::open(dir / "model.bin");
    const WhisperModel model = WhisperModel::prepare(file);

    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // The 80 has to equal the model's nMels, since the reference reads that many rows of
    // windowFrames values.
    std::vector<float> mel(std::size_t(80) * windowFrames);
    for (float& v : mel) v = uniform(random);

    const NaiveWhisper naive(file);
    const Matrix audio = naive.encode(mel);
    Encoder encoder(model);
    const auto features = encoder.encode(mel);
    ASSERT_EQ(features.size(), audio.size());
    double worst = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) worst = std::max(worst, std::fabs(audio[i] - features[i]));
    EXPECT_LT(worst, 2e-4);

    Decoder decoder(model);
    decoder.setAudio(features);
    const SpecialTokens special = SpecialTokens::forVocabularySize(spec.hparams.nVocab);

    // Batches of the largest size, past the room the self-attention cache starts with.
    std::vector<int> longPrompt(3 * Decoder::maxTokensPerCall);
    // Spreads the ids out while keeping them below 50000: 0, 97, 194 and so on.
    for (std::size_t i = 0; i < longPrompt.size(); ++i) longPrompt[i] = int(97 * i % 50000);
    std::span<const float> batched;
    for (std::size_t at = 0; at < longPrompt.size(); at += Decoder::maxTokensPerCall) {
        // The second argument is the position of the batch's first token. Later batches depend on
        // the cache left by the earlier ones, so the calls must run in this order.
        batched = decoder.forward(std::span(longPrompt).subspan(at, Decoder::maxTokensPerCall), int(at));
    }
    // The reference takes the prompt in a single pass and gives the logits of its last token, so
    // the comparison is with the last batch.
    const auto wantLong = naive.logits(longPrompt, audio);
    double longError = 0;
    for (std::size_t i = 0; i < wantLong.size(); ++i) longError = std::max(longError, std::fabs(wantLong[i] - batched[i]));
    EXPECT_LT(longError, 1e-4);

    std::vector<int> tokens = {special.startOfTranscript, special.firstLanguage, special.transcribe, special.noTimestamps};
    // Position 0 starts a new sequence. The reference sees these four tokens alone, so anything
    // left in effect from the long prompt would show as an error.
    auto logits = decoder.forward(tokens, 0);
    // Step 0 compares the prompt's logits, and the following steps those after tokens 200, 1200
    // and 2200. The token added in the last step is still fed, but its logits are not compared.
    for (int step = 0; step < 4; ++step) {
        const auto want = naive.logits(tokens, audio);
        double error = 0;
        for (std::size_t i = 0; i < want.size(); ++i) error = std::max(error, std::fabs(want[i] - logits[i]));
        EXPECT_LT(error, 1e-4) << "step " << step;
        tokens.push_back(200 + 1000 * step);
        // Just the new token is fed, at its index in the sequence: the first one, 200, goes in at
        // position 4.
        logits = decoder.forward(std::span(tokens).last(1), int(tokens.size()) - 1);
    }
}

// A shorter audio context is the window cut after its first frames: the encoder reads nothing
// past them, and the decoder attends to those positions alone.
TEST(ShorterAudioContextTest, IsTheWindowCutToItsFrames) {
    test::TempDir dir;
    fixtures::RandomModelSpec spec;
    spec.hparams.nTextCtx = 112;
    fixtures::writeRandomModel(dir / "model.bin", spec);
    const ModelFile file = ModelFile::open(dir / "model.bin");
    const WhisperModel model = WhisperModel::prepare(file);
    // The second convolution halves the frames, so 75 positions need 150.
    const int positions = 75, frames = 2 * positions;

    std::mt19937 random(4);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> mel(std::size_t(80) * windowFrames), cut(std::size_t(80) * frames);
    for (float& v : mel) v = uniform(random);
    // The spectrogram is stored bin after bin, so the cut has to take the first 150 frames of each
    // bin. Shortening the vector itself would keep whole bins and lose others.
    for (std::size_t bin = 0; bin < 80; ++bin) {
        std::copy_n(mel.begin() + std::ptrdiff_t(bin * windowFrames), frames, cut.begin() + std::ptrdiff_t(bin * frames));
    }
    const NaiveWhisper naive(file);
    const Matrix audio = naive.encode(cut, frames);
    Encoder encoder(model);
    // The engine gets the full window and the number of positions, the reference just the cut
    // frames. Random values follow frame 149 in the window, so reading any of them would change
    // the features.
    const auto features = encoder.encode(mel, positions);
    ASSERT_EQ(features.size(), audio.size());
    double worst = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) worst = std::max(worst, std::fabs(audio[i] - features[i]));
    EXPECT_LT(worst, 2e-4);

    Decoder decoder(model);
    // The decoder is not told the shorter length separately; it has to follow from the size of the
    // features.
    decoder.setAudio(features);
    const SpecialTokens special = SpecialTokens::forVocabularySize(spec.hparams.nVocab);
    std::vector<int> tokens = {special.startOfTranscript, special.firstLanguage, special.transcribe, special.noTimestamps};
    // The logits are not needed, but the call is: it fills the cache for positions 0 to 3, on
    // which the single token at position 4 depends.
    decoder.forward(tokens, 0);
    tokens.push_back(500);
    const auto logits = decoder.forward(std::span(tokens).last(1), int(tokens.size()) - 1);
    const auto want = naive.logits(tokens, audio);
    double error = 0;
    for (std::size_t i = 0; i < want.size(); ++i) error = std::max(error, std::fabs(want[i] - logits[i]));
    EXPECT_LT(error, 1e-4);
}

// The lambda names each instance after its type. GoogleTest wants these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(StoredTypes, EncoderDecoderTest,
                         ::testing::Values(TensorType::f32, TensorType::f16, TensorType::q8_0, TensorType::q5_1),
                         [](const auto& info) { return std::string(tensorTypeName(info.param)); });

// The parameter is a model name, from which the names of the model and of its recorded files are
// built.
class GoldenTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. Just the model file is looked for,
        // so the recorded vectors have to be stored along with it.
        if (!std::filesystem::exists(golden / (GetParam() + ".bin"))) GTEST_SKIP() << "no golden vectors";
    }
};

// Logits at the prompt, teacher-forced and free-running greedy steps, language probabilities.
TEST_P(GoldenTest, MatchesTheReferenceWithinItsTolerances) {
    // One decoder runs the recorded sequence, the free one and the language check in turn on the
    // same audio. Each begins with a forward call at position 0, which has to leave the previous
    // sequence without effect.
    const std::string name = GetParam();
    const ModelFile file = ModelFile::open(golden / (name + ".bin"));
    const WhisperModel model = WhisperModel::prepare(file);
    const SpecialTokens special = SpecialTokens::forVocabularySize(model.hparams().nVocab);
    const auto mel = readFloats(golden / ("mel-" + name + ".f32"));
    Encoder encoder(model);
    Decoder decoder(model);
    decoder.setAudio(encoder.encode(mel));

    const std::vector<int> prompt = {special.startOfTranscript, special.firstLanguage, special.transcribe, special.noTimestamps};
    // Copied out of the returned span, because the values are used again after further forward
    // calls.
    const std::vector<float> logits = [&] {
        auto span = decoder.forward(prompt, 0);
        return std::vector<float>(span.begin(), span.end());
    }();
    // Two recordings of the same logits with different tolerances: the first may differ by 1e-4 at
    // most, the second by 5e-3 at most and 1e-3 on average.
    const auto truth = readFloats(golden / ("logits-" + name + ".numpy.f32"));
    const auto cpp = readFloats(golden / ("logits-" + name + ".f32"));
    ASSERT_EQ(truth.size(), logits.size());
    double worst = 0, worstCpp = 0, meanCpp = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        worst = std::max(worst, double(std::fabs(truth[i] - logits[i])));
        worstCpp = std::max(worstCpp, double(std::fabs(cpp[i] - logits[i])));
        meanCpp += std::fabs(cpp[i] - logits[i]) / double(truth.size());
    }
    EXPECT_LE(worst, 1e-4);
    EXPECT_LE(worstCpp, 5e-3);
    EXPECT_LE(meanCpp, 1e-3);
    // Compares the order of the five best as well as their membership.
    EXPECT_EQ(topIds(logits, 5), topIds(truth, 5));
    EXPECT_EQ(topIds(logits, 5), topIds(cpp, 5));

    // Teacher forcing: the recorded token goes in whatever the engine chose.
    std::ifstream greedy(golden / ("greedy-" + name + ".numpy.txt"));
    std::vector<int> recorded;
    std::vector<float> best;
    // Each record holds a step, a token and two logits. The step and the second logit are read to
    // move past them and are not kept.
    for (int step, token; greedy >> step >> token;) {
        float b, second;
        greedy >> b >> second;
        recorded.push_back(token);
        best.push_back(b);
    }
    // Without this, a missing or short file would leave the loops below with little or nothing to
    // check.
    ASSERT_EQ(recorded.size(), 24u);
    std::vector<float> current = logits;
    for (std::size_t step = 0; step < recorded.size(); ++step) {
        // current holds the logits from before the recorded token is fed, so step 0 judges those
        // of the prompt.
        EXPECT_EQ(argmax(current), recorded[step]) << "step " << step;
        EXPECT_NEAR(current[std::size_t(recorded[step])], best[step], 1e-4) << "step " << step;
        const int token = recorded[step];
        // The prompt fills positions 0 to 3, so the recorded tokens go in at 4 to 27.
        auto next = decoder.forward(std::span(&token, 1), int(prompt.size() + step));
        current.assign(next.begin(), next.end());
    }

    // Free-running greedy reproduces the same tokens.
    std::vector<int> produced;
    // Begins again at position 0, so the tokens forced in above must not influence this run.
    auto span = decoder.forward(prompt, 0);
    for (int step = 0; step < 24; ++step) {
        const int token = argmax(span);
        produced.push_back(token);
        span = decoder.forward(std::span(&token, 1), int(prompt.size()) + step);
    }
    EXPECT_EQ(produced, recorded);

    // The start token alone is fed, and the logits after it are read as scores for the language
    // tokens.
    const int start = special.startOfTranscript;
    const auto languageLogits = decoder.forward(std::span(&start, 1), 0);
    std::vector<double> probabilities(std::size_t(special.languageCount));
    double maximum = -1e300, total = 0;
    for (int i = 0; i < special.languageCount; ++i) maximum = std::max(maximum, double(languageLogits[std::size_t(special.firstLanguage + i)]));
    // A softmax over the language tokens alone, so that their probabilities add up to 1 whatever
    // the other logits are. As in the reference's attention, the maximum is subtracted first.
    for (int i = 0; i < special.languageCount; ++i) total += probabilities[std::size_t(i)] = std::exp(languageLogits[std::size_t(special.firstLanguage + i)] - maximum);
    std::ifstream languages(golden / ("lang-" + name + ".numpy.txt"));
    int count = 0;
    // The id in the file counts from the first language, not from token 0, so it indexes the
    // probabilities and the language codes directly.
    for (int id; languages >> id;) {
        std::string code;
        double p;
        languages >> code >> p;
        EXPECT_EQ(code, languageCodes[std::size_t(id)]);
        EXPECT_NEAR(probabilities[std::size_t(id)] / total, p, 2e-5) << code;
        ++count;
    }
    // Shows that the loop saw as many entries as there are languages; an empty or missing file
    // would otherwise pass.
    EXPECT_EQ(count, special.languageCount);
}

INSTANTIATE_TEST_SUITE_P(Models, GoldenTest, ::testing::Values("mini", "mini128"));

// Shapes and element types that the engine's code takes for granted: a call that breaks one stops
// the program naming the broken condition, instead of reading past a buffer.
TEST(EngineContractsDeathTest, ABrokenShapeStopsTheProgramNamingIt) {
    // In this style GoogleTest starts the test program again for each death check instead of only
    // forking, which matters when threads are running. The set-up in this test therefore runs
    // again in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    fixtures::writeRandomModel(dir / "model.bin", fixtures::RandomModelSpec{});
    const ModelFile file = ModelFile::open(dir / "model.bin");
    const WhisperModel model = WhisperModel::prepare(file);
    const auto& h = model.hparams();

    // 2560 values, enough for 64 rows of 40 as well as for 40 rows of 64.
    std::vector<float> values(64 * 40, 0.5f);
    const auto halves = fixtures::encodeTensor(TensorType::f16, values);
    const auto blocks = fixtures::encodeTensor(TensorType::q8_0, values);
    const quorvel::engine::Matrix f16{TensorType::f16, halves.data(), 64, 40};
    const quorvel::engine::Matrix q8{TensorType::q8_0, blocks.data(), 40, 64};
    const quorvel::engine::Matrix f32{TensorType::f32, reinterpret_cast<const std::byte*>(values.data()), 64, 40};
    // The same bytes with the dimensions swapped. A q8_0 block holds 32 values, so rows of 64 end
    // with a block but rows of 40 do not.
    const quorvel::engine::Matrix unevenBlocks{TensorType::q8_0, blocks.data(), 64, 40};
    std::vector<float> out(64 * 64);
    // Claims five valid values in a row of four.
    const int beyondTheRow[] = {5};

    struct Case {
        const char* what;
        std::function<void()> call;
        // Becomes part of a regular expression: a dot matches any character, and parentheses or
        // brackets would need escaping.
        const char* condition;
    };
    // The lambdas refer to the locals above and do nothing until called. Row 64 is the first one
    // past a matrix of 64 rows, and in the gemm case a leading dimension of 4 meets an inner size
    // of 8.
    const std::vector<Case> cases = {
        {"an f16 matrix read as f32", [&] { (void)f16.floats(); }, "type == TensorType::f32"},
        {"a row past the last", [&] { kernels::decodeRow(f16, 64, out.data()); }, "row < w.rows"},
        {"f16 products of an f32 matrix", [&] { kernels::dotRows(f32, values.data(), out.data()); }, "w.type != TensorType::f32"},
        {"a weighted sum of blocks", [&] { kernels::weightedRowSum(q8, values.data(), out.data()); }, "w.type == TensorType::f16"},
        {"rows that end inside a block", [&] { kernels::linear(values.data(), 1, unevenBlocks, nullptr, out.data()); }, "blockElements"},
        {"a leading dimension narrower than a row", [&] { kernels::gemm(false, 4, 4, 8, values.data(), 4, values.data(), 4, 0, out.data(), 4); },
         "lda >= k"},
        {"a softmax past its row", [&] { kernels::softmaxRows(out.data(), 1, 4, 4, beyondTheRow); }, "n <= cols"},
        {"a short spectrogram",
         [&] {
             // Built inside the lambda, so that it exists only in the child process. The
             // spectrogram is one frame too short for each mel bin.
             Encoder encoder(model);
             encoder.encode(std::vector<float>(std::size_t(h.nMels) * (windowFrames - 1)));
         },
         "windowFrames"},
        {"features of another width",
         [&] {
             Decoder decoder(model);
             // One value too many for each audio position.
             decoder.setAudio(std::vector<float>(std::size_t(h.nAudioCtx) * std::size_t(h.nAudioState + 1)));
         },
         "nAudioState"},
    };
    for (const auto& c : cases) {
        // The call runs in a child process, so its end does not stop the loop. The message has to
        // name the condition, which keeps a crash for some other reason from passing.
        EXPECT_DEATH(c.call(), std::string("precondition failed: .*") + c.condition) << c.what;
    }
}

}  // namespace
}  // namespace quorvel::engine
