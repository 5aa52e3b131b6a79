/*
 * Runs the text decoder of a Whisper model: token ids in, scores over the vocabulary for the next
 * token out. setAudio comes first, as it turns the encoder's features into the keys and values
 * that cross-attention reads in each layer. A forward call then embeds its tokens in x_, passes x_
 * through self-attention, cross-attention and an MLP per layer, and caches the tokens' own keys
 * and values for later calls. Several tokens go through matrix products; a single one takes a path
 * with fewer parallel loops. The steps share scratch buffers, so one object serves one call at a
 * time.
 */
#include "engine/Decoder.h"

#include "core/base/Precondition.h"
#include "engine/Kernels.h"
#include "engine/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel::engine {
namespace {

// A step reads every decoder weight once and does little with each byte, so memory bandwidth, not
// cores, bounds it: on this machine's processors it stops gaining at four threads (the base
// model's step, six parallel loops a layer: 8.3, 5.0, 3.1, 3.1, 3.3 ms at 1, 2, 4, 8, 15), and
// more only add waiting at each loop.
constexpr unsigned stepThreads = 4;

// Rows [first, first + count) of `w` as a matrix of their own.
Matrix rowsOf(const Matrix& w, int first, int count) { return {w.type, w.row(first), count, w.cols}; }

// y = w's rows [first, first + count) · x + bias, on this thread.
void projectRows(const Matrix& w, const float* bias, int first, int count, const float* x, float* y) {
    kernels::dotRows(rowsOf(w, first, count), 0, count, x, y);
    // y counts from the first projected row, bias from the first row of the whole matrix.
    for (int i = 0; i < count; ++i) y[i] += bias[first + i];
}

}  // namespace

// Sizes the scratch buffers once for the largest call, so forward reuses them and only the
// self-attention cache can grow later.
Decoder::Decoder(const WhisperModel& model)
    : model_(model),
      stepParts_(std::min(WorkerPool::shared().parts(), stepThreads)),
      state_(model.hparams().nTextState),
      heads_(model.hparams().nTextHead),
      ctx_(model.hparams().nTextCtx),
      audioCtx_(model.hparams().nAudioCtx),
      vocab_(model.hparams().nVocab),
      queryScale_(1.0f / std::sqrt(float(model.hparams().nTextState) / float(model.hparams().nTextHead))),
      halfCrossKV_(model.tokenEmbedding.type != TensorType::f32) {
    const std::size_t s = std::size_t(state_), n = std::size_t(ctx_), layers = model.decoderLayers.size();
    // Room for the prompt and the usual sample length; a longer decode grows it once.
    const std::size_t positions = std::size_t(ctx_ / 2 + maxTokensPerCall);
    keys_.assign(layers, std::vector<float>(std::min(n, positions) * s));
    values_.assign(layers, std::vector<float>(std::min(n, positions) * s));
    // When the embedding isn't stored as 32-bit floats, the cross-attention keys and values are
    // kept as 16-bit ones, at half the memory. Either way there is room for the longest audio, and
    // shorter audio uses the front.
    if (halfCrossKV_) {
        crossHalves_.assign(layers, std::vector<std::uint16_t>(std::size_t(audioCtx_) * 2 * s));
    } else {
        crossKV_.assign(layers, std::vector<float>(std::size_t(audioCtx_) * 2 * s));
    }
    const std::size_t b = std::size_t(maxTokensPerCall);
    x_.resize(b * s);
    normed_.resize(b * s);
    qkv_.resize(b * 3 * s);
    // The heads' attention runs in parallel, each part with scores of its own.
    scores_.resize(WorkerPool::shared().parts() * b * std::max(n, std::size_t(audioCtx_)));
    attended_.resize(b * s);
    hidden_.resize(b * 4 * s);
    logits_.resize(std::size_t(vocab_));
    valid_.resize(b);
}

// The features hold one row per audio position, and their number sets how many positions
// cross-attention reads until the next call. No rows, too many or a partial row don't match the
// clamped count and break the precondition. The self-attention cache stays as it is: a new text
// starts again at position 0 and overwrites it.
void Decoder::setAudio(std::span<const float> features) {
    audioCtx_ = std::clamp(int(features.size() / std::size_t(model_.hparams().nAudioState)), 1, model_.hparams().nAudioCtx);
    const std::size_t s = std::size_t(state_), t = std::size_t(audioCtx_), dh = s / std::size_t(heads_);
    QUORVEL_EXPECTS(features.size() == t * std::size_t(model_.hparams().nAudioState));
    // Full-precision staging for one layer at a time, needed only before conversion to halves.
    std::vector<float> kv(halfCrossKV_ ? t * 2 * s : 0);
    for (std::size_t l = 0; l < model_.decoderLayers.size(); ++l) {
        const auto& c = model_.decoderLayers[l].cross;
        if (!halfCrossKV_) {
            kernels::linear(features.data(), audioCtx_, c.kvWeight, c.kvBias, crossKV_[l].data());
            continue;
        }
        kernels::linear(features.data(), audioCtx_, c.kvWeight, c.kvBias, kv.data());
        std::uint16_t* out = crossHalves_[l].data();
        // Reorders while converting. A row of kv holds the keys of all heads, then their values,
        // for one position; the output holds all positions of one head's keys together, head after
        // head, then the values likewise. attendHalfHead needs each head as an unbroken matrix and
        // computes its offsets from this order.
        for (std::size_t half = 0; half < 2; ++half) {
            for (std::size_t h = 0; h < std::size_t(heads_); ++h) {
                for (std::size_t j = 0; j < t; ++j, out += dh) kernels::toHalves(kv.data() + j * 2 * s + half * s + h * dh, dh, out);
            }
        }
    }
}

void Decoder::selfAttention(const SelfAttentionWeights& a, std::size_t layer, int n, int position) {
    const int s = state_, total = position + n;
    kernels::layerNorm(x_.data(), normed_.data(), n, s, a.normWeight, a.normBias);
    kernels::linear(normed_.data(), n, a.qkvWeight, a.qkvBias, qkv_.data());
    // Scaling the queries by 1 / sqrt(head width), 1/8 for 64 values a head, scales the scores by
    // the same factor without another pass over them. The keys and values further along each row
    // stay untouched.
    kernels::scaleRows(qkv_.data(), n, s, 3 * s, queryScale_);
    // Comes before the pointers below are taken, since growing can move the vectors.
    growCache(layer, total);
    float* keys = keys_[layer].data();
    float* values = values_[layer].data();
    // With position 10 and three tokens, cache rows 10 to 12 are filled, and the tokens see the
    // first 11, 12 and 13 rows.
    for (int i = 0; i < n; ++i) {
        const float* row = qkv_.data() + std::size_t(i) * 3 * std::size_t(s);
        std::copy(row + s, row + 2 * s, keys + std::size_t(position + i) * std::size_t(s));
        std::copy(row + 2 * s, row + 3 * s, values + std::size_t(position + i) * std::size_t(s));
        valid_[std::size_t(i)] = position + i + 1;  // causal: each token sees itself and what came before
    }
    attend(qkv_.data(), 3 * s, keys, values, s, n, total, valid_.data());
    // The trailing 1.0f adds the projection onto x_, the residual connection, where the earlier
    // calls overwrite their output.
    kernels::linear(attended_.data(), n, a.outWeight, a.outBias, x_.data(), 1.0f);
}

// Queries come from the text, keys and values from what setAudio prepared, so nothing is cached
// here.
void Decoder::crossAttention(const CrossAttentionWeights& c, std::size_t layer, int n) {
    const int s = state_, t = audioCtx_;
    kernels::layerNorm(x_.data(), normed_.data(), n, s, c.normWeight, c.normBias);
    kernels::linear(normed_.data(), n, c.queryWeight, c.queryBias, qkv_.data());
    kernels::scaleRows(qkv_.data(), n, s, s, queryScale_);
    if (halfCrossKV_) {
        attendHalves(crossHalves_[layer], n);
    } else {
        const float* kv = crossKV_[layer].data();
        // Each row is keys then values, so both are walked with a stride of 2 * s, the values
        // starting s further on. No valid counts are passed, because each token may see all the
        // audio.
        attend(qkv_.data(), s, kv, kv + s, 2 * s, n, t, nullptr);
    }
    kernels::linear(attended_.data(), n, c.outWeight, c.outBias, x_.data(), 1.0f);
}

void Decoder::attend(const float* queries, int queryStride, const float* keys, const float* values, int stride, int n, int total,
                     const int* valid) {
    const int s = state_, dh = s / heads_;
    // Roughly the multiplications in one head's two products; the cheaper a head, the more heads a
    // part should take to be worth handing out.
    const std::size_t headWork = std::size_t(n) * std::size_t(total) * std::size_t(dh) * 2;
    const std::size_t scoresPerPart = scores_.size() / WorkerPool::shared().parts();
    WorkerPool::shared().forEachPart(std::size_t(heads_), std::max<std::size_t>(1, kernels::productGrainValues / headWork),
                                     [&](unsigned part, std::size_t first, std::size_t last) {
        // A slice per part keeps parallel heads from overwriting each other's scores. It holds
        // maxTokensPerCall rows of the longer context, enough for n by total.
        float* scores = scores_.data() + part * scoresPerPart;
        for (int h = int(first); h < int(last); ++h) {
            const float* q = queries + h * dh;
            const float* k = keys + h * dh;
            const float* v = values + h * dh;
            float* out = attended_.data() + h * dh;
            if (n == 1) {
                attendHead(q, k, v, stride, total, scores, out);
            } else {
                // Query times transposed key gives n rows of total scores. Softmax turns each row
                // into weights over its valid positions, and the second product sums the values by
                // them. The row stride s puts the heads side by side in attended_, ready for the
                // output projection.
                kernels::gemm(true, n, total, dh, q, queryStride, k, stride, 0.0f, scores, total);
                kernels::softmaxRows(scores, n, total, total, valid);
                kernels::gemm(false, n, dh, total, scores, total, v, stride, 0.0f, out, s);
            }
        }
    });
}

void Decoder::attendHalves(const std::vector<std::uint16_t>& keysThenValues, int n) {
    const int s = state_, dh = s / heads_, t = audioCtx_;
    const std::size_t headWork = std::size_t(n) * std::size_t(t) * std::size_t(dh) * 2;
    const std::size_t scoresPerPart = scores_.size() / WorkerPool::shared().parts();
    WorkerPool::shared().forEachPart(std::size_t(heads_), std::max<std::size_t>(1, kernels::productGrainValues / headWork),
                                     [&](unsigned part, std::size_t first, std::size_t last) {
        float* scores = scores_.data() + part * scoresPerPart;
        for (std::size_t h = first; h < last; ++h) {
            for (int i = 0; i < n; ++i) {
                // Queries and results share this offset: token 1, head 2 with s = 512 and 64
                // values a head is at 512 + 128 = 640.
                const std::size_t at = std::size_t(i) * std::size_t(s) + h * std::size_t(dh);
                attendHalfHead(keysThenValues, h, qkv_.data() + at, scores, attended_.data() + at);
            }
        }
    });
}

void Decoder::attendHead(const float* query, const float* keys, const float* values, int stride, int total, float* scores,
                         float* out) const {
    const int dh = state_ / heads_;
    // One query needs only matrix-vector products: keys times query gives a score per position,
    // and the transposed values times the softmaxed scores give the weighted sum.
    kernels::gemv(false, total, dh, keys, stride, query, scores);
    kernels::softmaxRows(scores, 1, total, total);
    kernels::gemv(true, total, dh, values, stride, scores, out);
}

void Decoder::attendHalfHead(const std::vector<std::uint16_t>& keysThenValues, std::size_t head, const float* query, float* scores,
                             float* out) const {
    const int dh = state_ / heads_, t = audioCtx_;
    // A half takes two bytes, hence the factor 2 below. With t = 1500 and 8 heads of 64 values, a
    // head's block is 96000 halves, so head 2's keys start at half 192000 and its values at (8 +
    // 2) * 96000 = 960000.
    const std::size_t headValues = std::size_t(t) * std::size_t(dh);
    const auto* bytes = reinterpret_cast<const std::byte*>(keysThenValues.data());
    const Matrix keys{TensorType::f16, bytes + 2 * head * headValues, t, dh};
    const Matrix values{TensorType::f16, bytes + 2 * (std::size_t(heads_) + head) * headValues, t, dh};
    kernels::dotRows(keys, query, scores);
    kernels::softmaxRows(scores, 1, t, t);
    kernels::weightedRowSum(values, scores, out);
}

void Decoder::mlp(const MlpWeights& m, int n) {
    const int s = state_;
    kernels::layerNorm(x_.data(), normed_.data(), n, s, m.normWeight, m.normBias);
    // Widens each token to four times the state size, applies GELU and projects back, adding onto
    // x_.
    kernels::linear(normed_.data(), n, m.upWeight, m.upBias, hidden_.data());
    kernels::gelu(hidden_.data(), std::size_t(n) * 4 * std::size_t(s));
    kernels::linear(hidden_.data(), n, m.downWeight, m.downBias, x_.data(), 1.0f);
}

// For a single token each part projects its own heads' query, key and value (their rows of the
// fused matrix) and attends with them, so projection and attention share one parallel loop; the
// output projection, which reads every head, is a second.
void Decoder::stepSelfAttention(const SelfAttentionWeights& a, std::size_t layer, int position) {
    const int s = state_, dh = s / heads_, total = position + 1;
    kernels::layerNorm(x_.data(), normed_.data(), 1, s, a.normWeight, a.normBias);
    // Has to stay outside the parallel loop, whose parts hold pointers into the cache.
    growCache(layer, total);
    float* keys = keys_[layer].data();
    float* values = values_[layer].data();
    const std::size_t here = std::size_t(position) * std::size_t(s);
    const std::size_t scoresPerPart = scores_.size() / WorkerPool::shared().parts();
    WorkerPool::shared().forEachPart(std::size_t(heads_), 1, [&](unsigned part, std::size_t first, std::size_t last) {
        float* scores = scores_.data() + part * scoresPerPart;
        for (int h = int(first); h < int(last); ++h) {
            const int at = h * dh;
            float* query = qkv_.data() + at;
            // The fused matrix has the rows of all queries, then all keys, then all values: for
            // head 2 with s = 512 and 64 values a head they start at 128, 640 and 1152.
            projectRows(a.qkvWeight, a.qkvBias, at, dh, normed_.data(), query);
            kernels::scaleRows(query, 1, dh, dh, queryScale_);
            // Key and value go straight into this position's cache row, and before attendHead,
            // whose total counts that row. Each head touches only its own columns, so parts need
            // not wait for each other.
            projectRows(a.qkvWeight, a.qkvBias, s + at, dh, normed_.data(), keys + here + std::size_t(at));
            projectRows(a.qkvWeight, a.qkvBias, 2 * s + at, dh, normed_.data(), values + here + std::size_t(at));
            attendHead(query, keys + at, values + at, s, total, scores, attended_.data() + at);
        }
    });
    kernels::linear(attended_.data(), 1, a.outWeight, a.outBias, x_.data(), 1.0f);
}

// Splits the heads as stepSelfAttention does, but projects just the query, because the audio's
// keys and values are fixed until the next setAudio.
void Decoder::stepCrossAttention(const CrossAttentionWeights& c, std::size_t layer) {
    const int s = state_, dh = s / heads_;
    kernels::layerNorm(x_.data(), normed_.data(), 1, s, c.normWeight, c.normBias);
    const std::size_t scoresPerPart = scores_.size() / WorkerPool::shared().parts();
    WorkerPool::shared().forEachPart(std::size_t(heads_), 1, [&](unsigned part, std::size_t first, std::size_t last) {
        float* scores = scores_.data() + part * scoresPerPart;
        for (int h = int(first); h < int(last); ++h) {
            const int at = h * dh;
            float* query = qkv_.data() + at;
            float* out = attended_.data() + at;
            projectRows(c.queryWeight, c.queryBias, at, dh, normed_.data(), query);
            kernels::scaleRows(query, 1, dh, dh, queryScale_);
            if (halfCrossKV_) {
                attendHalfHead(crossHalves_[layer], std::size_t(h), query, scores, out);
            } else {
                const float* kv = crossKV_[layer].data();
                attendHead(query, kv + at, kv + s + at, 2 * s, audioCtx_, scores, out);
            }
        }
    });
    kernels::linear(attended_.data(), 1, c.outWeight, c.outBias, x_.data(), 1.0f);
}

void Decoder::growCache(std::size_t layer, int total) {
    const std::size_t s = std::size_t(state_);
    // keys_ and values_ have the same size, so one check covers both. Resizing keeps the rows
    // already stored, and ctx_ rows are enough for good, since forward accepts no position beyond
    // them.
    if (keys_[layer].size() >= std::size_t(total) * s) return;
    keys_[layer].resize(std::size_t(ctx_) * s);
    values_[layer].resize(std::size_t(ctx_) * s);
}

unsigned Decoder::parts() const { return std::min(stepParts_, WorkerPool::shared().partsHere()); }

// Relies on earlier calls having filled the cache rows below `position`. Going back to a smaller
// position works: its rows are overwritten and later ones ignored, as attention reads only the
// first position + n. The result views logits_ and holds until the next call.
std::span<const float> Decoder::forward(std::span<const int> tokens, int position) {
    const WorkerPool::Narrowed narrowed(stepParts_);
    const int n = int(tokens.size());
    if (n < 1 || n > maxTokensPerCall || position < 0 || position + n > ctx_) {
        throw std::out_of_range("decoder positions outside the text context");
    }
    const std::size_t s = std::size_t(state_);
    for (int i = 0; i < n; ++i) {
        const int token = tokens[std::size_t(i)];
        // Thrown before any layer runs, so the cache is still as it was.
        if (token < 0 || token >= vocab_) throw std::out_of_range("token outside the vocabulary");
        // Places count from the start of the text, not from the start of this call.
        const float* place = model_.decoderPositions + std::size_t(position + i) * s;
        float* row = x_.data() + std::size_t(i) * s;
        kernels::decodeRow(model_.tokenEmbedding, token, row);
        for (std::size_t j = 0; j < s; ++j) row[j] += place[j];
    }
    for (std::size_t l = 0; l < model_.decoderLayers.size(); ++l) {
        const auto& layer = model_.decoderLayers[l];
        if (n == 1) {
            stepSelfAttention(layer.attention, l, position);
            stepCrossAttention(layer.cross, l);
            mlp(layer.mlp, 1);
            continue;
        }
        selfAttention(layer.attention, l, n, position);
        crossAttention(layer.cross, l, n);
        mlp(layer.mlp, n);
    }
    // Only the last token's row is turned into scores, as it alone predicts what comes next. The
    // token embedding doubles as the output matrix, giving one score per vocabulary entry.
    const float* last = x_.data() + std::size_t(n - 1) * s;
    kernels::layerNorm(last, normed_.data(), 1, state_, model_.decoderNormWeight, model_.decoderNormBias);
    kernels::linear(normed_.data(), 1, model_.tokenEmbedding, nullptr, logits_.data());
    return logits_;
}

}  // namespace quorvel::engine
