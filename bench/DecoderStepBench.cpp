// One decoder step with the base model's dimensions (large-v3-turbo's with QUORVEL_BENCH_LARGE=1;
// filter to one type then, each model is written first), for the element types of the public
// files, against the time to read the bytes of the weights that step uses once, in the same threads:
// the step's own (all: as many as the engine gives it), and for f16 also at 1, 2, 4 and 8 at most,
// each count against the next fewer.
#include "bench/support/RandomBaseModel.h"
#include "bench/support/RatioReporter.h"
#include "engine/Decoder.h"
#include "engine/WorkerPool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

namespace {

using namespace quorvel;
using engine::TensorType;

constexpr int position = 12;  // a step a few tokens into a sentence

// The thread counts measured for f16; 0 stands for all.
constexpr int threadCounts[] = {1, 2, 4, 8, 0};

unsigned threadsOf(const benchmark::State& state) {
    const unsigned all = engine::WorkerPool::shared().parts();
    return state.range(0) == 0 ? all : std::min(all, unsigned(state.range(0)));
}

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
    const engine::WorkerPool::Narrowed narrowed(threadsOf(state));
    engine::Decoder decoder(model);
    std::vector<float> audio(std::size_t(model.hparams().nAudioCtx) * std::size_t(model.hparams().nAudioState), 0.01f);
    decoder.setAudio(audio);
    std::vector<int> prompt(position, 50258);
    decoder.forward(prompt, 0);
    const int token = 1000;
    for (auto _ : state) benchmark::DoNotOptimize(decoder.forward(std::span(&token, 1), position).data());
    state.counters["weight MB"] = double(stepWeightBytes(model)) / 1e6;
    state.counters["threads"] = double(decoder.parts());
}

// A plain read of as many bytes, split over as many threads as the step uses.
void BM_ReadWeightBytes(benchmark::State& state, TensorType type) {
    const auto& model = chosenModel(type);
    const engine::WorkerPool::Narrowed narrowed(threadsOf(state));
    const unsigned parts = engine::Decoder(model).parts();
    const engine::WorkerPool::Narrowed asTheStep(parts);
    const std::size_t words = stepWeightBytes(model) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> memory(words);
    std::iota(memory.begin(), memory.end(), std::uint64_t(1));
    std::vector<std::uint64_t> sums(engine::WorkerPool::shared().parts());
    for (auto _ : state) {
        engine::WorkerPool::shared().forEachPart(words, words / parts, [&](unsigned part, std::size_t first, std::size_t last) {
            std::uint64_t sum = 0;
            for (std::size_t i = first; i < last; ++i) sum += memory[i];
            sums[part] += sum;
        });
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["threads"] = double(parts);
}

void sweep(benchmark::internal::Benchmark* b) {
    for (const int threads : threadCounts) b->Arg(threads);
}

BENCHMARK_CAPTURE(BM_DecoderStep, f16, TensorType::f16)->Apply(sweep)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, f16, TensorType::f16)->Apply(sweep)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, q8_0, TensorType::q8_0)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, q8_0, TensorType::q8_0)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, q5_1, TensorType::q5_1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, q5_1, TensorType::q5_1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderStep, f32, TensorType::f32)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWeightBytes, f32, TensorType::f32)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto step = [](const std::string& type, int threads) { return "BM_DecoderStep/" + type + "/" + std::to_string(threads); };
    const auto read = [](const std::string& type, int threads) { return "BM_ReadWeightBytes/" + type + "/" + std::to_string(threads); };
    for (const char* type : {"f16", "q8_0", "q5_1", "f32"}) pairs.emplace_back(step(type, 0), read(type, 0));
    for (const int threads : threadCounts) pairs.emplace_back(step("f16", threads), read("f16", threads));
    for (std::size_t i = 1; i < std::size(threadCounts); ++i) pairs.emplace_back(step("f16", threadCounts[i]), step("f16", threadCounts[i - 1]));
    pairs.emplace_back(step("f16", 0), step("f32", 0));
    return quorvel::bench::runWithRatios(argc, argv, pairs);
}
