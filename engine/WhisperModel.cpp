/*
 * Converts a model file into named arrays in the engine's layout, then resolves those names into
 * the pointers and matrices that inference reads. Preparation fills a weight store layer by layer,
 * stacking attention projections into joint matrices, and hands it to the constructor. The
 * constructor looks up every array with the size the hyperparameters imply, so an incomplete or
 * mismatched store fails there and not during decoding. Names and stacking order must agree
 * between the two halves.
 */
#include "engine/WhisperModel.h"

#include <cmath>
#include <cstring>

namespace quorvel::engine {
namespace {

// Takes pointers because an initializer list of vectors would copy each one before joining them.
std::vector<float> concatenate(std::initializer_list<const std::vector<float>*> parts) {
    std::vector<float> out;
    for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

// A matrix of the file as it stores it: a view into the mapped file, or a copy when the caller
// holds the file's bytes or the matrix is f32 (whose values may lie unaligned in the file).
void addMatrix(const ModelFile& file, WeightStore& store, const std::string& from, const std::string& to) {
    const auto& tensor = file.tensor(from);
    if (tensor.type == TensorType::f32 || !file.storage()) {
        if (tensor.type == TensorType::f32) {
            store.add(to, file.read(from));
        } else {
            // Here the file's bytes belong to the caller and may not outlive this call's result,
            // so the store gets its own copy.
            const auto raw = file.raw(tensor);
            store.add(to, tensor.type, std::vector<std::byte>(raw.begin(), raw.end()), tensor.elements);
        }
        return;
    }
    // Handing over the storage as owner keeps the mapping alive after the ModelFile itself is
    // gone.
    store.addView(to, {tensor.type, file.raw(tensor), tensor.elements}, file.storage());
}

// Matrices of the file stacked row on row: in the file's type when they share one that is not f32,
// widened to f32 otherwise.
void addStacked(const ModelFile& file, WeightStore& store, const std::vector<std::string>& parts, const std::string& to) {
    const TensorType type = file.tensor(parts.front()).type;
    // Starts false for f32, so that even parts that are all f32 take the reading path below
    // instead of having their raw bytes joined.
    bool sameType = type != TensorType::f32;
    for (const auto& part : parts) sameType = sameType && file.tensor(part).type == type;
    // One differing part is enough: a q5_0 query with f16 keys and values makes the whole stack
    // f32, since a matrix has a single element type.
    if (!sameType) {
        std::vector<std::vector<float>> values;
        for (const auto& part : parts) values.push_back(file.read(part));
        std::vector<float> stacked;
        for (const auto& part : values) stacked.insert(stacked.end(), part.begin(), part.end());
        store.add(to, std::move(stacked));
        return;
    }
    // Rows lie one after another, so appending the bytes appends the rows, with no loss from
    // decoding and requantising. Three 384 × 384 parts in q8_0 have 4608 blocks of 34 bytes each,
    // which makes 470016 bytes and 442368 elements in all.
    std::vector<std::byte> stacked;
    std::size_t elements = 0;
    for (const auto& part : parts) {
        const auto& tensor = file.tensor(part);
        const auto raw = file.raw(tensor);
        stacked.insert(stacked.end(), raw.begin(), raw.end());
        elements += tensor.elements;
    }
    store.add(to, type, std::move(stacked), elements);
}

// The attention of the file (separate query, key and value) in the fused layout.
void prepareAttention(const ModelFile& file, const std::string& p, WeightStore& store, bool fuseQuery) {
    auto queryBias = file.read(p + ".query.bias");
    const auto valueBias = file.read(p + ".value.bias");
    // Whisper's key projection has no bias. Zeros fill its place so that each bias value stays in
    // line with its row of the stacked matrix.
    const std::vector<float> zeros(valueBias.size(), 0.0f);
    if (fuseQuery) {
        addStacked(file, store, {p + ".query.weight", p + ".key.weight", p + ".value.weight"}, p + ".qkv.weight");
        store.add(p + ".qkv.bias", concatenate({&queryBias, &zeros, &valueBias}));
    } else {
        addMatrix(file, store, p + ".query.weight", p + ".query.weight");
        store.add(p + ".query.bias", std::move(queryBias));
        // Keys come before values here and in the bias below; a different order in one of them
        // would pair values with the wrong bias.
        addStacked(file, store, {p + ".key.weight", p + ".value.weight"}, p + ".kv.weight");
        store.add(p + ".kv.bias", concatenate({&zeros, &valueBias}));
    }
    addMatrix(file, store, p + ".out.weight", p + ".out.weight");
    store.add(p + ".out.bias", file.read(p + ".out.bias"));
}

void copy(const ModelFile& file, WeightStore& store, const std::string& name) { store.add(name, file.read(name)); }

}  // namespace

// Fills the store under the names the constructor looks up, then lets the constructor check the
// result. Layers converted before a stop request are discarded with the store.
std::optional<WhisperModel> WhisperModel::prepare(const ModelFile& file, const std::stop_token& stop) {
    const HyperParameters& h = file.hyperParameters();
    WeightStore store;
    store.add("mel_filters", file.melFilters());
    for (const char* name : {"encoder.conv1.weight", "encoder.conv1.bias", "encoder.conv2.weight", "encoder.conv2.bias",
                             "encoder.positional_embedding", "encoder.ln_post.weight", "encoder.ln_post.bias",
                             "decoder.positional_embedding", "decoder.ln.weight", "decoder.ln.bias"}) {
        copy(file, store, name);
    }
    addMatrix(file, store, "decoder.token_embedding.weight", "decoder.token_embedding.weight");
    // Converts one layer; encoder and decoder layers differ only in the cross-attention. Norms and
    // biases are widened to f32, whereas the two MLP matrices go through addMatrix and keep their
    // type.
    const auto block = [&](const std::string& p, bool cross) {
        prepareAttention(file, p + ".attn", store, true);
        if (cross) {
            prepareAttention(file, p + ".cross_attn", store, false);
            copy(file, store, p + ".cross_attn_ln.weight");
            copy(file, store, p + ".cross_attn_ln.bias");
        }
        for (const char* part : {".attn_ln.weight", ".attn_ln.bias", ".mlp_ln.weight", ".mlp_ln.bias", ".mlp.0.bias", ".mlp.2.bias"}) {
            copy(file, store, p + part);
        }
        addMatrix(file, store, p + ".mlp.0.weight", p + ".mlp.0.weight");
        addMatrix(file, store, p + ".mlp.2.weight", p + ".mlp.2.weight");
    };
    for (int i = 0; i < h.nAudioLayer; ++i) {
        // Checked before each layer, so a stop request waits for at most the layer in progress.
        if (stop.stop_requested()) return std::nullopt;
        block("encoder.blocks." + std::to_string(i), false);
    }
    for (int i = 0; i < h.nTextLayer; ++i) {
        if (stop.stop_requested()) return std::nullopt;
        block("decoder.blocks." + std::to_string(i), true);
    }
    std::vector<std::string> vocabulary = file.vocabulary();
    return WhisperModel(h, file.specialTokens(), std::move(vocabulary), std::move(store));
}

// The public pointers and matrices refer to memory that weights_ owns or keeps alive, so they must
// not be used after the model is gone. The parameters have been moved from by the time the body
// runs, which is why it reads the members.
WhisperModel::WhisperModel(HyperParameters hparams, SpecialTokens special, std::vector<std::string> vocabulary,
                           WeightStore weights)
    : hparams_(hparams), special_(std::move(special)), vocabulary_(std::move(vocabulary)), weights_(std::move(weights)) {
    // Has to come first: the counts below are products of these hyperparameters.
    validate(hparams_);
    validate(special_, hparams_.nVocab);
    // A smaller vocabulary is accepted; Tokenizer::decode skips ids beyond its end.
    if (vocabulary_.size() > std::size_t(hparams_.nVocab)) throw ModelFormatError("The prepared model's vocabulary is too large.");
    const HyperParameters& h = hparams_;
    const std::size_t s = std::size_t(h.nAudioState);
    // The lookup throws unless the array is f32 with exactly this count, so the bare pointer needs
    // no length of its own.
    const auto get = [&](const std::string& name, std::size_t count) { return weights_.get(name, count).data(); };
    const auto matrix = [&](const std::string& name, std::size_t rows, std::size_t cols) {
        return weights_.matrix(name, int(rows), int(cols));
    };
    melFilters_ = weights_.get("mel_filters", std::size_t(h.nMels) * melFilterBins);
    // One row per output channel and three taps per input channel: 384 states and 80 mel bands
    // give 384 rows of 240 columns, 92160 values. The cast to bytes is sound because get accepts
    // only f32.
    conv1Weight = Matrix{TensorType::f32, reinterpret_cast<const std::byte*>(get("encoder.conv1.weight", s * std::size_t(h.nMels) * 3)),
                         int(s), h.nMels * 3};
    conv1Bias = get("encoder.conv1.bias", s);
    // The second convolution takes the first one's output, so its input channels number s instead
    // of nMels.
    conv2Weight = Matrix{TensorType::f32, reinterpret_cast<const std::byte*>(get("encoder.conv2.weight", s * s * 3)), int(s),
                         int(s) * 3};
    conv2Bias = get("encoder.conv2.bias", s);
    encoderPositions = get("encoder.positional_embedding", std::size_t(h.nAudioCtx) * s);
    encoderNormWeight = get("encoder.ln_post.weight", s);
    encoderNormBias = get("encoder.ln_post.bias", s);
    // One row per vocabulary id, in the type the file stores.
    tokenEmbedding = matrix("decoder.token_embedding.weight", std::size_t(h.nVocab), s);
    decoderPositions = get("decoder.positional_embedding", std::size_t(h.nTextCtx) * s);
    decoderNormWeight = get("decoder.ln.weight", s);
    decoderNormBias = get("decoder.ln.bias", s);

    // p ends in ".attn", so adding "_ln" names the norm before the attention. With s = 384 the
    // fused matrix has 1152 rows: 0–383 queries, 384–767 keys, 768–1151 values, as
    // prepareAttention stacked them.
    const auto selfAttention = [&](const std::string& p) {
        return SelfAttentionWeights{get(p + "_ln.weight", s), get(p + "_ln.bias", s),
                                    matrix(p + ".qkv.weight", 3 * s, s), get(p + ".qkv.bias", 3 * s),
                                    matrix(p + ".out.weight", s, s), get(p + ".out.bias", s)};
    };
    // The hidden layer is four times as wide as the state: for s = 384 the first matrix is 1536 ×
    // 384 and the second 384 × 1536.
    const auto mlp = [&](const std::string& p) {
        return MlpWeights{get(p + ".mlp_ln.weight", s), get(p + ".mlp_ln.bias", s),
                          matrix(p + ".mlp.0.weight", 4 * s, s), get(p + ".mlp.0.bias", 4 * s),
                          matrix(p + ".mlp.2.weight", s, 4 * s), get(p + ".mlp.2.bias", s)};
    };
    // Layers are appended in the order of their number in the file, so the index in the vector is
    // the layer's number.
    for (int i = 0; i < h.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        encoderLayers.push_back({selfAttention(p + ".attn"), mlp(p)});
    }
    for (int i = 0; i < h.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        const std::string c = p + ".cross_attn";
        // Keys fill the first s rows of the kv matrix and values the next s, with the bias laid
        // out alike.
        CrossAttentionWeights cross{get(c + "_ln.weight", s),     get(c + "_ln.bias", s),
                                    matrix(c + ".query.weight", s, s), get(c + ".query.bias", s),
                                    matrix(c + ".kv.weight", 2 * s, s), get(c + ".kv.bias", 2 * s),
                                    matrix(c + ".out.weight", s, s),    get(c + ".out.bias", s)};
        decoderLayers.push_back({selfAttention(p + ".attn"), cross, mlp(p)});
    }
}

}  // namespace quorvel::engine
