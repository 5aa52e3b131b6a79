// The products of f16 and quantised rows for processors with AVX2, FMA and F16C: each block of 32
// values is decoded in registers and multiplied at once, so the weights are read exactly once.
#include "engine/MatrixRows.h"
#include "engine/StoredBlocks.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel::engine::kernels::avx2 {
namespace {

// memcpy allows any alignment, which matters because block headers can fall on any address.
[[gnu::always_inline]] inline float half(const std::byte* p) {
    std::uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

// Reads 16 bytes, so the caller must have eight whole values left at p.
[[gnu::always_inline]] inline __m256 halves(const std::byte* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Eight unsigned bytes as floats.
[[gnu::always_inline]] inline __m256 widen(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)); }

// The 32 nibble values of a 4-bit block, in order: the low nibbles are values 0-15, the high 16-31.
[[gnu::always_inline]] inline void nibbles(const std::byte* qs, __m128i out[4]) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i low = _mm_and_si128(packed, mask);
    // There is no shift for single bytes, so 16-bit lanes are shifted and the mask removes the
    // bits that came from the neighbouring byte. Byte 0xa3 gives low 3 and high 10.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), mask);
    out[0] = low;
    // Moves the upper eight values down, because the widening steps read only the low eight bytes
    // of a register.
    out[1] = _mm_srli_si128(low, 8);
    out[2] = high;
    out[3] = _mm_srli_si128(high, 8);
}

// The fifth bits of values 8i … 8i+7, already shifted to 16.
[[gnu::always_inline]] inline __m256i fifthBits(std::uint32_t qh, int i) {
    // Each lane shifts the same word by its own amount, 8i plus the lane number. For i = 1, lane 2
    // picks bit 10 and turns it into 16 or 0.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i shifted = _mm256_srlv_epi32(_mm256_set1_epi32(int(qh)), _mm256_add_epi32(lanes, _mm256_set1_epi32(8 * i)));
    return _mm256_slli_epi32(_mm256_and_si256(shifted, _mm256_set1_epi32(1)), 4);
}

// A block's 32 values as four vectors, named rather than in an array so that they stay in
// registers.
struct Values {
    // v0 holds values 0-7, v1 8-15, v2 16-23 and v3 24-31.
    __m256 v0, v1, v2, v3;
};

// The layout is chosen at compile time, so the inner loops carry no test of the type. An f16 block
// has no header and is simply 32 values in 64 bytes.
template <TensorType type>
[[gnu::always_inline]] inline Values decodeBlock(const std::byte* b) {
    if constexpr (type == TensorType::f16) {
        return {halves(b), halves(b + 16), halves(b + 32), halves(b + 48)};
    } else if constexpr (type == TensorType::q8_0) {
        const __m256 d = _mm256_set1_ps(half(b));
        const auto signedBytes = [&](int i) {
            // Loads exactly eight bytes. The last group covers bytes 26 to 33, the end of the
            // 34-byte block, and a full 16-byte load would run past it.
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * i));
            return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d);
        };
        return {signedBytes(0), signedBytes(1), signedBytes(2), signedBytes(3)};
    } else if constexpr (type == TensorType::q4_0 || type == TensorType::q4_1) {
        constexpr bool withMinimum = type == TensorType::q4_1;
        const __m256 d = _mm256_set1_ps(half(b));
        // The bias is folded into the addend, since (q - 8) * d equals q * d - 8d, so both types
        // need just one fused multiply-add per vector. With d = 0.5 the addend is -4, and nibble 3
        // gives 1.5 - 4 = -2.5.
        const __m256 m = withMinimum ? _mm256_set1_ps(half(b + 2)) : _mm256_mul_ps(d, _mm256_set1_ps(-8.0f));
        __m128i q[4];
        nibbles(b + (withMinimum ? 4 : 2), q);
        return {_mm256_fmadd_ps(widen(q[0]), d, m), _mm256_fmadd_ps(widen(q[1]), d, m), _mm256_fmadd_ps(widen(q[2]), d, m),
                _mm256_fmadd_ps(widen(q[3]), d, m)};
    } else {
        constexpr bool withMinimum = type == TensorType::q5_1;
        const __m256 d = _mm256_set1_ps(half(b));
        // The same folding with the five-bit offset of 16.
        const __m256 m = withMinimum ? _mm256_set1_ps(half(b + 2)) : _mm256_mul_ps(d, _mm256_set1_ps(-16.0f));
        const std::byte* header = b + (withMinimum ? 4 : 2);
        std::uint32_t qh;
        std::memcpy(&qh, header, sizeof qh);
        __m128i q[4];
        nibbles(header + 4, q);
        const auto value = [&](int i) {
            // The nibble is below 16 and the fifth bit is 0 or 16, so the OR acts as an addition:
            // 5 with its bit set is 21.
            const __m256i fiveBits = _mm256_or_si256(_mm256_cvtepu8_epi32(q[i]), fifthBits(qh, i));
            return _mm256_fmadd_ps(_mm256_cvtepi32_ps(fiveBits), d, m);
        };
        return {value(0), value(1), value(2), value(3)};
    }
}

// Adds the upper half to the lower, going from eight lanes to four, then two, then one.
float sum(__m256 v) {
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

template <TensorType type>
void decodeRowsOf(const Matrix& w, int first, int last, float* out) {
    const int blocks = w.cols / block;
    for (int r = first; r < last; ++r) {
        const std::byte* row = w.row(r);
        for (int k = 0; k < blocks; ++k) {
            const Values v = decodeBlock<type>(row + k * bytesPerBlock<type>());
            float* to = out + k * block;
            _mm256_storeu_ps(to, v.v0);
            _mm256_storeu_ps(to + 8, v.v1);
            _mm256_storeu_ps(to + 16, v.v2);
            _mm256_storeu_ps(to + 24, v.v3);
        }
        // Only f16 rows can end in part of a block.
        for (int c = blocks * block; c < w.cols; ++c) out[c] = half(row + 2 * c);
        // Both the block loop and the tail index from the start of the row, so out moves on only
        // when the row is complete.
        out += w.cols;
    }
}

template <TensorType type>
void dotRowsOf(const Matrix& w, int first, int last, const float* x, float* y, float beta) {
    const int blocks = w.cols / block;
    for (int r = first; r < last; ++r) {
        const std::byte* row = w.row(r);
        // Four separate sums let the multiply-adds of one block overlap instead of each waiting
        // for the previous one. The additions happen in a different order from the portable
        // version, so the last bits may differ.
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
        for (int k = 0; k < blocks; ++k) {
            const Values v = decodeBlock<type>(row + k * bytesPerBlock<type>());
            const float* xs = x + k * block;
            acc0 = _mm256_fmadd_ps(v.v0, _mm256_loadu_ps(xs), acc0);
            acc1 = _mm256_fmadd_ps(v.v1, _mm256_loadu_ps(xs + 8), acc1);
            acc2 = _mm256_fmadd_ps(v.v2, _mm256_loadu_ps(xs + 16), acc2);
            acc3 = _mm256_fmadd_ps(v.v3, _mm256_loadu_ps(xs + 24), acc3);
        }
        float total = sum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
        // Finishes the values that do not fill a block: an f16 row of 40 columns has one block and
        // eight values left here. The two-byte step is right only for f16, and quantised rows must
        // be whole blocks.
        for (int c = blocks * block; c < w.cols; ++c) total += half(row + 2 * c) * x[c];
        // With beta zero the old y is never read, so callers may pass an uninitialised buffer.
        y[r] = beta == 0.0f ? total : total + beta * y[r];
    }
}

}  // namespace

void decodeRows(const Matrix& w, int first, int last, float* out) {
    // Turns the run-time type into a template argument once per call, outside the loops over rows
    // and blocks.
    withStoredType(w.type, [&]<TensorType type>() { decodeRowsOf<type>(w, first, last, out); });
}

void dotRows(const Matrix& w, int first, int last, const float* x, float* y, float beta) {
    withStoredType(w.type, [&]<TensorType type>() { dotRowsOf<type>(w, first, last, x, y, beta); });
}

void weightedRowSum(const Matrix& w, const float* weights, float* out) {
    // Every value is read as a half at 2 * c, so the matrix must be f16. With 1284 columns, 1280
    // go through the vectors and four through the scalar loop.
    const int wide = w.cols / 8 * 8;
    // The rows are accumulated into out, so it has to start at zero. A matrix without rows leaves
    // it so.
    std::fill(out, out + w.cols, 0.0f);
    for (int r = 0; r < w.rows; ++r) {
        const std::byte* row = w.row(r);
        const __m256 weight = _mm256_set1_ps(weights[r]);
        for (int c = 0; c < wide; c += 8) {
            // Adds one row at a time, which reads the weights in storage order and needs no buffer
            // for a decoded row.
            _mm256_storeu_ps(out + c, _mm256_fmadd_ps(weight, halves(row + 2 * c), _mm256_loadu_ps(out + c)));
        }
        for (int c = wide; c < w.cols; ++c) out[c] += weights[r] * half(row + 2 * c);
    }
}

void toHalves(const float* values, std::size_t n, std::uint16_t* out) {
    const std::size_t wide = n / 8 * 8;
    for (std::size_t i = 0; i < wide; i += 8) {
        // The rounding mode is given explicitly as nearest even, matching floatToHalf, so it does
        // not depend on the thread's current mode.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT));
    }
    // The last n % 8 values are converted singly, so neither array is accessed past n.
    for (std::size_t i = wide; i < n; ++i) out[i] = _cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT);
}

}  // namespace quorvel::engine::kernels::avx2
