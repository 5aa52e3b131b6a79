/*
 * Checks MelSpectrogram in two independent ways: against a slow, literal double-precision
 * computation of the same transform, and against stored reference spectrograms when those are
 * present. The synthetic tests need no files and cover both filter bank sizes, the frame counts
 * and the filling of windows that run past the end. The golden test reads a recording and takes
 * the filters from the model files themselves, so it also covers the filters a model carries.
 */
#include "engine/MelFilterBank.h"
#include "engine/MelSpectrogram.h"
#include "engine/ModelFile.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace quorvel::engine {
namespace {

const std::filesystem::path golden = std::filesystem::path(QUORVEL_SHARED_DIR) / "engine-golden";

// Whisper's definition written out plainly in double precision with a direct DFT.
std::vector<double> naiveLogMel(const std::vector<float>& samples, const std::vector<float>& filters, int bins) {
    std::vector<double> x(samples.begin(), samples.end());
    // The zeros appended here give even a short clip a full window of frames, and guarantee the
    // samples that the mirroring below reads.
    x.resize(samples.size() + windowSamples, 0.0);
    std::vector<double> padded;
    // Both ends are mirrored by 200 samples, half a transform, without repeating the edge sample:
    // the left side runs x[200] down to x[1], followed by x[0] itself.
    for (int i = 200; i >= 1; --i) padded.push_back(x[std::size_t(i)]);
    padded.insert(padded.end(), x.begin(), x.end());
    for (std::size_t i = 0; i < 200; ++i) padded.push_back(x[x.size() - 2 - i]);
    // The padded length is N + 400, so 1 + N / 160 transforms fit; the last is dropped, which
    // leaves N / 160 frames.
    const int frames = int(1 + (padded.size() - 400) / 160) - 1;
    std::vector<double> mel(std::size_t(bins) * std::size_t(frames), 0.0);
    for (int f = 0; f < frames; ++f) {
        const double* frame = padded.data() + std::size_t(f) * 160;
        // A silent frame would sum to zero anyway, so skipping it changes nothing and saves a
        // direct transform for much of the padding.
        if (std::all_of(frame, frame + 400, [](double v) { return v == 0.0; })) continue;
        std::vector<double> power(201);
        // A real signal of 400 samples has 400 / 2 + 1 = 201 distinct frequencies; the others
        // mirror them.
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                // The Hann window is the periodic one, divided by 400 and not 399.
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400);
                re += frame[n] * w * std::cos(2 * std::numbers::pi * k * n / 400);
                im -= frame[n] * w * std::sin(2 * std::numbers::pi * k * n / 400);
            }
            power[std::size_t(k)] = re * re + im * im;
        }
        for (int b = 0; b < bins; ++b) {
            double sum = 0;
            for (int k = 0; k < 201; ++k) sum += double(filters[std::size_t(b) * 201 + std::size_t(k)]) * power[std::size_t(k)];
            mel[std::size_t(b) * std::size_t(frames) + std::size_t(f)] = sum;
        }
    }
    double maximum = -1e300;
    for (double& v : mel) {
        v = std::log10(std::max(v, 1e-10));
        maximum = std::max(maximum, v);
    }
    // Values are held to within 8 of the maximum, then scaled: with a maximum of 0 the loudest
    // value becomes 1 and the floor (-8 + 4) / 4 = -1.
    for (double& v : mel) v = (std::max(v, maximum - 8) + 4) / 4;
    return mel;
}

// Skips a fixed 44-byte header without parsing it, so the file must be plain 16-bit PCM with
// exactly that header. Dividing by 32768 maps -32768 to -1.
std::vector<float> readWav16(const std::filesystem::path& path) {
    const std::string bytes = test::readFile(path);
    std::vector<float> samples((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
        samples[i] = float(v) / 32768.0f;
    }
    return samples;
}

TEST(MelSpectrogramTest, MatchesADirectTransformForBothFilterBanks) {
    // The fixed seed makes the noise repeatable. The tone rises in pitch, so its energy moves
    // across the filters over time.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(4321);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / sampleRate;
        samples[i] = float(0.4 * std::sin(2 * std::numbers::pi * (300 + 2000 * t) * t)) + noise(random);
    }
    for (int bins : {80, 128}) {
        const auto filters = slaneyMelFilters(bins);
        const Mel mel = MelSpectrogram(filters, bins).compute(samples);
        const auto want = naiveLogMel(samples, filters, bins);
        ASSERT_EQ(mel.frames, int((samples.size() + windowSamples) / 160));
        // 27 whole steps of 160 samples fit into 4321, since 27 * 160 = 4320.
        ASSERT_EQ(mel.contentFrames, 27);
        ASSERT_EQ(mel.values.size(), want.size());
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(want[i] - mel.values[i]));
        EXPECT_LT(worst, 1e-4) << bins;
    }
}

TEST(MelSpectrogramTest, WindowsPastTheEndArePaddedWithTheFloor) {
    const auto filters = slaneyMelFilters(80);
    // Silence is the special case: by the formula above its maximum is log10(1e-10) = -10, so each
    // value is (-10 + 4) / 4 = -1.5 and the floor equals the maximum.
    for (const float level : {0.25f, 0.0f}) {
        const Mel mel = MelSpectrogram(filters, 80).compute(std::vector<float>(16000, level));
        std::vector<float> window(80 * windowFrames);
        // Starting ten frames before the end leaves columns 0 to 9 real and the rest of each row
        // filler; the checks below look at the first row.
        mel.window(mel.frames - 10, window);
        EXPECT_EQ(mel.floor, *std::min_element(mel.values.begin(), mel.values.end())) << level;
        EXPECT_EQ(window[9], mel.values[std::size_t(mel.frames) - 1]) << level;
        EXPECT_TRUE(std::all_of(window.begin() + 10, window.begin() + windowFrames, [&](float v) { return v == mel.floor; })) << level;
    }
}

TEST(MelSpectrogramTest, MatchesTheGoldenSpectrogramsWhenPresent) {
    if (!std::filesystem::exists(golden / "speech.wav")) GTEST_SKIP() << "no golden vectors";
    const auto samples = readWav16(golden / "speech.wav");
    ASSERT_EQ(samples.size(), 110888u);
    for (const std::string name : {"mini", "mini128"}) {
        const ModelFile model = ModelFile::open(golden / (name + ".bin"));
        const int bins = model.hyperParameters().nMels;
        const Mel mel = MelSpectrogram(model.melFilters(), bins).compute(samples);
        // The 110888 samples give 693 whole steps; the other 3000 frames come from the appended
        // zeros.
        EXPECT_EQ(mel.frames, 3693);
        std::vector<float> window(std::size_t(bins) * windowFrames);
        mel.window(0, window);
        const std::string reference = test::readFile(golden / ("mel-" + name + ".f32"));
        ASSERT_EQ(reference.size(), window.size() * 4);
        double worst = 0, total = 0;
        for (std::size_t i = 0; i < window.size(); ++i) {
            float want;
            std::memcpy(&want, reference.data() + 4 * i, 4);
            const double d = std::fabs(double(want) - window[i]);
            worst = std::max(worst, d);
            total += d;
        }
        // Two bounds work together: the first tolerates a slightly larger error in a single value,
        // the second catches a small drift spread over the whole window.
        EXPECT_LE(worst, 1e-3) << name;
        EXPECT_LE(total / double(window.size()), 1e-5) << name;
    }
}

}  // namespace
}  // namespace quorvel::engine
