#pragma once

#include "engine/Matrix.h"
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
    Matrix qkvWeight;
    const float* qkvBias;  // key bias zero
    Matrix outWeight;
    const float* outBias;
};

struct CrossAttentionWeights {
    const float *normWeight, *normBias;
    Matrix queryWeight;
    const float* queryBias;
    Matrix kvWeight;  // keys then values
    const float* kvBias;  // key bias zero
    Matrix outWeight;
    const float* outBias;
};

struct MlpWeights {
    const float *normWeight, *normBias;
    Matrix upWeight;
    const float* upBias;
    Matrix downWeight;
    const float* downBias;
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

// A Whisper model in the engine's own layout: the matrices in their file's element type (f32, f16
// or quantised blocks), everything else f32; each attention's projections fused into one matrix so
// that one product computes them. The attention scale is applied to the queries as they are
// computed: folded into f16 or quantised weights it would round them.
class WhisperModel {
public:
    // Resolves and checks every weight the model needs; throws ModelFormatError.
    WhisperModel(HyperParameters hparams, SpecialTokens special, std::vector<std::string> vocabulary, WeightStore weights);

    // Converts a model file to the engine's layout in memory; empty when `stop` is requested
    // (checked layer by layer).
    static std::optional<WhisperModel> prepare(const ModelFile& file, const std::stop_token& stop);
    static WhisperModel prepare(const ModelFile& file) { return *prepare(file, {}); }

    const HyperParameters& hparams() const { return hparams_; }
    const SpecialTokens& specialTokens() const { return special_; }
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    const WeightStore& weights() const { return weights_; }
    std::span<const float> melFilters() const { return melFilters_; }

    Matrix conv1Weight, conv2Weight;  // f32; columns are (input channel, tap)
    const float *conv1Bias, *conv2Bias, *encoderPositions;
    const float *encoderNormWeight, *encoderNormBias;
    Matrix tokenEmbedding;  // also the output projection
    const float *decoderPositions, *decoderNormWeight, *decoderNormBias;
    std::vector<EncoderLayerWeights> encoderLayers;
    std::vector<DecoderLayerWeights> decoderLayers;

private:
    HyperParameters hparams_;
    SpecialTokens special_;
    std::vector<std::string> vocabulary_;
    WeightStore weights_;
    std::span<const float> melFilters_;
};

}  // namespace quorvel::engine
