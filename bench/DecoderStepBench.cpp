// One decoder step with the base model's dimensions (large-v3-turbo's with QUORVEL_BENCH_LARGE=1;
// filter to one type then, each model is written first), for the element types of the public
// files, against the time to read the bytes of the weights that step uses once, in the same threads.
#include "bench/support/RandomBaseModel.h"
#include "bench/support/RatioReporter.h"
#include "engine/Decoder.h"
#include "engine/WorkerPool.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>

namespace {

using namespace quorvel;
using engine::TensorType;

constexpr int position = 12;  // a step a few tokens into a sentence

const engine::WhisperModel& chosenModel(TensorType type) {
    static std::map<TensorType, engine::WhisperModel> models;
    auto found = models.find(type);
    if (found == models.end()) found = models.emplace(type, bench::randomModelOfChosenSize(type)).first;
    return found->second;
}

// The matrices a step multiplies with: every decoder layer's but the cross-attention's keys and
// values (computed once per window), and the output projection.
std::size_t stepWeightBytes(const engine::WhisperModel& model) {
    std::size_t bytes = model.tokenEmbedding.bytes();
    for (const auto& layer : model.decoderLayers) {
        for (const auto* matrix : {&layer.attention.qkvWeight, &layer.attention.outWeight, &layer.cross.queryWeight,
                                   &layer.cross.outWeight, &layer.mlp.upWeight, &layer.mlp.downWeight}) {
            bytes += matrix->bytes();
        }
    }
    return bytes;
}

void BM_DecoderStep(benchmark::State& state, TensorType type) {
    const auto& model = chosenModel(type);
    engine::Decoder decoder(model);
    std::vector<float> audio(std::size_t(model.hparams().nAudioCtx) * std::size_t(model.hparams().nAudioState), 0.01f);
    decoder.setAudio(audio);
    std::vector<int> prompt(position, 50258);
    decoder.forward(prompt, 0);
    const int token = 1000;
    for (auto _ : state) benchmark::DoNotOptimize(decoder.forward(std::span(&token, 1), position).data());
    state.counters["weight MB"] = double(stepWeightBytes(model)) / 1e6;
}

// A plain read of as many bytes, split over the engine's threads as its products are.
void BM_ReadWeightBytes(benchmark::State& state, TensorType type) {
    const std::size_t words = stepWeightBytes(chosenModel(type)) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> memory(words);
    std::iota(memory.begin(), memory.end(), std::uint64_t(1));
    std::uint64_t sums[2] = {};
    for (auto _ : state) {
        engine::WorkerPool::shared().parallelFor(words, words / 2, [&](std::size_t first, std::size_t last) {
            std::uint64_t sum = 0;
            for (std::size_t i = first; i < last; ++i) sum += memory[i];
            sums[first == 0 ? 0 : 1] += sum;
        });
        benchmark::DoNotOptimize(sums);
    }
}

BENCHMARK_CAPTURE(BM_DecoderStep, f16, TensorType::f16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, f16, TensorType::f16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, q8_0, TensorType::q8_0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, q8_0, TensorType::q8_0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, q5_1, TensorType::q5_1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, q5_1, TensorType::q5_1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, f32, TensorType::f32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, f32, TensorType::f32)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* type : {"f16", "q8_0", "q5_1", "f32"}) {
        pairs.emplace_back(std::string("BM_DecoderStep/") + type, std::string("BM_ReadWeightBytes/") + type);
    }
    pairs.emplace_back("BM_DecoderStep/f16", "BM_DecoderStep/f32");
    return quorvel::bench::runWithRatios(argc, argv, pairs);
}
