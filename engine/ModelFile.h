#pragma once

#include "engine/GgmlFormat.h"
#include "engine/MappedFile.h"
#include "engine/Tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// A model file or prepared bundle that cannot be used, with the reason in words.
class ModelFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HyperParameters {
    std::int32_t nVocab = 0;
    std::int32_t nAudioCtx = 0;
    std::int32_t nAudioState = 0;
    std::int32_t nAudioHead = 0;
    std::int32_t nAudioLayer = 0;
    std::int32_t nTextCtx = 0;
    std::int32_t nTextState = 0;
    std::int32_t nTextHead = 0;
    std::int32_t nTextLayer = 0;
    std::int32_t nMels = 0;
    std::int32_t ftype = 0;

    bool operator==(const HyperParameters&) const = default;
};

// Every model works on 30-second windows: 3000 mel frames, halved by the second convolution.
inline constexpr std::int32_t audioContext = 1500;
inline constexpr std::int32_t melFilterBins = 201;
inline constexpr std::uint32_t ggmlMagic = 0x67676d6c;

// Throws ModelFormatError unless the values describe a Whisper model this engine can run.
void validate(const HyperParameters& hparams);
// Throws ModelFormatError unless every token id lies in the vocabulary and the language tokens are
// Whisper's in their order.
void validate(const SpecialTokens& special, int nVocab);

// A tensor's name and shape in PyTorch order (outermost dimension first).
struct TensorShape {
    std::string name;
    std::vector<std::int64_t> shape;
};

// The tensors a model with these hyper-parameters holds, in the order the public files store them.
std::vector<TensorShape> expectedTensors(const HyperParameters& hparams);

struct TensorInfo {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<std::int64_t> shape;  // PyTorch order
    std::size_t elements = 0;
    std::size_t offset = 0;  // of the raw data in the file that holds it
    std::size_t bytes = 0;
    std::span<const std::byte> data;  // the raw data as stored
};

// A Whisper model as stored on disk, validated whole on opening; tensor data is decoded on request.
// A ggml file (the legacy format of the public whisper.cpp models) is read here; a checkpoint in the
// model hub's layout is read by HubCheckpoint into the same form.
class ModelFile {
public:
    // Throws ModelFormatError for a file that is not a complete, consistent model file, and
    // std::system_error when it cannot be read at all.
    static ModelFile open(const std::filesystem::path& path);
    // The same checks on a file already in memory; `bytes` must outlive the result.
    static ModelFile fromBytes(std::span<const std::byte> bytes);

    // A model read from another format: each tensor's data lies in memory that `storage` keeps alive.
    // Throws ModelFormatError unless the tensors are exactly the ones the dimensions call for.
    ModelFile(HyperParameters hparams, SpecialTokens special, std::vector<float> melFilters,
              std::vector<std::string> vocabulary, std::vector<TensorInfo> tensors, std::shared_ptr<const void> storage);

    const HyperParameters& hyperParameters() const { return hparams_; }
    const SpecialTokens& specialTokens() const { return special_; }
    // nMels rows of 201 weights over the power spectrum bins.
    const std::vector<float>& melFilters() const { return melFilters_; }
    // The byte strings of the ordinary tokens; the special tokens follow them up to nVocab.
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    const std::vector<TensorInfo>& tensors() const { return tensors_; }
    const TensorInfo& tensor(std::string_view name) const;

    // The tensor's values widened or dequantised to f32, row-major in PyTorch order.
    void read(const TensorInfo& tensor, std::span<float> out) const;
    std::vector<float> read(std::string_view name) const;
    // The tensor's bytes as the file stores them.
    std::span<const std::byte> raw(const TensorInfo& tensor) const { return tensor.data; }
    // What keeps raw() valid beyond this object; null when the caller holds the bytes.
    std::shared_ptr<const void> storage() const { return storage_; }

private:
    ModelFile(std::shared_ptr<const void> storage, std::span<const std::byte> bytes)
        : storage_(std::move(storage)), bytes_(bytes) {}
    void parse();

    std::shared_ptr<const void> storage_;  // absent for bytes the caller holds
    std::span<const std::byte> bytes_;
    HyperParameters hparams_;
    SpecialTokens special_;
    std::vector<float> melFilters_;
    std::vector<std::string> vocabulary_;
    std::vector<TensorInfo> tensors_;
};

}  // namespace quorvel::engine
