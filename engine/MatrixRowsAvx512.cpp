// The products of f16 and quantised rows for processors with AVX-512 (F and BW): half the
// instructions per block of the AVX2 version, which matters for the quantised types, whose
// decoding costs more than reading them.
#include "engine/MatrixRows.h"
#include "engine/StoredBlocks.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel::engine::kernels::avx512 {
namespace {

// Copying through memcpy lets p have any alignment, which matters because block headers and row
// tails need not start on an even address.
[[gnu::always_inline]] inline float half(const std::byte* p) {
    std::uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

[[gnu::always_inline]] inline __m512 halves(const std::byte* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// A block's 32 values as two vectors, named so that they stay in registers.
struct Values {
    __m512 low, high;
};

// Each branch follows one block layout. q8_0 is a half-precision scale and 32 signed bytes. The
// packed types have a scale, a minimum for q4_1 and q5_1, four bytes of fifth bits for q5_0 and
// q5_1, then 16 bytes of nibbles. The loads need no alignment.
template <TensorType type>
[[gnu::always_inline]] inline Values decodeBlock(const std::byte* b) {
    if constexpr (type == TensorType::f16) {
        return {halves(b), halves(b + 32)};
    } else if constexpr (type == TensorType::q8_0) {
        const __m512 d = _mm512_set1_ps(half(b));
        const auto values = [&](int i) {
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 + 16 * i));
            return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), d);
        };
        return {values(0), values(1)};
    } else {
        constexpr bool withMinimum = type == TensorType::q4_1 || type == TensorType::q5_1;
        constexpr bool fiveBits = type == TensorType::q5_0 || type == TensorType::q5_1;
        const __m512 d = _mm512_set1_ps(half(b));
        // Without a stored minimum the codes are centred on 8 or 16, and folding that offset into
        // m leaves one multiply-add for all the packed types. With d = 0.5 and a four-bit code of
        // 3, m is -4 and the value is 3 * 0.5 - 4 = -2.5, the same as (3 - 8) * 0.5.
        const __m512 m = withMinimum ? _mm512_set1_ps(half(b + 2)) : _mm512_mul_ps(d, _mm512_set1_ps(fiveBits ? -16.0f : -8.0f));
        const std::byte* header = b + (withMinimum ? 4 : 2);
        std::uint32_t qh = 0;
        if constexpr (fiveBits) std::memcpy(&qh, header, sizeof qh);
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(header + (fiveBits ? 4 : 0)));
        const __m128i mask = _mm_set1_epi8(0x0f);
        // The low nibbles of the 16 bytes are values 0 to 15 and the high nibbles are values 16 to
        // 31, so a byte holds two values 16 places apart.
        __m512i low = _mm512_cvtepu8_epi32(_mm_and_si128(packed, mask));
        // The shift works on 16-bit lanes and drags bits of the neighbouring byte along; the mask
        // removes them.
        __m512i high = _mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(packed, 4), mask));
        if constexpr (fiveBits) {
            const __m512i sixteen = _mm512_set1_epi32(16);
            // Bit i of qh is the fifth bit of value i, used directly as a lane mask: a nibble of 5
            // becomes 21 where its bit is set.
            low = _mm512_mask_add_epi32(low, __mmask16(qh & 0xffffu), low, sixteen);
            high = _mm512_mask_add_epi32(high, __mmask16(qh >> 16), high, sixteen);
        }
        return {_mm512_fmadd_ps(_mm512_cvtepi32_ps(low), d, m), _mm512_fmadd_ps(_mm512_cvtepi32_ps(high), d, m)};
    }
}

// Rows are packed from the start of out, so row `first` lands at out[0] and out needs (last -
// first) * cols floats. dotRowsOf differs: it indexes y by the absolute row number.
template <TensorType type>
void decodeRowsOf(const Matrix& w, int first, int last, float* out) {
    const int blocks = w.cols / block;
    for (int r = first; r < last; ++r) {
        const std::byte* row = w.row(r);
        for (int k = 0; k < blocks; ++k) {
            const Values v = decodeBlock<type>(row + k * bytesPerBlock<type>());
            _mm512_storeu_ps(out + k * block, v.low);
            _mm512_storeu_ps(out + k * block + 16, v.high);
        }
        // Only f16 rows can end in part of a block.
        for (int c = blocks * block; c < w.cols; ++c) out[c] = half(row + 2 * c);
        out += w.cols;
    }
}

template <TensorType type>
void dotRowsOf(const Matrix& w, int first, int last, const float* x, float* y, float beta) {
    const int blocks = w.cols / block;
    for (int r = first; r < last; ++r) {
        const std::byte* row = w.row(r);
        // Two blocks at a time into four sums, so that the additions do not wait on each other.
        __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
        int k = 0;
        for (; k + 2 <= blocks; k += 2) {
            const Values a = decodeBlock<type>(row + k * bytesPerBlock<type>());
            const Values b = decodeBlock<type>(row + (k + 1) * bytesPerBlock<type>());
            const float* xs = x + k * block;
            acc0 = _mm512_fmadd_ps(a.low, _mm512_loadu_ps(xs), acc0);
            acc1 = _mm512_fmadd_ps(a.high, _mm512_loadu_ps(xs + 16), acc1);
            acc2 = _mm512_fmadd_ps(b.low, _mm512_loadu_ps(xs + 32), acc2);
            acc3 = _mm512_fmadd_ps(b.high, _mm512_loadu_ps(xs + 48), acc3);
        }
        // An odd block count leaves one block: with five, the loop takes 0 to 3 and this takes
        // block 4.
        if (k < blocks) {
            const Values a = decodeBlock<type>(row + k * bytesPerBlock<type>());
            acc0 = _mm512_fmadd_ps(a.low, _mm512_loadu_ps(x + k * block), acc0);
            acc1 = _mm512_fmadd_ps(a.high, _mm512_loadu_ps(x + k * block + 16), acc1);
        }
        float total = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
        for (int c = blocks * block; c < w.cols; ++c) total += half(row + 2 * c) * x[c];
        // With beta zero the old y[r] is not read, so y may be uninitialised; multiplying instead
        // would let a NaN there survive.
        y[r] = beta == 0.0f ? total : total + beta * y[r];
    }
}

}  // namespace

// The type is resolved once per call, outside the row loops, and decodeBlock's branches are then
// settled at compile time.
void decodeRows(const Matrix& w, int first, int last, float* out) {
    withStoredType(w.type, [&]<TensorType type>() { decodeRowsOf<type>(w, first, last, out); });
}

void dotRows(const Matrix& w, int first, int last, const float* x, float* y, float beta) {
    withStoredType(w.type, [&]<TensorType type>() { dotRowsOf<type>(w, first, last, x, y, beta); });
}

// Adds up the rows, each scaled by its weight, going through the matrix in storage order. The
// elements are read as f16 without a look at w.type, so w must hold f16. With no rows, out is all
// zeros.
void weightedRowSum(const Matrix& w, const float* weights, float* out) {
    const int wide = w.cols / 16 * 16;
    std::fill(out, out + w.cols, 0.0f);
    for (int r = 0; r < w.rows; ++r) {
        const std::byte* row = w.row(r);
        const __m512 weight = _mm512_set1_ps(weights[r]);
        for (int c = 0; c < wide; c += 16) {
            _mm512_storeu_ps(out + c, _mm512_fmadd_ps(weight, halves(row + 2 * c), _mm512_loadu_ps(out + c)));
        }
        for (int c = wide; c < w.cols; ++c) out[c] += weights[r] * half(row + 2 * c);
    }
}

// The vector loop and the tail round alike, to nearest, so a result does not depend on an
// element's position. Magnitudes beyond the f16 range become infinity.
void toHalves(const float* values, std::size_t n, std::uint16_t* out) {
    const std::size_t wide = n / 16 * 16;
    for (std::size_t i = 0; i < wide; i += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtps_ph(_mm512_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (std::size_t i = wide; i < n; ++i) out[i] = _cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT);
}

}  // namespace quorvel::engine::kernels::avx512
