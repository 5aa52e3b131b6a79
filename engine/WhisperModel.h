#pragma once

#include "engine/ModelFile.h"
#include "engine/WeightStore.h"

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel::engine {

struct SelfAttentionWeights {
    const float *normWeight, *normBias;
    const float *qkvWeight, *qkvBias;  // query rows pre-scaled by 1/sqrt(head width); key bias zero
    const float *outWeight, *outBias;
};

struct CrossAttentionWeights {
    const float *normWeight, *normBias;
    const float *queryWeight, *queryBias;  // pre-scaled like the self-attention query
    const float *kvWeight, *kvBias;        // keys then values; key bias zero
    const float *outWeight, *outBias;
};

struct MlpWeights {
    const float *normWeight, *normBias;
    const float *upWeight, *upBias;
    const float *downWeight, *downBias;
};

struct EncoderLayerWeights {
    SelfAttentionWeights attention;
    MlpWeights mlp;
};

struct DecoderLayerWeights {
    SelfAttentionWeights attention;
    CrossAttentionWeights cross;
    MlpWeights mlp;
};

// A Whisper model in the engine's own layout: f32 throughout, each attention's projections fused
// into one matrix so that one product computes them, the attention scale folded into the query.
class WhisperModel {
public:
    // Resolves and checks every weight the model needs; throws ModelFormatError.
    WhisperModel(HyperParameters hparams, std::vector<std::string> vocabulary, WeightStore weights);

    // Converts a model file to the engine's layout in memory; empty when `stop` is requested
    // (checked layer by layer).
    static std::optional<WhisperModel> prepare(const ModelFile& file, const std::stop_token& stop);
    static WhisperModel prepare(const ModelFile& file) { return *prepare(file, {}); }

    const HyperParameters& hparams() const { return hparams_; }
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    const WeightStore& weights() const { return weights_; }
    std::span<const float> melFilters() const { return melFilters_; }

    const float *conv1Weight, *conv1Bias, *conv2Weight, *conv2Bias, *encoderPositions;
    const float *encoderNormWeight, *encoderNormBias;
    const float *tokenEmbedding, *decoderPositions, *decoderNormWeight, *decoderNormBias;
    std::vector<EncoderLayerWeights> encoderLayers;
    std::vector<DecoderLayerWeights> decoderLayers;

private:
    HyperParameters hparams_;
    std::vector<std::string> vocabulary_;
    WeightStore weights_;
    std::span<const float> melFilters_;
};

}  // namespace quorvel::engine
