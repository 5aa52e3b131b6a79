#include "engine/Decoder.h"

#include "engine/Kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <cblas.h>

namespace quorvel::engine {

Decoder::Decoder(const WhisperModel& model)
    : model_(model),
      state_(model.hparams().nTextState),
      heads_(model.hparams().nTextHead),
      ctx_(model.hparams().nTextCtx),
      audioCtx_(model.hparams().nAudioCtx),
      vocab_(model.hparams().nVocab),
      queryScale_(1.0f / std::sqrt(float(model.hparams().nTextState) / float(model.hparams().nTextHead))) {
    const std::size_t s = std::size_t(state_), n = std::size_t(ctx_), layers = model.decoderLayers.size();
    // Room for the prompt and the usual sample length; a longer decode grows it once.
    const std::size_t positions = std::size_t(ctx_ / 2 + maxTokensPerCall);
    keys_.assign(layers, std::vector<float>(std::min(n, positions) * s));
    values_.assign(layers, std::vector<float>(std::min(n, positions) * s));
    crossKV_.assign(layers, std::vector<float>(std::size_t(audioCtx_) * 2 * s));
    const std::size_t b = std::size_t(maxTokensPerCall);
    x_.resize(b * s);
    normed_.resize(b * s);
    qkv_.resize(b * 3 * s);
    scores_.resize(b * std::max(n, std::size_t(audioCtx_)));
    attended_.resize(b * s);
    hidden_.resize(b * 4 * s);
    logits_.resize(std::size_t(vocab_));
    valid_.resize(b);
}

void Decoder::setAudio(std::span<const float> features) {
    for (std::size_t l = 0; l < model_.decoderLayers.size(); ++l) {
        const auto& c = model_.decoderLayers[l].cross;
        kernels::linear(features.data(), audioCtx_, c.kvWeight, c.kvBias, crossKV_[l].data());
    }
}

void Decoder::selfAttention(const SelfAttentionWeights& a, std::size_t layer, int n, int position) {
    const int s = state_, dh = s / heads_, total = position + n;
    kernels::layerNorm(x_.data(), normed_.data(), n, s, a.normWeight, a.normBias);
    kernels::linear(normed_.data(), n, a.qkvWeight, a.qkvBias, qkv_.data());
    kernels::scaleRows(qkv_.data(), n, s, 3 * s, queryScale_);
    if (keys_[layer].size() < std::size_t(total) * std::size_t(s)) {
        keys_[layer].resize(std::size_t(ctx_) * std::size_t(s));
        values_[layer].resize(std::size_t(ctx_) * std::size_t(s));
    }
    float* keys = keys_[layer].data();
    float* values = values_[layer].data();
    for (int i = 0; i < n; ++i) {
        const float* row = qkv_.data() + std::size_t(i) * 3 * std::size_t(s);
        std::copy(row + s, row + 2 * s, keys + std::size_t(position + i) * std::size_t(s));
        std::copy(row + 2 * s, row + 3 * s, values + std::size_t(position + i) * std::size_t(s));
        valid_[std::size_t(i)] = position + i + 1;  // causal: each token sees itself and what came before
    }
    for (int h = 0; h < heads_; ++h) {
        const float* q = qkv_.data() + h * dh;
        const float* k = keys + h * dh;
        const float* v = values + h * dh;
        float* out = attended_.data() + h * dh;
        if (n == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, total, dh, 1.0f, k, s, q, 1, 0.0f, scores_.data(), 1);
            kernels::softmaxRows(scores_.data(), 1, total, total);
            cblas_sgemv(CblasRowMajor, CblasTrans, total, dh, 1.0f, v, s, scores_.data(), 1, 0.0f, out, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, total, dh, 1.0f, q, 3 * s, k, s, 0.0f, scores_.data(), total);
            kernels::softmaxRows(scores_.data(), n, total, total, valid_.data());
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, total, 1.0f, scores_.data(), total, v, s, 0.0f, out, s);
        }
    }
    kernels::linear(attended_.data(), n, a.outWeight, a.outBias, x_.data(), 1.0f);
}

void Decoder::crossAttention(const CrossAttentionWeights& c, std::size_t layer, int n) {
    const int s = state_, dh = s / heads_, t = audioCtx_;
    kernels::layerNorm(x_.data(), normed_.data(), n, s, c.normWeight, c.normBias);
    kernels::linear(normed_.data(), n, c.queryWeight, c.queryBias, qkv_.data());
    kernels::scaleRows(qkv_.data(), n, s, s, queryScale_);
    const float* kv = crossKV_[layer].data();
    for (int h = 0; h < heads_; ++h) {
        const float* q = qkv_.data() + h * dh;
        const float* k = kv + h * dh;
        const float* v = kv + s + h * dh;
        float* out = attended_.data() + h * dh;
        if (n == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, t, dh, 1.0f, k, 2 * s, q, 1, 0.0f, scores_.data(), 1);
            kernels::softmaxRows(scores_.data(), 1, t, t);
            cblas_sgemv(CblasRowMajor, CblasTrans, t, dh, 1.0f, v, 2 * s, scores_.data(), 1, 0.0f, out, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, t, dh, 1.0f, q, s, k, 2 * s, 0.0f, scores_.data(), t);
            kernels::softmaxRows(scores_.data(), n, t, t);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, t, 1.0f, scores_.data(), t, v, 2 * s, 0.0f, out, s);
        }
    }
    kernels::linear(attended_.data(), n, c.outWeight, c.outBias, x_.data(), 1.0f);
}

void Decoder::mlp(const MlpWeights& m, int n) {
    const int s = state_;
    kernels::layerNorm(x_.data(), normed_.data(), n, s, m.normWeight, m.normBias);
    kernels::linear(normed_.data(), n, m.upWeight, m.upBias, hidden_.data());
    kernels::gelu(hidden_.data(), std::size_t(n) * 4 * std::size_t(s));
    kernels::linear(hidden_.data(), n, m.downWeight, m.downBias, x_.data(), 1.0f);
}

std::span<const float> Decoder::forward(std::span<const int> tokens, int position) {
    const int n = int(tokens.size());
    if (n < 1 || n > maxTokensPerCall || position < 0 || position + n > ctx_) {
        throw std::out_of_range("decoder positions outside the text context");
    }
    const std::size_t s = std::size_t(state_);
    for (int i = 0; i < n; ++i) {
        const int token = tokens[std::size_t(i)];
        if (token < 0 || token >= vocab_) throw std::out_of_range("token outside the vocabulary");
        const float* place = model_.decoderPositions + std::size_t(position + i) * s;
        float* row = x_.data() + std::size_t(i) * s;
        kernels::decodeRow(model_.tokenEmbedding, token, row);
        for (std::size_t j = 0; j < s; ++j) row[j] += place[j];
    }
    for (std::size_t l = 0; l < model_.decoderLayers.size(); ++l) {
        const auto& layer = model_.decoderLayers[l];
        selfAttention(layer.attention, l, n, position);
        crossAttention(layer.cross, l, n);
        mlp(layer.mlp, n);
    }
    const float* last = x_.data() + std::size_t(n - 1) * s;
    kernels::layerNorm(last, normed_.data(), 1, state_, model_.decoderNormWeight, model_.decoderNormBias);
    kernels::linear(normed_.data(), 1, model_.tokenEmbedding, nullptr, logits_.data());
    return logits_;
}

}  // namespace quorvel::engine
