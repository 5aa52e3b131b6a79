/*
 * Turns a checkpoint folder into a ModelFile, checking it step by step and throwing
 * ModelFormatError at the first thing that does not fit. The small JSON files come first: the
 * config gives the hyperparameters, then the tokenizer's spellings together with both configs give
 * the special tokens. Only then are the weight files mapped, their tensors renamed and, where the
 * wanted precision differs from the stored one, converted. Tensor data lies either in a mapped
 * file or in a converted buffer, and one shared Storage holds both and goes along with the
 * finished ModelFile.
 */
#include "engine/HubCheckpoint.h"

#include "engine/ByteLevelText.h"
#include "engine/MelFilterBank.h"
#include "engine/SafetensorsFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace quorvel::engine::hubCheckpoint {
namespace {

namespace fs = std::filesystem;

// Small JSON files of a checkpoint; tokenizer.json, the largest, is about 2.5 MB.
constexpr std::uintmax_t maxJsonBytes = 64 << 20;

// Nothing comes back only when there is no regular file at the path, which lets callers treat a
// file as optional. A file that is there but too large or malformed throws, so a damaged optional
// file is not mistaken for an absent one. The size is checked before the file is mapped and
// parsed.
std::optional<QJsonObject> readJson(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error || size > maxJsonBytes) throw ModelFormatError("The checkpoint's " + path.filename().string() + " is too large.");
    const MappedFile file(path);
    const auto bytes = file.bytes();
    QJsonParseError parse{};
    // QByteArray copies the mapped bytes, so the parsed document does not depend on the mapping,
    // which ends with this function.
    const auto document =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        throw ModelFormatError("The checkpoint's " + path.filename().string() + " is not valid JSON.");
    }
    return document.object();
}

QJsonObject requireJson(const fs::path& path) {
    auto object = readJson(path);
    if (!object) throw ModelFormatError("The checkpoint lacks " + path.filename().string() + ".");
    return *object;
}

// Only the JSON type is checked here. A number with a fraction or beyond the range of int passes
// that check and comes back as 0, Qt's default, so ranges are left to the caller.
int integer(const QJsonObject& object, const char* key, const char* file) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) throw ModelFormatError(std::string("The checkpoint's ") + file + " lacks " + key + ".");
    return value.toInt();
}

HyperParameters hyperParameters(const QJsonObject& config) {
    const auto get = [&](const char* key) { return integer(config, key, configFile); };
    // The model type is checked before any other key, so a checkpoint of another architecture is
    // refused by its name and not for some key it happens to lack.
    if (config.value("model_type").toString() != QLatin1String("whisper")) {
        throw ModelFormatError("This is not a Whisper checkpoint: its config.json names the model type \"" +
                               config.value("model_type").toString().toStdString() + "\".");
    }
    HyperParameters h;
    h.nVocab = get("vocab_size");
    h.nAudioCtx = get("max_source_positions");
    h.nAudioState = get("d_model");
    h.nAudioHead = get("encoder_attention_heads");
    h.nAudioLayer = get("encoder_layers");
    h.nTextCtx = get("max_target_positions");
    h.nTextState = get("d_model");
    h.nTextHead = get("decoder_attention_heads");
    h.nTextLayer = get("decoder_layers");
    h.nMels = get("num_mel_bins");
    h.ftype = 1;
    // Runs before the comparisons below, which multiply the widths just read.
    validate(h);
    // The engine runs Whisper's own block: a GELU MLP four times the width, unscaled embeddings.
    const bool standard = get("encoder_ffn_dim") == 4 * h.nAudioState && get("decoder_ffn_dim") == 4 * h.nTextState &&
                          config.value("activation_function").toString("gelu") == QLatin1String("gelu") &&
                          !config.value("scale_embedding").toBool(false);
    // With a d_model of 384, for example, both ffn widths must be 1536. A missing
    // activation_function counts as gelu and a missing scale_embedding as false, so those two
    // refuse a checkpoint only when it states something else, while a missing width throws in
    // get().
    if (!standard) throw ModelFormatError("The checkpoint's architecture differs from Whisper's (MLP width, activation or embedding scale).");
    return h;
}

// Token spelling → id of every token the tokenizer files name, ordinary and added.
std::map<QString, int> tokenIds(const fs::path& folder) {
    std::map<QString, int> ids;
    const auto add = [&](const QJsonObject& object) {
        // A later file overwrites an earlier id for the same spelling, so added_tokens.json wins
        // over vocab.json. An id that is not a whole number becomes -1, which vocabulary() passes
        // over.
        for (auto it = object.begin(); it != object.end(); ++it) ids[it.key()] = it.value().toInt(-1);
    };
    if (auto vocab = readJson(folder / "vocab.json")) {
        add(*vocab);
        if (auto added = readJson(folder / "added_tokens.json")) add(*added);
        return ids;
    }
    const auto tokenizer = readJson(folder / "tokenizer.json");
    if (!tokenizer) throw ModelFormatError("The checkpoint has no tokenizer (vocab.json or tokenizer.json).");
    // Missing objects read as empty ones in Qt, so a tokenizer.json without model.vocab adds
    // nothing here; the gap shows later, when a token is looked up by its spelling or its id.
    add(tokenizer->value("model").toObject().value("vocab").toObject());
    for (const auto token : tokenizer->value("added_tokens").toArray()) {
        const QJsonObject entry = token.toObject();
        ids[entry.value("content").toString()] = entry.value("id").toInt(-1);
    }
    return ids;
}

// A missing or null value, or one that is not an array, gives an empty list, meaning nothing to
// suppress.
std::vector<int> intList(const QJsonValue& value) {
    std::vector<int> list;
    for (const auto item : value.toArray()) list.push_back(item.toInt());
    return list;
}

SpecialTokens specialTokens(const QJsonObject& config, const QJsonObject& generation, const std::map<QString, int>& ids) {
    // Tries the spellings in order and returns the id of the first one the tokenizer has; the
    // error names the first spelling only.
    const auto named = [&](std::initializer_list<const char*> spellings) -> int {
        for (const char* spelling : spellings) {
            const auto found = ids.find(QString::fromLatin1(spelling));
            if (found != ids.end()) return found->second;
        }
        throw ModelFormatError(std::string("The checkpoint's tokenizer lacks the token ") + *spellings.begin() + ".");
    };
    // The generation config wins over config.json as soon as it has the key. If its value there is
    // not a number, such as a list of end tokens, the fallback is taken and config.json is not
    // asked. The fallback is an argument and so is worked out first: where it is a named() call,
    // the tokenizer must have the token even if a config gives its id.
    const auto setting = [&](const char* key, int fallback) {
        const QJsonValue value = generation.contains(QLatin1String(key)) ? generation.value(QLatin1String(key)) : config.value(QLatin1String(key));
        return value.isDouble() ? value.toInt() : fallback;
    };
    SpecialTokens t;
    t.endOfText = setting("eos_token_id", named({"<|endoftext|>"}));
    t.startOfTranscript = setting("decoder_start_token_id", named({"<|startoftranscript|>"}));
    // Here the tokenizer is asked only when the table lacks the task, unlike with setting().
    const QJsonObject tasks = generation.value("task_to_id").toObject();
    t.translate = tasks.contains("translate") ? tasks.value("translate").toInt() : named({"<|translate|>"});
    t.transcribe = tasks.contains("transcribe") ? tasks.value("transcribe").toInt() : named({"<|transcribe|>"});
    t.startOfLm = named({"<|startoflm|>"});
    t.startOfPrevious = setting("prev_sot_token_id", named({"<|startofprev|>"}));
    // The same token goes by either spelling, depending on the tokenizer; the order sets which one
    // is preferred.
    t.noSpeech = named({"<|nospeech|>", "<|nocaptions|>"});
    t.noTimestamps = setting("no_timestamps_token_id", named({"<|notimestamps|>"}));
    const auto firstTimestamp = ids.find(QStringLiteral("<|0.00|>"));
    // Without a spelled-out first timestamp, the timestamps are taken to follow the no-timestamps
    // token directly: 50363 gives 50364.
    t.firstTimestamp = firstTimestamp != ids.end() ? firstTimestamp->second : t.noTimestamps + 1;

    // The languages, which the engine numbers by Whisper's order of codes from the first one's id.
    // English-only models keep language tokens in their tokenizer but never use them; a multilingual
    // one without a language table has them between start of transcript and translate.
    const bool multilingual = generation.value("is_multilingual").toBool(true);
    // Keyed by id so that the check below walks the languages in ascending id order, whatever
    // order the JSON has them in.
    std::map<int, std::string> languages;
    const QJsonObject languageIds = generation.value("lang_to_id").toObject();
    for (auto it = languageIds.begin(); multilingual && it != languageIds.end(); ++it) {
        // Strips the two characters at each end: "<|en|>" has six, so mid(2, 2) leaves "en".
        const QString code = it.key().mid(2, it.key().size() - 4);
        languages[it.value().toInt()] = code.toStdString();
    }
    if (languageIds.isEmpty() && multilingual) {
        // With start of transcript at 50258 and translate at 50358, 99 ids lie between them, and
        // the count is capped by the table of codes. If translate does not lie above, the count is
        // zero or less, the loop does not run and the model counts as not multilingual.
        const int count = std::min(t.translate - t.startOfTranscript - 1, int(languageCodes.size()));
        for (int i = 0; i < count; ++i) languages[t.startOfTranscript + 1 + i] = std::string(languageCodes[std::size_t(i)]);
    }
    t.multilingual = !languages.empty();
    t.languageCount = int(languages.size());
    t.firstLanguage = languages.empty() ? t.startOfTranscript + 1 : languages.begin()->first;
    // Only the first id and the count are kept, so a language's id must follow from its position
    // in languageCodes. If the first is 50259, the next must be 50260 and carry the second code; a
    // gap or a swapped code throws, since later ids would otherwise stand for the wrong language.
    int expected = t.firstLanguage;
    for (const auto& [id, code] : languages) {
        const auto index = std::size_t(expected - t.firstLanguage);
        if (id != expected || index >= languageCodes.size() || languageCodes[index] != code) {
            throw ModelFormatError("The checkpoint's language tokens are not Whisper's (" + code + " has the id " + std::to_string(id) + ").");
        }
        ++expected;
    }
    // As with setting(), the presence of the key decides: an empty or null list in the generation
    // config stands and is not replaced by the one in config.json.
    t.suppressTokens = intList(generation.contains("suppress_tokens") ? generation.value("suppress_tokens") : config.value("suppress_tokens"));
    t.beginSuppressTokens =
        intList(generation.contains("begin_suppress_tokens") ? generation.value("begin_suppress_tokens") : config.value("begin_suppress_tokens"));
    return t;
}

// The byte strings of the ordinary tokens, every id below end of text.
std::vector<std::string> vocabulary(const std::map<QString, int>& ids, int endOfText) {
    // The optional tells an id that no spelling claimed from a token whose bytes are empty. Ids
    // from end of text upwards are special tokens, written in plain spelling, and are left out
    // before decoding.
    std::vector<std::optional<std::string>> byId(std::size_t(std::max(0, endOfText)));
    for (const auto& [spelling, id] : ids) {
        if (id < 0 || id >= endOfText) continue;
        byId[std::size_t(id)] = decodeByteLevel(spelling.toStdString());
        if (!byId[std::size_t(id)]) throw ModelFormatError("The checkpoint's token " + std::to_string(id) + " is not byte-level text.");
    }
    std::vector<std::string> tokens;
    tokens.reserve(byId.size());
    for (std::size_t id = 0; id < byId.size(); ++id) {
        // A token's position in the result is its id, so a gap cannot be skipped: each later token
        // would move down by one.
        if (!byId[id]) throw ModelFormatError("The checkpoint's vocabulary lacks token " + std::to_string(id) + ".");
        tokens.push_back(std::move(*byId[id]));
    }
    return tokens;
}

// The hub's tensor name under the engine's, or nothing for a tensor the engine does not use.
std::optional<std::string> engineName(const std::string& name) {
    // Each pair is applied once, in turn, to the name as changed so far.
    // "model.decoder.layers.3.encoder_attn.q_proj.weight" becomes
    // "decoder.blocks.3.encoder_attn.q_proj.weight", then
    // "decoder.blocks.3.cross_attn.q_proj.weight", then
    // "decoder.blocks.3.cross_attn.query.weight". The dots at both ends keep ".self_attn." from
    // matching inside ".self_attn_layer_norm.", and the replacements keep them so that the next
    // pair still finds its dot.
    static const std::vector<std::pair<std::string, std::string>> parts = {
        {"model.encoder.layers.", "encoder.blocks."}, {"model.decoder.layers.", "decoder.blocks."},
        {".self_attn_layer_norm.", ".attn_ln."},      {".encoder_attn_layer_norm.", ".cross_attn_ln."},
        {".final_layer_norm.", ".mlp_ln."},           {".self_attn.", ".attn."},
        {".encoder_attn.", ".cross_attn."},           {".q_proj.", ".query."},
        {".k_proj.", ".key."},                        {".v_proj.", ".value."},
        {".out_proj.", ".out."},                      {".fc1.", ".mlp.0."},
        {".fc2.", ".mlp.2."},
    };
    static const std::map<std::string, std::string> whole = {
        {"model.encoder.conv1.weight", "encoder.conv1.weight"},
        {"model.encoder.conv1.bias", "encoder.conv1.bias"},
        {"model.encoder.conv2.weight", "encoder.conv2.weight"},
        {"model.encoder.conv2.bias", "encoder.conv2.bias"},
        {"model.encoder.embed_positions.weight", "encoder.positional_embedding"},
        {"model.encoder.layer_norm.weight", "encoder.ln_post.weight"},
        {"model.encoder.layer_norm.bias", "encoder.ln_post.bias"},
        {"model.decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
        {"model.decoder.embed_positions.weight", "decoder.positional_embedding"},
        {"model.decoder.layer_norm.weight", "decoder.ln.weight"},
        {"model.decoder.layer_norm.bias", "decoder.ln.bias"},
    };
    if (const auto found = whole.find(name); found != whole.end()) return found->second;
    // The output projection is the token embedding again; nothing else outside the model is used.
    if (!name.starts_with("model.encoder.layers.") && !name.starts_with("model.decoder.layers.")) {
        // An unknown tensor inside the model means a different network, so it throws; leaving it
        // out would run the model without a part it was trained with.
        if (name.starts_with("model.")) throw ModelFormatError("The checkpoint holds the tensor " + name + ", which Whisper has not.");
        return std::nullopt;
    }
    std::string mapped = name;
    for (const auto& [from, to] : parts) {
        const auto at = mapped.find(from);
        if (at != std::string::npos) mapped.replace(at, from.size(), to);
    }
    return mapped;
}

// Memory the checkpoint's tensors lie in: its mapped files, and the values converted on reading.
struct Storage {
    // Mapped files are shared, so they outlive the SafetensorsFile that opened them.
    std::vector<std::shared_ptr<const MappedFile>> files;
    // When the outer vector grows, the inner ones are moved and their heap buffers stay where they
    // are, so a view of an earlier tensor's bytes remains valid.
    std::vector<std::vector<std::byte>> converted;
};

// Writes f16 or f32, the two types wantedType() returns; another type would be sized as four bytes
// an element and filled as halves.
std::vector<std::byte> toBytes(std::span<const float> values, TensorType type) {
    std::vector<std::byte> out(values.size() * (type == TensorType::f16 ? 2 : 4));
    if (type == TensorType::f32) {
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t half = floatToHalf(values[i]);
        std::memcpy(out.data() + 2 * i, &half, 2);
    }
    return out;
}

// Every f16 and bf16 value has an exact f32 equal, so widening loses nothing. The copy for f32
// takes its length from the data, which must therefore hold four bytes for each element.
std::vector<float> widen(const SafetensorsTensor& tensor) {
    std::vector<float> values(tensor.elements);
    if (tensor.type == SafetensorsType::f32) {
        std::memcpy(values.data(), tensor.data.data(), tensor.data.size());
    } else if (tensor.type == SafetensorsType::f16) {
        dequantise(TensorType::f16, tensor.data, values);
    } else {
        // What is left is bf16, as open() refuses other types before calling. A bf16 value is the
        // upper half of an f32: 0x3F80 shifted up by 16 bits is 0x3F800000, which is 1.0. The
        // bytes are copied out because file data need not be aligned for 16-bit reads.
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint16_t bits;
            std::memcpy(&bits, tensor.data.data() + 2 * i, 2);
            values[i] = std::bit_cast<float>(std::uint32_t(bits) << 16);
        }
    }
    return values;
}

// Matrices (every tensor of two or more dimensions but the positions) are held in f16 unless asked
// to keep their f32; everything else in f32.
TensorType wantedType(const SafetensorsTensor& tensor, const std::string& name, MatrixPrecision precision) {
    const bool matrix = tensor.shape.size() >= 2 && !name.ends_with("positional_embedding");
    if (!matrix) return TensorType::f32;
    // Only f32 is kept by asStored; a bf16 matrix goes on to f16 under either precision.
    if (tensor.type == SafetensorsType::f32 && precision == MatrixPrecision::asStored) return TensorType::f32;
    return TensorType::f16;
}

// 65504 is the largest finite half. A NaN fails the comparison too, so a tensor holding one does
// not fit.
bool fitsHalf(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::abs(v) <= 65504.0f; });
}

std::vector<fs::path> weightFiles(const fs::path& folder) {
    if (fs::exists(folder / "model.safetensors")) return {folder / "model.safetensors"};
    const auto index = readJson(folder / "model.safetensors.index.json");
    if (!index) throw ModelFormatError("The checkpoint has no weights in the safetensors format (model.safetensors).");
    // The index maps tensors to files, so a shard is named many times; the set keeps each name
    // once, in sorted order.
    std::set<std::string> names;
    const QJsonObject map = index->value("weight_map").toObject();
    for (auto it = map.begin(); it != map.end(); ++it) names.insert(it.value().toString().toStdString());
    std::vector<fs::path> files;
    for (const auto& name : names) {
        // A name with a directory part, such as "sub/a.safetensors", is refused, so that shards
        // are looked for in the checkpoint's own folder. A value that is not a string reads as
        // empty and is refused as well.
        if (name.empty() || fs::path(name).filename() != fs::path(name)) throw ModelFormatError("The checkpoint's weight index names the file \"" + name + "\".");
        files.push_back(folder / name);
    }
    if (files.empty()) throw ModelFormatError("The checkpoint's weight index lists no files.");
    return files;
}

}  // namespace

ModelFile open(const fs::path& folder, MatrixPrecision precision) {
    const QJsonObject config = requireJson(folder / configFile);
    const HyperParameters h = hyperParameters(config);
    // This file is optional: with an empty object, each lookup falls through to config.json or to
    // the tokenizer.
    const QJsonObject generation = readJson(folder / "generation_config.json").value_or(QJsonObject());
    const auto ids = tokenIds(folder);
    SpecialTokens special = specialTokens(config, generation, ids);
    validate(special, h.nVocab);

    auto storage = std::make_shared<Storage>();
    std::vector<TensorInfo> tensors;
    for (const auto& path : weightFiles(folder)) {
        const auto file = SafetensorsFile::open(path);
        // The local SafetensorsFile ends with this pass of the loop, while tensors that need no
        // conversion go on pointing into its mapping.
        storage->files.push_back(file.storage());
        for (const auto& tensor : file.tensors()) {
            const auto name = engineName(tensor.name);
            if (!name) continue;
            if (tensor.type == SafetensorsType::other) {
                throw ModelFormatError("The checkpoint's tensor " + tensor.name + " is " + tensor.typeName + ", not F32, F16 or BF16.");
            }
            // Provisional: the type is the wanted one, but data and size are still those in the
            // file. The two agree only if `stored` turns out true; otherwise the block below
            // replaces them.
            TensorInfo info{*name, wantedType(tensor, *name, precision), tensor.shape, tensor.elements, tensor.offset,
                            tensor.data.size(), tensor.data};
            const bool stored = (info.type == TensorType::f32 && tensor.type == SafetensorsType::f32) ||
                                (info.type == TensorType::f16 && tensor.type == SafetensorsType::f16);
            if (!stored) {
                const auto values = widen(tensor);
                // One value out of range keeps the whole tensor in f32, since 70000, for example,
                // would become infinity as a half. Otherwise a matrix of 1000 f32 values shrinks
                // from 4000 bytes to 2000.
                if (!fitsHalf(values)) info.type = TensorType::f32;
                storage->converted.push_back(toBytes(values, info.type));
                info.data = storage->converted.back();
                info.bytes = info.data.size();
            }
            tensors.push_back(std::move(info));
        }
    }
    std::vector<std::string> tokens = vocabulary(ids, special.endOfText);
    // The storage goes along because the tensors' data lies in it and must live as long as they
    // are used.
    return ModelFile(h, std::move(special), slaneyMelFilters(h.nMels), std::move(tokens), std::move(tensors), storage);
}

}  // namespace quorvel::engine::hubCheckpoint
