/*
 * Turns a ggml Whisper model into checked dimensions, special tokens, mel filters, a vocabulary
 * and a table of tensors. Opening a path or passing bytes leads to one parse that walks the data
 * front to back; its order is fixed, since the dimensions read first decide the size of what
 * follows. The public constructor takes ready-made parts instead and puts them through the same
 * dimension and tensor checks. Either way the object ends up with exactly the tensors its
 * dimensions call for, or a ModelFormatError is thrown. Weights become floats only when they are
 * read.
 */
#include "engine/ModelFile.h"

#include "engine/WeightStore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace quorvel::engine {
namespace {

// Besides the vocabulary, this bounds each dimension in the first check of validate().
constexpr std::int32_t maxVocabulary = 1 << 20;
// Together with maxVocabulary this keeps element counts small enough for 64 bits: the token
// embedding has at most 2^20 * 2^16 = 2^36 elements.
constexpr std::int32_t maxDimension = 1 << 16;
constexpr std::size_t maxNameLength = 256;
constexpr std::size_t maxTokenLength = 1024;

std::string describe(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Reads little-endian values and refuses to step past the end of the data.
class Cursor {
public:
    explicit Cursor(std::span<const std::byte> data) : data_(data) {}

    std::size_t position() const { return position_; }
    // Cannot wrap below zero, because take() never moves position_ past the end.
    std::size_t remaining() const { return data_.size() - position_; }
    bool atEnd() const { return position_ == data_.size(); }

    std::span<const std::byte> take(std::size_t count, std::string_view what) {
        // Compares with what remains instead of adding count to position_, a sum that could
        // overflow for a huge count. On a throw the position is unchanged.
        if (count > remaining()) {
            throw ModelFormatError("The model file is truncated: " + std::string(what) + " needs " +
                                   std::to_string(count) + " bytes at offset " + std::to_string(position_) +
                                   " but only " + std::to_string(remaining()) + " remain.");
        }
        auto bytes = data_.subspan(position_, count);
        position_ += count;
        return bytes;
    }

    std::int32_t i32(std::string_view what) {
        std::int32_t v;
        // Copied instead of cast, as values need not be aligned: after a token of 3 bytes the next
        // length starts at an odd offset.
        std::memcpy(&v, take(4, what).data(), 4);
        return v;
    }

    std::uint32_t u32(std::string_view what) {
        std::uint32_t v;
        std::memcpy(&v, take(4, what).data(), 4);
        return v;
    }

private:
    std::span<const std::byte> data_;
    std::size_t position_ = 0;
};

// Makes {512, 1} and {512} compare equal, so a bias may be stored either way. Leading ones stay,
// and {1, 1} still keeps one dimension.
std::vector<std::int64_t> squeezeTrailingOnes(std::vector<std::int64_t> shape) {
    while (shape.size() > 1 && shape.back() == 1) shape.pop_back();
    return shape;
}

}  // namespace

// Runs before any dimension is used as a size or divisor. The range check comes first, since the
// head counts must be above zero for the remainders further down.
void validate(const HyperParameters& h) {
    const auto require = [](bool ok, const std::string& message) {
        if (!ok) throw ModelFormatError("The model file has unusable dimensions: " + message + ".");
    };
    const std::int32_t values[] = {h.nVocab, h.nAudioCtx, h.nAudioState, h.nAudioHead, h.nAudioLayer,
                                   h.nTextCtx, h.nTextState, h.nTextHead, h.nTextLayer, h.nMels};
    for (std::int32_t v : values) require(v > 0 && v <= maxVocabulary, "a dimension is out of range");
    require(h.nAudioState <= maxDimension && h.nTextState <= maxDimension, "the state width is too large");
    require(h.nAudioLayer <= 256 && h.nTextLayer <= 256, "too many layers");
    require(h.nMels == 80 || h.nMels == 128, "n_mels is " + std::to_string(h.nMels) + ", not 80 or 128");
    require(h.nAudioCtx == audioContext, "the audio context is " + std::to_string(h.nAudioCtx) + ", not 1500");
    require(h.nAudioState == h.nTextState, "the audio and text widths differ");
    // Each head gets an equal share of the width: 512 with 8 heads gives 64 each, while 512 with 6
    // heads is refused.
    require(h.nAudioState % h.nAudioHead == 0 && h.nTextState % h.nTextHead == 0,
            "the width is not a multiple of the head count");
    require(h.nTextCtx >= 8 && h.nTextCtx <= 4096, "the text context is out of range");
    // The special tokens follow the 50,257 ordinary ones (50,256 in English-only models).
    require(h.nVocab >= 51864, "the vocabulary has no room for the special tokens");
    // Only the sign is checked, because each tensor carries its own type code and parse() goes by
    // that.
    require(h.ftype >= 0, "the file type is negative");
}

// Languages occupy consecutive ids, so checking the first and last covers them all: a first id of
// 50259 with 99 languages ends at 50357. The count is bounded before it enters that sum. The
// multilingual flag must agree with there being any languages.
void validate(const SpecialTokens& t, int nVocab) {
    const auto inVocabulary = [&](int id) { return id >= 0 && id < nVocab; };
    const bool ok = inVocabulary(t.endOfText) && inVocabulary(t.startOfTranscript) && inVocabulary(t.translate) &&
                    inVocabulary(t.transcribe) && inVocabulary(t.startOfLm) && inVocabulary(t.startOfPrevious) &&
                    inVocabulary(t.noSpeech) && inVocabulary(t.noTimestamps) && t.languageCount >= 0 &&
                    t.languageCount <= int(languageCodes.size()) && (t.languageCount == 0 || inVocabulary(t.firstLanguage)) &&
                    inVocabulary(t.firstLanguage + std::max(0, t.languageCount - 1)) && t.multilingual == (t.languageCount > 0) &&
                    std::all_of(t.suppressTokens.begin(), t.suppressTokens.end(), inVocabulary) &&
                    std::all_of(t.beginSuppressTokens.begin(), t.beginSuppressTokens.end(), inVocabulary);
    if (!ok) throw ModelFormatError("The model's special tokens lie outside its vocabulary of " + std::to_string(nVocab) + ".");
}

// Lists the name and shape of each tensor the model must have, outermost dimension first. The
// total is 11 + 15 per encoder layer + 24 per decoder layer, so 6 and 6 layers give 245. A change
// here changes which files are accepted, since both ways of building a ModelFile check against
// this list.
std::vector<TensorShape> expectedTensors(const HyperParameters& h) {
    const std::int64_t s = h.nAudioState;
    const std::int64_t t = h.nTextState;
    std::vector<TensorShape> out = {
        {"encoder.positional_embedding", {h.nAudioCtx, s}},
        {"encoder.conv1.weight", {s, h.nMels, 3}},
        {"encoder.conv1.bias", {s, 1}},
        {"encoder.conv2.weight", {s, s, 3}},
        {"encoder.conv2.bias", {s, 1}},
    };
    // The key projection has no bias, so a file that holds one is refused as having an unknown
    // tensor.
    const auto attention = [&](const std::string& p, std::int64_t w) {
        out.push_back({p + ".query.weight", {w, w}});
        out.push_back({p + ".query.bias", {w}});
        out.push_back({p + ".key.weight", {w, w}});
        out.push_back({p + ".value.weight", {w, w}});
        out.push_back({p + ".value.bias", {w}});
        out.push_back({p + ".out.weight", {w, w}});
        out.push_back({p + ".out.bias", {w}});
    };
    const auto norm = [&](const std::string& p, std::int64_t w) {
        out.push_back({p + ".weight", {w}});
        out.push_back({p + ".bias", {w}});
    };
    // Widens by four and narrows again: for a width of 512 the weights are 2048 x 512 and 512 x
    // 2048. The numbers 0 and 2 are part of the stored names; there is no tensor numbered 1.
    const auto mlp = [&](const std::string& p, std::int64_t w) {
        out.push_back({p + ".0.weight", {4 * w, w}});
        out.push_back({p + ".0.bias", {4 * w}});
        out.push_back({p + ".2.weight", {w, 4 * w}});
        out.push_back({p + ".2.bias", {w}});
    };
    for (int i = 0; i < h.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        attention(p + ".attn", s);
        norm(p + ".attn_ln", s);
        mlp(p + ".mlp", s);
        norm(p + ".mlp_ln", s);
    }
    norm("encoder.ln_post", s);
    out.push_back({"decoder.positional_embedding", {h.nTextCtx, t}});
    out.push_back({"decoder.token_embedding.weight", {h.nVocab, t}});
    for (int i = 0; i < h.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        attention(p + ".attn", t);
        norm(p + ".attn_ln", t);
        // Only decoder blocks have this second attention, with its own norm, which makes 24
        // tensors against 15 in an encoder block.
        attention(p + ".cross_attn", t);
        norm(p + ".cross_attn_ln", t);
        mlp(p + ".mlp", t);
        norm(p + ".mlp_ln", t);
    }
    norm("decoder.ln", t);
    return out;
}

namespace {

// Throws unless `shape` is what the model needs for the tensor `name`, which it may hold only once.
void checkTensor(std::map<std::string, std::vector<std::int64_t>>& expected, std::map<std::string, std::size_t, std::less<>>& seen,
                 const std::string& name, const std::vector<std::int64_t>& shape) {
    // Only looks names up; the caller must add the tensor to `seen` afterwards, or a duplicate
    // would pass.
    const auto wanted = expected.find(name);
    if (wanted == expected.end()) throw ModelFormatError("The model file holds the unknown tensor " + name + ".");
    if (seen.contains(name)) throw ModelFormatError("The model file holds tensor " + name + " twice.");
    if (squeezeTrailingOnes(shape) != squeezeTrailingOnes(wanted->second)) {
        throw ModelFormatError("Tensor " + name + " has the shape " + describe(shape) + " but this model needs " +
                               describe(wanted->second) + ".");
    }
}

std::map<std::string, std::vector<std::int64_t>> expectedShapes(const HyperParameters& hparams) {
    std::map<std::string, std::vector<std::int64_t>> expected;
    for (auto& spec : expectedTensors(hparams)) expected.emplace(spec.name, spec.shape);
    return expected;
}

// Since checkTensor has already refused unknown and repeated names, finding each expected name
// here proves that the two sets are equal.
void requireAll(const std::map<std::string, std::vector<std::int64_t>>& expected,
                const std::map<std::string, std::size_t, std::less<>>& seen) {
    for (const auto& [name, shape] : expected) {
        if (!seen.contains(name)) throw ModelFormatError("The model file lacks tensor " + name + ".");
    }
}

}  // namespace

ModelFile::ModelFile(HyperParameters hparams, SpecialTokens special, std::vector<float> melFilters,
                     std::vector<std::string> vocabulary, std::vector<TensorInfo> tensors, std::shared_ptr<const void> storage)
    : storage_(std::move(storage)),
      hparams_(hparams),
      special_(std::move(special)),
      melFilters_(std::move(melFilters)),
      vocabulary_(std::move(vocabulary)),
      tensors_(std::move(tensors)) {
    // The checks use the members, as the parameters have been moved from. The dimensions go first
    // because the later checks compute sizes from them.
    validate(hparams_);
    validate(special_, hparams_.nVocab);
    // With 80 mel bands and 201 bins this must be 16,080 values.
    if (melFilters_.size() != std::size_t(hparams_.nMels) * melFilterBins) throw ModelFormatError("The model's mel filters have the wrong size.");
    // Fewer entries than n_vocab are accepted, here as in parse(); ids beyond the list then have
    // no text.
    if (vocabulary_.size() > std::size_t(hparams_.nVocab)) throw ModelFormatError("The model's vocabulary is larger than its n_vocab.");
    auto expected = expectedShapes(hparams_);
    std::map<std::string, std::size_t, std::less<>> seen;
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        const TensorInfo& t = tensors_[i];
        checkTensor(expected, seen, t.name, t.shape);
        // Narrower than parse(), which takes any type that tensorTypeFromCode knows.
        if (t.type != TensorType::f32 && t.type != TensorType::f16) throw ModelFormatError("Tensor " + t.name + " is neither f32 nor f16.");
        if (t.data.size() != storageBytes(t.type, t.elements)) throw ModelFormatError("Tensor " + t.name + " has the wrong number of bytes.");
        seen.emplace(t.name, i);
    }
    requireAll(expected, seen);
}

ModelFile ModelFile::open(const std::filesystem::path& path) {
    auto mapped = std::make_shared<const MappedFile>(path);
    // The span is taken before the pointer is moved away. The mapping goes into the ModelFile
    // together with it, as the bytes are valid only while the mapping exists.
    const auto bytes = mapped->bytes();
    ModelFile file(std::move(mapped), bytes);
    file.parse();
    return file;
}

// Hands over no owner for the bytes, so keeping them valid is up to the caller.
ModelFile ModelFile::fromBytes(std::span<const std::byte> bytes) {
    ModelFile file(nullptr, bytes);
    file.parse();
    return file;
}

void ModelFile::parse() {
    Cursor in(bytes_);
    // The length is tested first so that a file under 4 bytes is reported as not being a model,
    // not as truncated.
    if (in.remaining() < 4 || in.u32("the magic number") != ggmlMagic) {
        throw ModelFormatError("This is not a ggml Whisper model file (wrong magic number).");
    }
    hparams_.nVocab = in.i32("n_vocab");
    hparams_.nAudioCtx = in.i32("n_audio_ctx");
    hparams_.nAudioState = in.i32("n_audio_state");
    hparams_.nAudioHead = in.i32("n_audio_head");
    hparams_.nAudioLayer = in.i32("n_audio_layer");
    hparams_.nTextCtx = in.i32("n_text_ctx");
    hparams_.nTextState = in.i32("n_text_state");
    hparams_.nTextHead = in.i32("n_text_head");
    hparams_.nTextLayer = in.i32("n_text_layer");
    hparams_.nMels = in.i32("n_mels");
    hparams_.ftype = in.i32("ftype");
    // Must precede all uses below: the filter size, the token limit and the expected shapes are
    // computed from these values.
    validate(hparams_);
    special_ = SpecialTokens::forVocabularySize(hparams_.nVocab);

    const std::int32_t filterRows = in.i32("the mel filter count");
    const std::int32_t filterBins = in.i32("the mel filter width");
    // With both numbers pinned to known values, the resize below cannot be driven to a huge size
    // by the file.
    if (filterRows != hparams_.nMels || filterBins != melFilterBins) {
        throw ModelFormatError("The model file's mel filters are " + std::to_string(filterRows) + " x " +
                               std::to_string(filterBins) + ", expected " + std::to_string(hparams_.nMels) +
                               " x 201.");
    }
    melFilters_.resize(std::size_t(filterRows) * filterBins);
    std::memcpy(melFilters_.data(), in.take(melFilters_.size() * 4, "the mel filters").data(),
                melFilters_.size() * 4);

    const std::int32_t tokens = in.i32("the vocabulary size");
    // Checked before reserve(), so that a negative or absurd count cannot turn into a giant
    // allocation.
    if (tokens < 0 || tokens > hparams_.nVocab) {
        throw ModelFormatError("The model file lists " + std::to_string(tokens) + " tokens for a vocabulary of " +
                               std::to_string(hparams_.nVocab) + ".");
    }
    vocabulary_.reserve(std::size_t(tokens));
    for (std::int32_t i = 0; i < tokens; ++i) {
        const std::uint32_t length = in.u32("a token length");
        if (length > maxTokenLength) {
            throw ModelFormatError("Token " + std::to_string(i) + " of the model file is " + std::to_string(length) +
                                   " bytes long.");
        }
        const auto bytes = in.take(length, "a token");
        // Built from pointer and length, so a token may be empty or contain zero bytes.
        vocabulary_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Replaces the list chosen by vocabulary size once the file confirms that token 220 is a
    // single space. The size test guards the index when the vocabulary is short.
    if (vocabulary_.size() > 220 && vocabulary_[220] == " ") special_.beginSuppressTokens = {220, special_.endOfText};
    auto expected = expectedShapes(hparams_);
    std::map<std::string, std::size_t, std::less<>> seen;
    // There is no tensor count to go by, so tensors are read until the data ends. Stray bytes
    // after the last one are taken for another header and make the parse fail.
    while (!in.atEnd()) {
        const std::int32_t dims = in.i32("a tensor header");
        const std::int32_t nameLength = in.i32("a tensor header");
        const std::int32_t typeCode = in.i32("a tensor header");
        if (dims < 1 || dims > 4) throw ModelFormatError("A tensor of the model file has " + std::to_string(dims) + " dimensions.");
        if (nameLength < 1 || std::size_t(nameLength) > maxNameLength) {
            throw ModelFormatError("A tensor name of the model file is " + std::to_string(nameLength) + " bytes long.");
        }
        // Filled from the back to get the outermost dimension first: 3, 80, 512 in the file
        // becomes {512, 80, 3}.
        std::vector<std::int64_t> shape(std::size_t(dims), 0);
        for (std::int32_t d = 0; d < dims; ++d) {
            // The file lists the innermost dimension first.
            shape[std::size_t(dims - 1 - d)] = in.i32("a tensor shape");
        }
        const auto nameBytes = in.take(std::size_t(nameLength), "a tensor name");
        std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
        const auto type = tensorTypeFromCode(typeCode);
        if (!type) throw ModelFormatError("Tensor " + name + " has the unknown type " + std::to_string(typeCode) + ".");
        // Comes before the multiplication below because the extents are raw file values, possibly
        // negative or huge. Once they match the expected shape, their product is bounded.
        checkTensor(expected, seen, name, shape);
        // The expected shape is later moved out of the map into the tensor, so a bias stored as
        // {512} may be recorded as {512, 1}. The emptied entry does no harm: its name remains for
        // requireAll, and a repeated name is refused before shapes are compared.
        auto& wanted = expected.at(name);
        std::size_t elements = 1;
        for (std::int64_t extent : shape) elements *= std::size_t(extent);
        const std::size_t rowLength = std::size_t(shape.back());
        // Blocks must not span rows: with 32 elements to a block, a row of 512 is 16 blocks, while
        // a row of 500 is refused.
        if (rowLength % blockElements(*type) != 0) {
            throw ModelFormatError("Tensor " + name + " is " + std::string(tensorTypeName(*type)) +
                                   " but its rows are not a whole number of blocks.");
        }
        // The division is exact thanks to the row check. For 512 x 512 elements in blocks of 32
        // elements and 18 bytes: 262,144 / 32 * 18 = 147,456 bytes.
        const std::size_t bytes = elements / blockElements(*type) * blockBytes(*type);
        // Recorded before take(), which moves the position past the data.
        const std::size_t offset = in.position();
        const auto data = in.take(bytes, "the data of tensor " + name);
        // Stores the index the tensor is about to get, and has to come before the name is moved
        // away in the next statement.
        seen.emplace(name, tensors_.size());
        tensors_.push_back({std::move(name), *type, std::move(wanted), elements, offset, bytes, data});
    }
    requireAll(expected, seen);
}

// Searches the list from the start on each call, so a caller that needs a tensor repeatedly does
// better to keep the result. The reference points into this object and must not outlive it.
const TensorInfo& ModelFile::tensor(std::string_view name) const {
    const auto found = std::find_if(tensors_.begin(), tensors_.end(), [&](const TensorInfo& t) { return t.name == name; });
    if (found == tensors_.end()) throw ModelFormatError("The model file lacks tensor " + std::string(name) + ".");
    return *found;
}

void ModelFile::read(const TensorInfo& tensor, std::span<float> out) const {
    // A wrong buffer is the caller's mistake, not a fault of the file, hence a different exception
    // type.
    if (out.size() != tensor.elements) throw std::invalid_argument("tensor buffer of the wrong size");
    dequantise(tensor.type, tensor.data, out);
}

std::vector<float> ModelFile::read(std::string_view name) const {
    const TensorInfo& info = tensor(name);
    // Sized by elements, not stored bytes, so that the overload above accepts it whatever the
    // tensor's type.
    std::vector<float> values(info.elements);
    read(info, values);
    return values;
}

}  // namespace quorvel::engine
