#pragma once

#include "engine/Matrix.h"

#include <cstddef>
#include <cstdint>

// The products and element-wise parts of the transformer.
namespace quorvel::engine::kernels {

// y = x · Wᵀ + bias (+ beta · y): x is rows × w.cols, y rows × w.rows, both row-major. `bias` may
// be null.
void linear(const float* x, int rows, const Matrix& w, const float* bias, float* y, float beta = 0.0f);

// C = A · B + beta · C with B transposed or not, all row-major: A is m × k, C is m × n. The parts
// run on the worker pool, each through single-threaded BLAS.
void gemm(bool transposeB, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta, float* c,
          int ldc);

// y = A · x, or Aᵀ · x when transposed: A is m × n, row-major.
void gemv(bool transpose, int m, int n, const float* a, int lda, const float* x, float* y);

// Multiply-adds below which a second thread costs more than it saves.
inline constexpr std::size_t productGrainValues = 1 << 18;

// On this thread alone, any element type: y[r] = w[r] · x + beta · y[r] for r in [first, last).
void dotRows(const Matrix& w, int first, int last, const float* x, float* y, float beta = 0.0f);
// On this thread alone, for a matrix that is not f32: y = w · x, and out = Σ weights[r] · w[r]
// (f16 only).
void dotRows(const Matrix& w, const float* x, float* y);
void weightedRowSum(const Matrix& w, const float* weights, float* out);
// The values rounded to f16.
void toHalves(const float* values, std::size_t n, std::uint16_t* out);

// One row of `w` as f32 values.
void decodeRow(const Matrix& w, int row, float* out);

// Normalises each row of width values to zero mean and unit variance, then scales and shifts.
void layerNorm(const float* x, float* y, int rows, int width, const float* gamma, const float* beta);

// GELU with the exact error function, as Whisper defines it.
void gelu(float* x, std::size_t n);

// Softmax of each row over its first `valid[row]` entries (all `cols` when valid is null); the
// rest of the row becomes zero. Rows are `stride` apart. With `inverseSums` the rows are left
// unnormalised and each row's normaliser is stored there instead, for the caller to apply to the
// (narrower) product of the row.
void softmaxRows(float* x, int rows, int cols, int stride, const int* valid = nullptr, float* inverseSums = nullptr);

// Multiplies each row's first `cols` values by its factor.
void scaleRows(float* x, int rows, int cols, int stride, const float* factors);
// Multiplies each row's first `cols` values by `factor`.
void scaleRows(float* x, int rows, int cols, int stride, float factor);

// e^x for each value, accurate to a few units in the last place.
void exp(const float* x, float* y, std::size_t n);

}  // namespace quorvel::engine::kernels
