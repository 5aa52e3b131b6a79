#include "engine/WhisperModel.h"

#include <cmath>

namespace quorvel::engine {
namespace {

std::size_t sq(std::int32_t n) { return std::size_t(n) * std::size_t(n); }

std::vector<float> concatenate(std::initializer_list<const std::vector<float>*> parts) {
    std::vector<float> out;
    for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

void scale(std::vector<float>& values, float factor) {
    for (float& v : values) v *= factor;
}

// The attention of the file (separate query, key and value) in the fused layout.
void prepareAttention(const ModelFile& file, const std::string& from, const std::string& to, int heads,
                      WeightStore& store, bool fuseQuery) {
    auto query = file.read(from + ".query.weight");
    auto queryBias = file.read(from + ".query.bias");
    const auto key = file.read(from + ".key.weight");
    const auto value = file.read(from + ".value.weight");
    const auto valueBias = file.read(from + ".value.bias");
    const float factor = 1.0f / std::sqrt(float(queryBias.size() / std::size_t(heads)));
    scale(query, factor);
    scale(queryBias, factor);
    const std::vector<float> zeros(valueBias.size(), 0.0f);
    if (fuseQuery) {
        store.add(to + ".qkv.weight", concatenate({&query, &key, &value}));
        store.add(to + ".qkv.bias", concatenate({&queryBias, &zeros, &valueBias}));
    } else {
        store.add(to + ".query.weight", std::move(query));
        store.add(to + ".query.bias", std::move(queryBias));
        store.add(to + ".kv.weight", concatenate({&key, &value}));
        store.add(to + ".kv.bias", concatenate({&zeros, &valueBias}));
    }
    store.add(to + ".out.weight", file.read(from + ".out.weight"));
    store.add(to + ".out.bias", file.read(from + ".out.bias"));
}

void copy(const ModelFile& file, WeightStore& store, const std::string& name) { store.add(name, file.read(name)); }

}  // namespace

std::optional<WhisperModel> WhisperModel::prepare(const ModelFile& file, const std::stop_token& stop) {
    const HyperParameters& h = file.hyperParameters();
    WeightStore store;
    store.add("mel_filters", file.melFilters());
    for (const char* name : {"encoder.conv1.weight", "encoder.conv1.bias", "encoder.conv2.weight", "encoder.conv2.bias",
                             "encoder.positional_embedding", "encoder.ln_post.weight", "encoder.ln_post.bias",
                             "decoder.token_embedding.weight", "decoder.positional_embedding", "decoder.ln.weight",
                             "decoder.ln.bias"}) {
        copy(file, store, name);
    }
    const auto block = [&](const std::string& p, bool cross, int heads) {
        prepareAttention(file, p + ".attn", p + ".attn", heads, store, true);
        if (cross) {
            prepareAttention(file, p + ".cross_attn", p + ".cross_attn", heads, store, false);
            copy(file, store, p + ".cross_attn_ln.weight");
            copy(file, store, p + ".cross_attn_ln.bias");
        }
        for (const char* part : {".attn_ln.weight", ".attn_ln.bias", ".mlp_ln.weight", ".mlp_ln.bias", ".mlp.0.weight",
                                 ".mlp.0.bias", ".mlp.2.weight", ".mlp.2.bias"}) {
            copy(file, store, p + part);
        }
    };
    for (int i = 0; i < h.nAudioLayer; ++i) {
        if (stop.stop_requested()) return std::nullopt;
        block("encoder.blocks." + std::to_string(i), false, h.nAudioHead);
    }
    for (int i = 0; i < h.nTextLayer; ++i) {
        if (stop.stop_requested()) return std::nullopt;
        block("decoder.blocks." + std::to_string(i), true, h.nTextHead);
    }
    std::vector<std::string> vocabulary = file.vocabulary();
    return WhisperModel(h, std::move(vocabulary), std::move(store));
}

WhisperModel::WhisperModel(HyperParameters hparams, std::vector<std::string> vocabulary, WeightStore weights)
    : hparams_(hparams), vocabulary_(std::move(vocabulary)), weights_(std::move(weights)) {
    validate(hparams_);
    if (vocabulary_.size() > std::size_t(hparams_.nVocab)) throw ModelFormatError("The prepared model's vocabulary is too large.");
    const HyperParameters& h = hparams_;
    const std::size_t s = std::size_t(h.nAudioState);
    const auto get = [&](const std::string& name, std::size_t count) { return weights_.get(name, count).data(); };
    melFilters_ = weights_.get("mel_filters", std::size_t(h.nMels) * melFilterBins);
    conv1Weight = get("encoder.conv1.weight", s * std::size_t(h.nMels) * 3);
    conv1Bias = get("encoder.conv1.bias", s);
    conv2Weight = get("encoder.conv2.weight", s * s * 3);
    conv2Bias = get("encoder.conv2.bias", s);
    encoderPositions = get("encoder.positional_embedding", std::size_t(h.nAudioCtx) * s);
    encoderNormWeight = get("encoder.ln_post.weight", s);
    encoderNormBias = get("encoder.ln_post.bias", s);
    tokenEmbedding = get("decoder.token_embedding.weight", std::size_t(h.nVocab) * s);
    decoderPositions = get("decoder.positional_embedding", std::size_t(h.nTextCtx) * s);
    decoderNormWeight = get("decoder.ln.weight", s);
    decoderNormBias = get("decoder.ln.bias", s);

    const auto selfAttention = [&](const std::string& p) {
        return SelfAttentionWeights{get(p + "_ln.weight", s), get(p + "_ln.bias", s),
                                    get(p + ".qkv.weight", 3 * s * s), get(p + ".qkv.bias", 3 * s),
                                    get(p + ".out.weight", s * s), get(p + ".out.bias", s)};
    };
    const auto mlp = [&](const std::string& p) {
        return MlpWeights{get(p + ".mlp_ln.weight", s), get(p + ".mlp_ln.bias", s),
                          get(p + ".mlp.0.weight", 4 * s * s), get(p + ".mlp.0.bias", 4 * s),
                          get(p + ".mlp.2.weight", 4 * s * s), get(p + ".mlp.2.bias", s)};
    };
    for (int i = 0; i < h.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        encoderLayers.push_back({selfAttention(p + ".attn"), mlp(p)});
    }
    for (int i = 0; i < h.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        const std::string c = p + ".cross_attn";
        CrossAttentionWeights cross{get(c + "_ln.weight", s),     get(c + "_ln.bias", s),
                                    get(c + ".query.weight", sq(h.nTextState)), get(c + ".query.bias", s),
                                    get(c + ".kv.weight", 2 * s * s), get(c + ".kv.bias", 2 * s),
                                    get(c + ".out.weight", s * s),    get(c + ".out.bias", s)};
        decoderLayers.push_back({selfAttention(p + ".attn"), cross, mlp(p)});
    }
}

}  // namespace quorvel::engine
