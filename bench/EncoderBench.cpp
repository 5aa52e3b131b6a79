// An encoder pass over one 30-second window with the base model's dimensions, against the same
// matrix products through cblas_sgemm alone.
#include "bench/support/RandomBaseModel.h"
#include "bench/support/RatioReporter.h"
#include "engine/Encoder.h"
#include "engine/MelSpectrogram.h"

#include <cblas.h>

#include <random>

namespace {

using namespace quorvel;

const engine::WhisperModel& baseModel() {
    static const engine::WhisperModel model = bench::randomBaseModel();
    return model;
}

std::vector<float> randomMel(int bins) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> mel(std::size_t(bins) * engine::windowFrames);
    for (float& v : mel) v = uniform(random);
    return mel;
}

void BM_EncoderPass(benchmark::State& state) {
    const auto& model = baseModel();
    engine::Encoder encoder(model);
    const auto mel = randomMel(model.hparams().nMels);
    for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(mel).data());
}

// The encoder's products with the same shapes, operands and memory layout, and nothing else.
void BM_EncoderMatrixProducts(benchmark::State& state) {
    const auto& model = baseModel();
    const auto& h = model.hparams();
    const int s = h.nAudioState, t = h.nAudioCtx, frames = engine::windowFrames, dh = s / h.nAudioHead;
    std::vector<float> columns(std::size_t(frames) * std::size_t(std::max(h.nMels, s)) * 3, 0.01f), conv(std::size_t(frames) * s),
        x(std::size_t(t) * s, 0.01f), qkv(std::size_t(t) * 3 * s, 0.01f), scores(std::size_t(t) * t, 0.001f),
        attended(std::size_t(t) * s), hidden(std::size_t(t) * 4 * s, 0.01f);
    const auto gemm = [](int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, bool transB) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
    };
    for (auto _ : state) {
        gemm(frames, s, h.nMels * 3, columns.data(), h.nMels * 3, model.conv1Weight, h.nMels * 3, conv.data(), s, true);
        gemm(t, s, 3 * s, columns.data(), 3 * s, model.conv2Weight, 3 * s, x.data(), s, true);
        for (const auto& layer : model.encoderLayers) {
            gemm(t, 3 * s, s, x.data(), s, layer.attention.qkvWeight, s, qkv.data(), 3 * s, true);
            for (int head = 0; head < h.nAudioHead; ++head) {
                gemm(t, t, dh, qkv.data() + head * dh, 3 * s, qkv.data() + s + head * dh, 3 * s, scores.data(), t, true);
                gemm(t, dh, t, scores.data(), t, qkv.data() + 2 * s + head * dh, 3 * s, attended.data() + head * dh, s, false);
            }
            gemm(t, s, s, attended.data(), s, layer.attention.outWeight, s, x.data(), s, true);
            gemm(t, 4 * s, s, x.data(), s, layer.mlp.upWeight, s, hidden.data(), 4 * s, true);
            gemm(t, s, 4 * s, hidden.data(), 4 * s, layer.mlp.downWeight, 4 * s, x.data(), s, true);
        }
        benchmark::DoNotOptimize(x.data());
    }
}

BENCHMARK(BM_EncoderPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderMatrixProducts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_EncoderPass", "BM_EncoderMatrixProducts"}});
}
