// An encoder pass over one 30-second window with the base model's dimensions (large-v3-turbo's with
// QUORVEL_BENCH_LARGE=1) and f16 weights, as the public files store them, against the same matrix
// products through cblas_sgemm alone on the weights widened to f32 beforehand; the pass also at
// 1, 2, 4 and 8 threads at most, each count against the next fewer.
#include "bench/support/RandomBaseModel.h"
#include "bench/support/RatioReporter.h"
#include "engine/Encoder.h"
#include "engine/Kernels.h"
#include "engine/MelSpectrogram.h"
#include "engine/WorkerPool.h"

#include <cblas.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using namespace quorvel;

// Times whole encoder passes and a bare replay of their matrix products on one shared random
// model, then hands main's name pairs to the ratio reporter. Both benchmarks fetch the model
// before their timed loops, and it is built once, on first use, so its cost stays out of the
// figures. The pass runs on the engine's worker pool at a chosen width, while the replay widens
// each layer's weights first and then calls BLAS on preallocated buffers.
const engine::WhisperModel& baseModel() {
    static const engine::WhisperModel model = bench::randomModelOfChosenSize(engine::TensorType::f16);
    return model;
}

// The fixed seed gives each thread count the same input.
std::vector<float> randomMel(int bins) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> mel(std::size_t(bins) * engine::windowFrames);
    for (float& v : mel) v = uniform(random);
    return mel;
}

// Row r lands at offset r * cols, so the result is dense and row-major, and cols can serve as its
// leading dimension in the products.
std::vector<float> widened(const engine::Matrix& w) {
    std::vector<float> values(std::size_t(w.rows) * std::size_t(w.cols));
    for (int r = 0; r < w.rows; ++r) engine::kernels::decodeRow(w, r, values.data() + std::size_t(r) * std::size_t(w.cols));
    return values;
}

// The field order matters: the braced push_back below fills them by position.
struct WidenedLayer {
    std::vector<float> qkv, out, up, down;
};

// 0 stands for all threads.
constexpr int threadCounts[] = {1, 2, 4, 8, 0};

void BM_EncoderPass(benchmark::State& state) {
    const unsigned all = engine::WorkerPool::shared().parts();
    // The request is capped at the pool's size: with 4 parts, an argument of 8 gives min(4, 8) =
    // 4.
    const engine::WorkerPool::Narrowed narrowed(state.range(0) == 0 ? all : std::min(all, unsigned(state.range(0))));
    const auto& model = baseModel();
    engine::Encoder encoder(model);
    const auto mel = randomMel(model.hparams().nMels);
    for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(mel).data());
    state.counters["threads"] = double(engine::WorkerPool::shared().partsHere());
}

// The encoder's products with the same shapes, operands and memory layout, and nothing else.
void BM_EncoderMatrixProducts(benchmark::State& state) {
    const auto& model = baseModel();
    const auto& h = model.hparams();
    const int s = h.nAudioState, t = h.nAudioCtx, frames = engine::windowFrames, dh = s / h.nAudioHead;
    // Both convolution products read columns, hence the larger of the two widths: with 80 mel bins
    // and a state of 512, it holds 512 * 3 = 1536 floats a frame.
    std::vector<float> columns(std::size_t(frames) * std::size_t(std::max(h.nMels, s)) * 3, 0.01f), conv(std::size_t(frames) * s),
        x(std::size_t(t) * s, 0.01f), qkv(std::size_t(t) * 3 * s, 0.01f), scores(std::size_t(t) * t, 0.001f),
        attended(std::size_t(t) * s), hidden(std::size_t(t) * 4 * s, 0.01f);
    std::vector<WidenedLayer> layers;
    for (const auto& layer : model.encoderLayers) {
        layers.push_back({widened(layer.attention.qkvWeight), widened(layer.attention.outWeight), widened(layer.mlp.upWeight),
                          widened(layer.mlp.downWeight)});
    }
    const auto gemm = [](int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, bool transB) {
        // The zero beta overwrites c, so nothing accumulates across iterations.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
    };
    // OpenBLAS's own threads, as many as the engine's, as fast as it multiplies here.
    openblas_set_num_threads(int(engine::WorkerPool::shared().parts()));
    for (auto _ : state) {
        gemm(frames, s, h.nMels * 3, columns.data(), h.nMels * 3, model.conv1Weight.floats(), h.nMels * 3, conv.data(), s, true);
        gemm(t, s, 3 * s, columns.data(), 3 * s, model.conv2Weight.floats(), 3 * s, x.data(), s, true);
        for (const auto& layer : layers) {
            // Each row of qkv holds queries, keys and values side by side, s floats apiece. With s
            // = 512 and dh = 64, head 1 starts at 64, 576 and 1088.
            gemm(t, 3 * s, s, x.data(), s, layer.qkv.data(), s, qkv.data(), 3 * s, true);
            for (int head = 0; head < h.nAudioHead; ++head) {
                gemm(t, t, dh, qkv.data() + head * dh, 3 * s, qkv.data() + s + head * dh, 3 * s, scores.data(), t, true);
                // Writing at head * dh with stride s puts the heads next to each other in each
                // row, so no joining copy is needed.
                gemm(t, dh, t, scores.data(), t, qkv.data() + 2 * s + head * dh, 3 * s, attended.data() + head * dh, s, false);
            }
            gemm(t, s, s, attended.data(), s, layer.out.data(), s, x.data(), s, true);
            gemm(t, 4 * s, s, x.data(), s, layer.up.data(), s, hidden.data(), 4 * s, true);
            gemm(t, s, 4 * s, hidden.data(), 4 * s, layer.down.data(), 4 * s, x.data(), s, true);
        }
        benchmark::DoNotOptimize(x.data());
    }
}

BENCHMARK(BM_EncoderPass)->Apply([](benchmark::internal::Benchmark* b) {
    for (const int threads : threadCounts) b->Arg(threads);
})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderMatrixProducts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Names must match the registered ones: the pass carries its argument as a suffix, the
    // products take none.
    std::vector<std::pair<std::string, std::string>> pairs = {{"BM_EncoderPass/0", "BM_EncoderMatrixProducts"}};
    const auto pass = [](int threads) { return "BM_EncoderPass/" + std::to_string(threads); };
    // Starting at 1 gives 2 against 1, 4 against 2, 8 against 4, and lastly all against 8.
    for (std::size_t i = 1; i < std::size(threadCounts); ++i) pairs.emplace_back(pass(threadCounts[i]), pass(threadCounts[i - 1]));
    return quorvel::bench::runWithRatios(argc, argv, pairs);
}
