/*
 * Turns one window's mel spectrogram into audio features. Two convolutions, done as matrix
 * products over gathered columns, fill x_ and add the position embeddings; each transformer block
 * then updates x_ in place, and a last layer norm writes the result to normed_. The step buffers
 * are spans into one workspace that the constructor sizes for the whole context, so the blocks
 * overwrite what the convolutions left there. encode must set positions_ first, because every
 * later step takes its row count from it.
 */
#include "engine/Encoder.h"

#include "core/base/Precondition.h"
#include "engine/Kernels.h"
#include "engine/MelSpectrogram.h"
#include "engine/WorkerPool.h"

#include <algorithm>
#include <cmath>

namespace quorvel::engine {
namespace {

// Positions handled at a time in attention and in the MLP. A full pass of 1500 positions makes
// five blocks of 256 and one of 220.
constexpr int queryBlock = 256;

}  // namespace

Encoder::Encoder(const WhisperModel& model)
    : model_(model),
      state_(model.hparams().nAudioState),
      heads_(model.hparams().nAudioHead),
      ctx_(model.hparams().nAudioCtx),
      positions_(ctx_),
      queryScale_(1.0f / std::sqrt(float(model.hparams().nAudioState) / float(model.hparams().nAudioHead))) {
    const std::size_t s = std::size_t(state_), t = std::size_t(ctx_);
    const std::size_t mels = std::size_t(model.hparams().nMels);
    x_.resize(t * s);
    normed_.resize(t * s);
    const std::size_t parts = WorkerPool::shared().parts();
    // Parts run at the same time, so each needs its own row sums. The part count is taken once
    // here, and the part numbers in block must stay below it.
    inverseSums_.resize(parts * std::size_t(queryBlock));
    // The convolutions and the blocks never need their buffers at the same time, so they share one
    // workspace: a third less memory for the encoder.
    const std::size_t columns = std::max(std::size_t(windowFrames) * mels * 3, t * s * 3);
    // conv_ lies behind columns_ because both are live together: the first convolution reads
    // columns_ while writing conv_, and the second gathers columns_ from conv_.
    const std::size_t convolutionPhase = columns + std::size_t(windowFrames) * s;
    // The four block buffers lie end to end. Scores need one queryBlock × t table per part, while
    // the hidden layer needs only one block of rows, each 4 × s wide.
    const std::size_t blockPhase = t * 3 * s + parts * std::size_t(queryBlock) * t + t * s + std::size_t(queryBlock) * 4 * s;
    workspace_.resize(std::max(convolutionPhase, blockPhase));
    // The spans below point into workspace_, so it must not be resized after this.
    float* w = workspace_.data();
    columns_ = {w, columns};
    conv_ = {w + columns, std::size_t(windowFrames) * s};
    qkv_ = {w, t * 3 * s};
    scores_ = {qkv_.data() + qkv_.size(), parts * std::size_t(queryBlock) * t};
    attended_ = {scores_.data() + scores_.size(), t * s};
    hidden_ = {attended_.data() + attended_.size(), std::size_t(queryBlock) * 4 * s};
}

void Encoder::convolutions(std::span<const float> mel) {
    const int mels = model_.hparams().nMels;
    // The second convolution halves the frame count, so 750 positions need only the first 1500
    // frames.
    const int s = state_;
    // im2col rows are output positions, columns are (input channel, tap) as the kernels store them.
    const int k1 = mels * 3, frames = std::min(windowFrames, 2 * positions_);
    // Frames past `frames` count as absent, as if the window ended there.
    for (int t = 0; t < frames; ++t) {
        float* row = columns_.data() + std::size_t(t) * std::size_t(k1);
        for (int c = 0; c < mels; ++c) {
            // Channels lie windowFrames apart in mel even when fewer frames are used.
            const float* in = mel.data() + std::size_t(c) * windowFrames;
            row[c * 3 + 0] = t > 0 ? in[t - 1] : 0.0f;
            row[c * 3 + 1] = in[t];
            row[c * 3 + 2] = t + 1 < frames ? in[t + 1] : 0.0f;
        }
    }
    // With frames t − 1, t and t + 1 of each channel side by side in a row, one matrix product is
    // a convolution of width 3 and stride 1.
    kernels::linear(columns_.data(), frames, model_.conv1Weight, model_.conv1Bias, conv_.data());
    kernels::gelu(conv_.data(), std::size_t(frames) * std::size_t(s));

    const int k2 = s * 3;
    for (int t = 0; t < positions_; ++t) {
        float* row = columns_.data() + std::size_t(t) * std::size_t(k2);
        // Stride 2: position t is centred on frame 2t. Position 0 has no previous frame and takes
        // zeros there; position 749 reads frames 1497, 1498 and 1499.
        const int centre = 2 * t;
        const float* previous = centre > 0 ? conv_.data() + std::size_t(centre - 1) * std::size_t(s) : nullptr;
        const float* current = conv_.data() + std::size_t(centre) * std::size_t(s);
        const float* next = centre + 1 < frames ? conv_.data() + std::size_t(centre + 1) * std::size_t(s) : nullptr;
        for (int c = 0; c < s; ++c) {
            row[c * 3 + 0] = previous ? previous[c] : 0.0f;
            row[c * 3 + 1] = current[c];
            row[c * 3 + 2] = next ? next[c] : 0.0f;
        }
    }
    kernels::linear(columns_.data(), positions_, model_.conv2Weight, model_.conv2Bias, x_.data());
    const std::size_t values = std::size_t(positions_) * std::size_t(s);
    kernels::gelu(x_.data(), values);
    // A shorter pass uses the first rows of the position table, so a position keeps the same
    // embedding whatever the audio context.
    for (std::size_t i = 0; i < values; ++i) x_[i] += model_.encoderPositions[i];
}

void Encoder::block(const EncoderLayerWeights& layer) {
    const int s = state_, t = positions_, dh = s / heads_;
    const auto& a = layer.attention;
    kernels::layerNorm(x_.data(), normed_.data(), t, s, a.normWeight, a.normBias);
    kernels::linear(normed_.data(), t, a.qkvWeight, a.qkvBias, qkv_.data());
    // Scaling the queries once, before the product, gives scaled dot-product scores without a pass
    // over the much larger score tables. A head width of 64 gives a factor of 1/8. The stride of 3
    // × s leaves keys and values untouched.
    kernels::scaleRows(qkv_.data(), t, s, 3 * s, queryScale_);
    // Queries in blocks, so that a block's scores stay in cache from their product through the
    // softmax to the product with the values; the heads in parallel, each part with scores of its own.
    WorkerPool::shared().forEachPart(std::size_t(heads_), 1, [&](unsigned part, std::size_t firstHead, std::size_t lastHead) {
        float* scores = scores_.data() + std::size_t(part) * std::size_t(queryBlock) * std::size_t(t);
        float* inverseSums = inverseSums_.data() + std::size_t(part) * std::size_t(queryBlock);
        for (int h = int(firstHead); h < int(lastHead); ++h) {
            // Each row of qkv_ holds queries, keys and values, s wide each. With s = 512 and 8
            // heads, head 2 has its keys at 640 and its values at 1152.
            const float* k = qkv_.data() + s + h * dh;
            const float* v = qkv_.data() + 2 * s + h * dh;
            for (int first = 0; first < t; first += queryBlock) {
                const int rows = std::min(queryBlock, t - first);
                const float* q = qkv_.data() + std::size_t(first) * 3 * std::size_t(s) + h * dh;
                // A head writes only its own dh columns of each row, so the parallel parts never
                // write the same element.
                float* out = attended_.data() + std::size_t(first) * std::size_t(s) + h * dh;
                kernels::gemm(true, rows, t, dh, q, 3 * s, k, 3 * s, 0.0f, scores, t);
                kernels::softmaxRows(scores, rows, t, t, nullptr, inverseSums);
                kernels::gemm(false, rows, dh, t, scores, t, v, 3 * s, 0.0f, out, s);
                // The softmax's division is applied here, to dh outputs per query instead of t
                // scores, so this must follow the product with the values.
                kernels::scaleRows(out, rows, dh, s, inverseSums);
            }
        }
    });
    kernels::linear(attended_.data(), t, a.outWeight, a.outBias, x_.data(), 1.0f);

    // The MLP in blocks of positions too, so its wide hidden layer needs little memory.
    const auto& m = layer.mlp;
    kernels::layerNorm(x_.data(), normed_.data(), t, s, m.normWeight, m.normBias);
    for (int first = 0; first < t; first += queryBlock) {
        const int rows = std::min(queryBlock, t - first);
        const std::size_t offset = std::size_t(first) * std::size_t(s);
        // hidden_ is reused by each block of positions. normed_ was computed for all of them
        // beforehand, so updating x_ block by block does not disturb later blocks.
        kernels::linear(normed_.data() + offset, rows, m.upWeight, m.upBias, hidden_.data());
        kernels::gelu(hidden_.data(), std::size_t(rows) * 4 * std::size_t(s));
        kernels::linear(hidden_.data(), rows, m.downWeight, m.downBias, x_.data() + offset, 1.0f);
    }
}

std::span<const float> Encoder::encode(std::span<const float> mel) { return encode(mel, ctx_); }

std::span<const float> Encoder::encode(std::span<const float> mel, int positions) {
    QUORVEL_EXPECTS(mel.size() == std::size_t(model_.hparams().nMels) * windowFrames);
    // A count out of range is clamped, not refused: 0 runs one position. mel must still be a whole
    // window.
    positions_ = std::clamp(positions, 1, ctx_);
    convolutions(mel);
    for (const auto& layer : model_.encoderLayers) block(layer);
    kernels::layerNorm(x_.data(), normed_.data(), positions_, state_, model_.encoderNormWeight, model_.encoderNormBias);
    return std::span(normed_).first(std::size_t(positions_) * std::size_t(state_));
}

}  // namespace quorvel::engine
