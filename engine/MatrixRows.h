#pragma once

#include "engine/Matrix.h"

#include <cstddef>
#include <cstdint>

// Products and decoding of the rows of a matrix that is not f32, in one version per instruction
// set; the kernels pick the widest one the processor has.
namespace quorvel::engine::kernels {

#define QUORVEL_MATRIX_ROWS_DECLARATIONS                                                      \
    /* Rows [first, last) of `w` as f32, one after another in `out`. */                       \
    void decodeRows(const Matrix& w, int first, int last, float* out);                       \
    /* y[r] = w[r] · x + beta · y[r] for the rows r in [first, last). */                      \
    void dotRows(const Matrix& w, int first, int last, const float* x, float* y, float beta); \
    /* out = Σ weights[r] · w[r] over the rows of an f16 matrix. */                            \
    void weightedRowSum(const Matrix& w, const float* weights, float* out);                  \
    /* The values rounded to f16. */                                                          \
    void toHalves(const float* values, std::size_t n, std::uint16_t* out);

namespace portable {
QUORVEL_MATRIX_ROWS_DECLARATIONS
}
namespace avx2 {
QUORVEL_MATRIX_ROWS_DECLARATIONS
}
namespace avx512 {
QUORVEL_MATRIX_ROWS_DECLARATIONS
}

#undef QUORVEL_MATRIX_ROWS_DECLARATIONS

// AVX2 with FMA and the half-precision conversions (F16C).
bool hasAvx2F16c();
// AVX-512 F and BW besides.
bool hasAvx512();

}  // namespace quorvel::engine::kernels
