// One decoder step with the base model's dimensions, against the same matrix-vector products
// through cblas_sgemv alone.
#include "bench/support/RandomBaseModel.h"
#include "bench/support/RatioReporter.h"
#include "engine/Decoder.h"

#include <cblas.h>

#include <random>

namespace {

using namespace quorvel;

constexpr int position = 12;  // a step a few tokens into a sentence

const engine::WhisperModel& baseModel() {
    static const engine::WhisperModel model = bench::randomBaseModel();
    return model;
}

void BM_DecoderStep(benchmark::State& state) {
    const auto& model = baseModel();
    engine::Decoder decoder(model);
    std::vector<float> audio(std::size_t(model.hparams().nAudioCtx) * std::size_t(model.hparams().nAudioState), 0.01f);
    decoder.setAudio(audio);
    std::vector<int> prompt(position, 50258);
    decoder.forward(prompt, 0);
    const int token = 1000;
    for (auto _ : state) benchmark::DoNotOptimize(decoder.forward(std::span(&token, 1), position).data());
}

// A step's products with the same shapes and weights, and nothing else.
void BM_DecoderStepMatrixProducts(benchmark::State& state) {
    const auto& model = baseModel();
    const auto& h = model.hparams();
    const int s = h.nTextState, t = h.nAudioCtx, dh = s / h.nTextHead, seen = position + 1;
    std::vector<float> x(std::size_t(4) * s, 0.01f), y(std::size_t(4) * s), scores(std::size_t(t), 0.001f),
        logits(std::size_t(h.nVocab)), cache(std::size_t(h.nTextCtx) * s, 0.01f), cross(std::size_t(t) * 2 * s, 0.01f);
    const auto gemv = [](bool trans, int m, int n, const float* a, int lda, const float* v, float* out) {
        cblas_sgemv(CblasRowMajor, trans ? CblasTrans : CblasNoTrans, m, n, 1.0f, a, lda, v, 1, 0.0f, out, 1);
    };
    for (auto _ : state) {
        for (const auto& layer : model.decoderLayers) {
            gemv(false, 3 * s, s, layer.attention.qkvWeight, s, x.data(), y.data());
            for (int head = 0; head < h.nTextHead; ++head) {
                gemv(false, seen, dh, cache.data() + head * dh, s, x.data(), scores.data());
                gemv(true, seen, dh, cache.data() + head * dh, s, scores.data(), y.data() + head * dh);
            }
            gemv(false, s, s, layer.attention.outWeight, s, y.data(), x.data());
            gemv(false, s, s, layer.cross.queryWeight, s, x.data(), y.data());
            for (int head = 0; head < h.nTextHead; ++head) {
                gemv(false, t, dh, cross.data() + head * dh, 2 * s, y.data(), scores.data());
                gemv(true, t, dh, cross.data() + s + head * dh, 2 * s, scores.data(), x.data() + head * dh);
            }
            gemv(false, s, s, layer.cross.outWeight, s, x.data(), y.data());
            gemv(false, 4 * s, s, layer.mlp.upWeight, s, y.data(), x.data());
            gemv(false, s, 4 * s, layer.mlp.downWeight, 4 * s, x.data(), y.data());
        }
        gemv(false, h.nVocab, s, model.tokenEmbedding, s, y.data(), logits.data());
        benchmark::DoNotOptimize(logits.data());
    }
}

BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderStepMatrixProducts)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_DecoderStep", "BM_DecoderStepMatrixProducts"}});
}
