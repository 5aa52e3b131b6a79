#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::engine {

// Element types of ggml tensors as the model files number them.
enum class TensorType : std::int32_t {
    f32 = 0,
    f16 = 1,
    q4_0 = 2,
    q4_1 = 3,
    q5_0 = 6,
    q5_1 = 7,
    q8_0 = 8,
};

std::optional<TensorType> tensorTypeFromCode(std::int32_t code);
std::string_view tensorTypeName(TensorType type);

// Elements per storage block: 1 for the plain types, 32 for the quantised ones.
std::size_t blockElements(TensorType type);
std::size_t blockBytes(TensorType type);
bool isQuantised(TensorType type);

float halfToFloat(std::uint16_t half);
std::uint16_t floatToHalf(float value);

// Decodes `out.size()` elements (a whole number of blocks) stored as `type` in `raw`.
void dequantise(TensorType type, std::span<const std::byte> raw, std::span<float> out);

}  // namespace quorvel::engine
