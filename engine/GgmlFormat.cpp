/*
 * Decodes ggml tensor data to f32 and converts single values between half and single precision.
 * dequantise copies f32, looks f16 up in a table and passes each 32-value quantised block to the
 * decoder for its layout. Those decoders read a half-precision scale, for some types a minimum
 * too, and then packed integers. The step from block to block comes from blockBytes, so its sizes
 * must agree with the offsets inside the decoders. The half table is built on first use and shared
 * by all later calls.
 */
#include "engine/GgmlFormat.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace quorvel::engine {
namespace {

constexpr std::size_t quantBlock = 32;

// Copied with memcpy because a block may start at any address, so a cast pointer could be
// misaligned. The bytes are taken in the host's order.
std::uint16_t readU16(const std::byte* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t readU32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Widening is exact. The exponent bias goes from 15 to 127, hence the 112 added below: 0x3c00 has
// exponent 15, which becomes 127 and gives 1.0.
float halfBitsToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // Infinity and NaN share this exponent. Keeping the mantissa bits keeps a NaN from turning
        // into infinity.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise it.
        exponent = 113;
        // Each shift doubles the mantissa, so the exponent drops by one to keep the value.
        // Mantissa 1 takes ten shifts and ends at exponent 103, which is 2^-24.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

// Half to float by table: the f16 weights of a large model are a billion lookups.
const std::array<float, 65536>& halfTable() {
    // A function-local static is initialised once even when threads race for it. The fill must use
    // halfBitsToFloat, because halfToFloat would come back into this initialisation.
    static const auto table = [] {
        std::array<float, 65536> t{};
        for (std::uint32_t i = 0; i < t.size(); ++i) t[i] = halfBitsToFloat(std::uint16_t(i));
        return t;
    }();
    return table;
}

void decodeQ8_0(const std::byte* block, float* out) {
    const float d = halfToFloat(readU16(block));
    const auto* q = reinterpret_cast<const std::int8_t*>(block + 2);
    for (std::size_t j = 0; j < quantBlock; ++j) out[j] = float(q[j]) * d;
}

// The low nibbles hold values 0-15 and the high ones 16-31, so one byte feeds two places 16 apart.
// Without a minimum the nibble is biased by 8: scale 0.5 and nibble 3 give (3 - 8) * 0.5 = -2.5.
// With minimum -1 the same nibble gives 3 * 0.5 - 1 = 0.5.
void decodeQ4(const std::byte* block, float* out, bool withMinimum) {
    const float d = halfToFloat(readU16(block));
    const float m = withMinimum ? halfToFloat(readU16(block + 2)) : 0.0f;
    const int offset = withMinimum ? 0 : 8;
    const auto* qs = reinterpret_cast<const std::uint8_t*>(block + (withMinimum ? 4 : 2));
    for (std::size_t j = 0; j < quantBlock / 2; ++j) {
        out[j] = float(int(qs[j] & 0x0f) - offset) * d + m;
        out[j + quantBlock / 2] = float(int(qs[j] >> 4) - offset) * d + m;
    }
}

void decodeQ5(const std::byte* block, float* out, bool withMinimum) {
    const float d = halfToFloat(readU16(block));
    const float m = withMinimum ? halfToFloat(readU16(block + 2)) : 0.0f;
    const int offset = withMinimum ? 0 : 16;
    const std::size_t headerBytes = withMinimum ? 4 : 2;
    const std::uint32_t qh = readU32(block + headerBytes);
    const auto* qs = reinterpret_cast<const std::uint8_t*>(block + headerBytes + 4);
    for (std::size_t j = 0; j < quantBlock / 2; ++j) {
        // Bit j of qh tops up value j and bit j + 16 tops up value j + 16. A nibble of 5 with its
        // bit set becomes 21, and less the offset of 16 it is 5 again before scaling.
        const int high0 = int((qh >> j) & 1u) << 4;
        const int high1 = int((qh >> (j + 16)) & 1u) << 4;
        out[j] = float((int(qs[j] & 0x0f) | high0) - offset) * d + m;
        out[j + quantBlock / 2] = float((int(qs[j] >> 4) | high1) - offset) * d + m;
    }
}

}  // namespace

// The accepted codes are not contiguous, since 4 and 5 are refused, so a range check followed by a
// cast would let bad types through.
std::optional<TensorType> tensorTypeFromCode(std::int32_t code) {
    switch (code) {
    case 0: return TensorType::f32;
    case 1: return TensorType::f16;
    case 2: return TensorType::q4_0;
    case 3: return TensorType::q4_1;
    case 6: return TensorType::q5_0;
    case 7: return TensorType::q5_1;
    case 8: return TensorType::q8_0;
    default: return std::nullopt;
    }
}

std::string_view tensorTypeName(TensorType type) {
    switch (type) {
    case TensorType::f32: return "f32";
    case TensorType::f16: return "f16";
    case TensorType::q4_0: return "q4_0";
    case TensorType::q4_1: return "q4_1";
    case TensorType::q5_0: return "q5_0";
    case TensorType::q5_1: return "q5_1";
    case TensorType::q8_0: return "q8_0";
    }
    return "unknown";
}

std::size_t blockElements(TensorType type) { return isQuantised(type) ? quantBlock : 1; }

// Header plus payload: q5_0 has a 2-byte scale, 4 bytes of fifth bits and 16 bytes of nibbles, 22
// in all.
std::size_t blockBytes(TensorType type) {
    switch (type) {
    case TensorType::f32: return 4;
    case TensorType::f16: return 2;
    case TensorType::q4_0: return 2 + 16;
    case TensorType::q4_1: return 4 + 16;
    case TensorType::q5_0: return 2 + 4 + 16;
    case TensorType::q5_1: return 4 + 4 + 16;
    case TensorType::q8_0: return 2 + 32;
    }
    return 0;
}

bool isQuantised(TensorType type) { return type != TensorType::f32 && type != TensorType::f16; }

float halfToFloat(std::uint16_t half) { return halfTable()[half]; }

std::uint16_t floatToHalf(float value) {
    // Round to nearest even, with overflow to infinity and gradual underflow.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = std::uint16_t((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    // Infinity stays infinity, and a NaN becomes a quiet NaN with its sign kept and its payload
    // dropped.
    if (magnitude >= 0x7f800000u) return std::uint16_t(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    // This bound is 65520, halfway between the largest half, 65504, and 65536. The tie goes to the
    // even side, which is infinity.
    if (magnitude >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);
    // Below 2^-14 a half has no implicit leading bit. Under 2^-25, half the smallest subnormal,
    // the result is a signed zero.
    if (magnitude < 0x38800000u) {
        // Subnormal or zero in half precision.
        if (magnitude < 0x33000000u) return sign;
        // The shift runs from 14 to 24 and leaves a count of 2^-24 steps. For 2^-24 itself it is
        // 23, which leaves exactly 1.
        const std::uint32_t shift = 126 - (magnitude >> 23);
        const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        // Rounding 0x3ff up yields 0x400, which is already the encoding of the smallest normal
        // half, so the carry needs no special case.
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return std::uint16_t(sign | half);
    }
    // The subtraction rebiases the exponent by 112 in place: 1.0 is 0x3f800000, which becomes
    // 0x07800000 and then 0x3c00. A carry from rounding moves into the exponent in the same way.
    std::uint32_t half = ((magnitude - 0x38000000u) >> 13);
    const std::uint32_t rest = magnitude & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return std::uint16_t(sign | half);
}

// The length of raw is not checked, so it must cover every element of out. For quantised types,
// elements of out beyond the last whole block of 32 are left untouched.
void dequantise(TensorType type, std::span<const std::byte> raw, std::span<float> out) {
    const std::size_t n = out.size();
    switch (type) {
    case TensorType::f32:
        std::memcpy(out.data(), raw.data(), n * sizeof(float));
        return;
    case TensorType::f16: {
        const auto& table = halfTable();
        for (std::size_t i = 0; i < n; ++i) out[i] = table[readU16(raw.data() + 2 * i)];
        return;
    }
    default: break;
    }
    const std::size_t bytes = blockBytes(type);
    for (std::size_t b = 0; b < n / quantBlock; ++b) {
        const std::byte* block = raw.data() + b * bytes;
        float* dst = out.data() + b * quantBlock;
        switch (type) {
        case TensorType::q8_0: decodeQ8_0(block, dst); break;
        case TensorType::q4_0: decodeQ4(block, dst, false); break;
        case TensorType::q4_1: decodeQ4(block, dst, true); break;
        case TensorType::q5_0: decodeQ5(block, dst, false); break;
        case TensorType::q5_1: decodeQ5(block, dst, true); break;
        default: break;
        }
    }
}

}  // namespace quorvel::engine
