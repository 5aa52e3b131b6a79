// Transcription of a 10-second note end to end with the base model's dimensions: the real-time
// factor (processing time / audio length) as the counter "real_time_factor".
#include "bench/support/RandomBaseModel.h"
#include "bench/support/RatioReporter.h"
#include "engine/WhisperPipeline.h"

#include <chrono>
#include <cmath>
#include <random>

namespace {

using namespace quorvel;

constexpr double noteSeconds = 10.0;

engine::WhisperPipeline& basePipeline() {
    static engine::WhisperPipeline pipeline("openai_whisper-base", bench::randomBaseModel());
    return pipeline;
}

std::vector<float> note() {
    std::mt19937 random(2);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(std::size_t(noteSeconds * engine::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / engine::sampleRate;
        samples[i] = float(0.3 * std::sin(2 * 3.14159265 * (180 + 40 * std::sin(3 * t)) * t)) + noise(random);
    }
    return samples;
}

void transcribe(benchmark::State& state, const engine::DecodingOptions& options) {
    auto& pipeline = basePipeline();
    const auto samples = note();
    double seconds = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = pipeline.transcribe(samples, options, {});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& window : result.value()[0].windows) tokens += window.tokens.size() * std::size_t(window.attempts);
    }
    state.counters["real_time_factor"] = seconds / double(state.iterations()) / noteSeconds;
    state.counters["tokens_decoded"] = double(tokens) / double(state.iterations());
}

// The transcriber's options. Random weights never satisfy the thresholds, so this decodes the
// window six times to the full sample length: the slowest a 10-second note can be.
void BM_TranscribeTenSecondsWorstCase(benchmark::State& state) { transcribe(state, {}); }

// A typical note: one pass of 30 tokens (10 seconds of speech), no fallback.
void BM_TranscribeTenSecondsTypical(benchmark::State& state) {
    engine::DecodingOptions options;
    options.sampleLength = 30;
    options.temperatureFallbackCount = 0;
    transcribe(state, options);
}

BENCHMARK(BM_TranscribeTenSecondsTypical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscribeTenSecondsWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::runWithRatios(argc, argv, {}); }
