// libFuzzer target for the ggml model reader. Model files are megabytes, so the input is not a file
// but a list of edits to a valid small model built here: values written into the header, the
// vocabulary and the tensor table, stray bytes, and a truncation. Every edited file must be read
// whole and consistently or refused with a ModelFormatError. Built and run by scripts/fuzz.sh.
#include "engine/ModelFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace quorvel::engine;

namespace {

// The model's bytes and the offsets of its header fields, where edits matter most.
struct Template {
    std::vector<std::byte> bytes;
    std::vector<std::size_t> fields;

    void i32(std::int32_t value) {
        fields.push_back(bytes.size());
        raw(&value, 4);
    }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::byte*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    // Data whose halves and floats cover normal numbers, infinities and NaNs.
    void data(std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) bytes.push_back(std::byte(i * 37 + size));
    }
};

Template buildTemplate() {
    const HyperParameters h{51865, audioContext, 32, 1, 1, 8, 32, 1, 1, 80, 1};
    Template model;
    model.i32(static_cast<std::int32_t>(ggmlMagic));
    for (const auto value : {h.nVocab, h.nAudioCtx, h.nAudioState, h.nAudioHead, h.nAudioLayer, h.nTextCtx, h.nTextState,
                             h.nTextHead, h.nTextLayer, h.nMels, h.ftype}) {
        model.i32(value);
    }
    model.i32(h.nMels);
    model.i32(melFilterBins);
    model.data(std::size_t(h.nMels) * melFilterBins * 4);
    const std::vector<std::string> tokens = {"!", "a", " the", "\xC3\xA9t\xC3\xA9", "", "\xFF\xFE"};
    model.i32(static_cast<std::int32_t>(tokens.size()));
    for (const auto& token : tokens) {
        model.i32(static_cast<std::int32_t>(token.size()));
        model.raw(token.data(), token.size());
    }
    for (const auto& tensor : expectedTensors(h)) {
        const auto type = tensor.shape.size() == 2 && tensor.shape.back() % 32 == 0 ? TensorType::f16 : TensorType::f32;
        model.i32(static_cast<std::int32_t>(tensor.shape.size()));
        model.i32(static_cast<std::int32_t>(tensor.name.size()));
        model.i32(static_cast<std::int32_t>(type));
        std::size_t elements = 1;
        for (auto d = tensor.shape.rbegin(); d != tensor.shape.rend(); ++d) {
            model.i32(static_cast<std::int32_t>(*d));
            elements *= std::size_t(*d);
        }
        model.fields.push_back(model.bytes.size());
        model.raw(tensor.name.data(), tensor.name.size());
        model.fields.push_back(model.bytes.size());
        model.data(elements * (type == TensorType::f16 ? 2 : 4));
    }
    return model;
}

Template model = buildTemplate();

// Edits applied in place and undone afterwards: copying megabytes per input would slow the run a
// hundredfold.
class Edits {
public:
    ~Edits() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) model.bytes[it->first] = it->second;
    }
    void write(std::size_t offset, const void* value, std::size_t size) {
        const auto* p = static_cast<const std::byte*>(value);
        for (std::size_t i = 0; i < size && offset + i < model.bytes.size(); ++i) {
            saved_.emplace_back(offset + i, model.bytes[offset + i]);
            model.bytes[offset + i] = p[i];
        }
    }

private:
    std::vector<std::pair<std::size_t, std::byte>> saved_;
};

void apply(FuzzedDataProvider& input, Edits& edits) {
    const auto count = input.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
        const auto field = model.fields[input.ConsumeIntegralInRange<std::size_t>(0, model.fields.size() - 1)];
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                const auto value = input.ConsumeIntegral<std::int32_t>();
                edits.write(field, &value, 4);
                break;
            }
            case 1: {
                std::uint32_t value;
                std::memcpy(&value, &model.bytes[field], 4);
                value += static_cast<std::uint32_t>(input.ConsumeIntegralInRange(-4, 4));
                edits.write(field, &value, 4);
                break;
            }
            case 2: {
                const auto value = input.ConsumeIntegral<std::uint8_t>();
                edits.write(field + input.ConsumeIntegralInRange<std::size_t>(0, 63), &value, 1);
                break;
            }
            default: {
                const auto value = input.ConsumeIntegral<std::uint8_t>();
                edits.write(input.ConsumeIntegralInRange<std::size_t>(0, model.bytes.size() - 1), &value, 1);
                break;
            }
        }
    }
}

std::size_t lengthFrom(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return model.bytes.size();
    const auto field = model.fields[input.ConsumeIntegralInRange<std::size_t>(0, model.fields.size() - 1)];
    return std::min(model.bytes.size(), field + input.ConsumeIntegralInRange<std::size_t>(0, 8));
}

void check(const ModelFile& file, std::size_t length) {
    const auto& h = file.hyperParameters();
    validate(h);
    if (file.melFilters().size() != std::size_t(h.nMels) * melFilterBins) std::abort();
    if (file.vocabulary().size() > std::size_t(h.nVocab)) std::abort();
    if (file.tensors().size() != expectedTensors(h).size()) std::abort();
    for (const auto& tensor : file.tensors()) {
        if (tensor.offset > length || tensor.bytes > length - tensor.offset) std::abort();
        if (tensor.bytes != tensor.elements / blockElements(tensor.type) * blockBytes(tensor.type)) std::abort();
        if (tensor.elements <= 4096) {
            std::vector<float> values(tensor.elements);
            file.read(tensor, values);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Edits are only worth something against a model that reads cleanly untouched.
    check(ModelFile::fromBytes(model.bytes), model.bytes.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Edits edits;
    apply(input, edits);
    const auto length = lengthFrom(input);
    try {
        const auto file = ModelFile::fromBytes(std::span(model.bytes).first(length));
        check(file, length);
    } catch (const ModelFormatError& error) {
        if (std::string_view(error.what()).empty()) std::abort();
    }
    return 0;
}
