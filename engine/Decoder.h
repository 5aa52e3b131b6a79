#pragma once

#include "engine/WhisperModel.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::engine {

// Whisper's text decoder with a self-attention key/value cache and the cross-attention keys and
// values of the current window. Its working memory is made at construction, except that the cache
// grows once to the whole text context on the first decode that passes half of it, and setAudio
// takes a window's scratch for a model stored below f32; not for two threads at once.
class Decoder {
public:
    explicit Decoder(const WhisperModel& model);

    // Computes the cross-attention keys and values for one window's audio features
    // [positions][n_state], at most the model's audio context of 1500.
    void setAudio(std::span<const float> features);

    // A prompt is a handful of tokens; generation feeds one at a time.
    static constexpr int maxTokensPerCall = 32;

    // Runs `tokens` (at most maxTokensPerCall) at positions position … position + n − 1 (earlier positions come from the cache
    // of previous calls) and returns the logits after the last of them, valid until the next call.
    std::span<const float> forward(std::span<const int> tokens, int position);

    int contextLength() const { return ctx_; }

    // The threads a step runs on.
    unsigned parts() const;

private:
    void selfAttention(const SelfAttentionWeights& a, std::size_t layer, int n, int position);
    void crossAttention(const CrossAttentionWeights& c, std::size_t layer, int n);
    // Each head's attention of n queries over `total` keys and values into attended_, the heads in
    // parallel; `valid` limits each query's keys (null: all).
    void attend(const float* queries, int queryStride, const float* keys, const float* values, int stride, int n, int total,
                const int* valid);
    void attendHalves(const std::vector<std::uint16_t>& keysThenValues, int n);
    void mlp(const MlpWeights& m, int n);
    // One head's attention of one query, on this thread.
    void attendHead(const float* query, const float* keys, const float* values, int stride, int total, float* scores, float* out) const;
    void attendHalfHead(const std::vector<std::uint16_t>& keysThenValues, std::size_t head, const float* query, float* scores,
                        float* out) const;
    // A single token's attention blocks: two parallel loops each instead of three.
    void stepSelfAttention(const SelfAttentionWeights& a, std::size_t layer, int position);
    void stepCrossAttention(const CrossAttentionWeights& c, std::size_t layer);
    void growCache(std::size_t layer, int total);

    const WhisperModel& model_;
    unsigned stepParts_;
    int state_, heads_, ctx_, audioCtx_, vocab_;
    float queryScale_;  // 1/sqrt(head width)
    // The audio's keys and values per layer: f32 rows of keys then values for an f32 model; for a
    // model stored in f16 or quantised blocks, f16 (as precise as its weights) and head by head,
    // keys then values, which halves what each step reads.
    bool halfCrossKV_;
    std::vector<std::vector<float>> keys_, values_, crossKV_;
    std::vector<std::vector<std::uint16_t>> crossHalves_;
    std::vector<float> x_, normed_, qkv_, scores_, attended_, hidden_, logits_;
    std::vector<int> valid_;
};

}  // namespace quorvel::engine
