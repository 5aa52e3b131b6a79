/*
 * Computes the transformer's matrix products and element-wise loops, with the route chosen by
 * element type, number of vectors and processor. Products of f32 matrices go to BLAS, held to one
 * thread per call while the worker pool splits the rows or columns. Other element types go through
 * row functions picked once per process, or, for many vectors at once, are decoded to f32 in parts
 * that gemm then multiplies. Parts of a split write separate stretches of the output, so the
 * threads need no locking.
 */
#include "engine/Kernels.h"

#include "core/base/Precondition.h"

#include "engine/MatrixRows.h"
#include "engine/VectorMath.h"
#include "engine/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cblas.h>

// The 16-byte version is built here, and vectorMath() falls back to it on a processor without AVX2
// or FMA.
#define QUORVEL_VECTOR_ISA sse
#define QUORVEL_VECTOR_BYTES 16
#include "engine/VectorMath.inc"

namespace quorvel::engine::kernels {

// Both are tested because the avx2 loops use FMA too, and running them without it would stop the
// program on an illegal instruction.
bool hasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

namespace {

// Below this many values a second thread costs more than it saves.
constexpr std::size_t parallelGrain = 32768;

// The widest instruction set this processor has, chosen once.
struct VectorMath {
    void (*gelu)(float*, std::size_t);
    void (*exp)(const float*, float*, std::size_t);
    float (*expAndSum)(float*, std::size_t, float);
    float (*maximum)(const float*, std::size_t);
};

const VectorMath& vectorMath() {
    static const VectorMath math = hasAvx2() ? VectorMath{avx2::gelu, avx2::exp, avx2::expAndSum, avx2::maximum}
                                       : VectorMath{sse::gelu, sse::exp, sse::expAndSum, sse::maximum};
    return math;
}

// Below this many weight bytes per part, a second thread costs more than it saves.
constexpr std::size_t productGrainBytes = 64 * 1024;
// The f32 rows decoded at a time for a product of many vectors: large enough that the matrix
// products stay efficient, small enough to stay in the last-level cache.
constexpr std::size_t decodedValues = 1 << 20;

// BLAS's own threads would spin between its calls and take the cores from the worker pool.
void singleThreadedBlas() {
    // The thread count belongs to the whole process, so it is checked before each product and
    // written only when it differs.
    if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
}

struct MatrixRows {
    void (*decodeRows)(const Matrix&, int, int, float*);
    void (*dotRows)(const Matrix&, int, int, const float*, float*, float);
    void (*weightedRowSum)(const Matrix&, const float*, float*);
    void (*toHalves)(const float*, std::size_t, std::uint16_t*);
};

const MatrixRows& matrixRows() {
    // The widest set is tested first: a processor with AVX-512 also passes the AVX2 test and would
    // otherwise get the narrower functions.
    static const MatrixRows rows =
        hasAvx512()     ? MatrixRows{avx512::decodeRows, avx512::dotRows, avx512::weightedRowSum, avx512::toHalves}
        : hasAvx2F16c() ? MatrixRows{avx2::decodeRows, avx2::dotRows, avx2::weightedRowSum, avx2::toHalves}
                        : MatrixRows{portable::decodeRows, portable::dotRows, portable::weightedRowSum, portable::toHalves};
    return rows;
}

// Rows per part, at least one. An f32 row of 1280 values is 5120 bytes, so 65536 / 5120 gives 12
// rows. The row must not be empty, or this divides by zero; linear checks that first.
std::size_t productGrain(const Matrix& w) { return std::max<std::size_t>(1, productGrainBytes / w.rowBytes()); }

// Many vectors at once: the rows decoded to f32 part by part, each part one sgemm.
void productThroughF32(const float* x, int rows, const Matrix& w, float* y, float beta) {
    const int in = w.cols, out = w.rows;
    // With 1280 columns a part is 1048576 / 1280 = 819 rows. The clamp still decodes one row when
    // a row is wider than the budget, and no more rows than the matrix has.
    const int part = std::clamp(int(decodedValues / std::size_t(in)), 1, out);
    // Kept per thread, so later calls reuse the allocation instead of making a new one for each
    // product.
    thread_local std::vector<float> decoded;
    decoded.resize(std::size_t(part) * std::size_t(in));
    // The workers have buffers of their own under the same name: they get this thread's.
    float* const target = decoded.data();
    for (int first = 0; first < out; first += part) {
        const int count = std::min(part, out - first);
        // The range is relative to this part: `first` is added to find the rows in the matrix but
        // not in the buffer, which each part fills from its start. The decoding must be complete
        // before gemm reads the buffer.
        WorkerPool::shared().parallelFor(std::size_t(count), productGrain(w), [&](std::size_t begin, std::size_t end) {
            matrixRows().decodeRows(w, first + int(begin), first + int(end), target + begin * std::size_t(in));
        });
        // Each part yields columns first to first + count of every row of y, hence the offset with
        // the full `out` as the row distance. No column is visited twice, so beta is applied once.
        gemm(true, rows, count, in, x, in, target, in, beta, y + first, out);
    }
}

}  // namespace

namespace portable {

void decodeRows(const Matrix& w, int first, int last, float* out) {
    const std::size_t count = std::size_t(last - first) * std::size_t(w.cols);
    // One span covers all the rows because they lie in the data without gaps.
    dequantise(w.type, std::span(w.row(first), std::size_t(last - first) * w.rowBytes()), std::span(out, count));
}

void dotRows(const Matrix& w, int first, int last, const float* x, float* y, float beta) {
    std::vector<float> row(std::size_t(w.cols));
    for (int r = first; r < last; ++r) {
        decodeRows(w, r, r + 1, row.data());
        // The reduction lets the compiler add in several lanes, so the last bits can differ from a
        // strict left-to-right sum.
        float total = 0;
#pragma omp simd reduction(+ : total)
        for (int c = 0; c < w.cols; ++c) total += row[std::size_t(c)] * x[c];
        // With beta zero the old y is not read, so it may be uninitialised; multiplying a stray
        // NaN by zero would still give NaN.
        y[r] = beta == 0.0f ? total : total + beta * y[r];
    }
}

void weightedRowSum(const Matrix& w, const float* weights, float* out) {
    std::vector<float> row(std::size_t(w.cols));
    std::fill(out, out + w.cols, 0.0f);
    for (int r = 0; r < w.rows; ++r) {
        decodeRows(w, r, r + 1, row.data());
        for (int c = 0; c < w.cols; ++c) out[c] += weights[r] * row[std::size_t(c)];
    }
}

void toHalves(const float* values, std::size_t n, std::uint16_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = floatToHalf(values[i]);
}

}  // namespace portable

bool hasAvx2F16c() { return hasAvx2() && __builtin_cpu_supports("f16c"); }

bool hasAvx512() { return hasAvx2F16c() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

void gemm(bool transposeB, int m, int n, int k, const float* a, int lda, const float* b, int ldb, float beta, float* c,
          int ldc) {
    QUORVEL_EXPECTS(m >= 0 && n >= 0 && k >= 0);
    // Each leading dimension is the distance between row starts, so it must cover a full row: k
    // values for A, n for C, and for B k or n depending on whether it is transposed.
    QUORVEL_EXPECTS(lda >= k && ldb >= (transposeB ? k : n) && ldc >= n);
    singleThreadedBlas();
    const auto product = [=](int rows, int columns, const float* aPart, const float* bPart, float* cPart) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, rows, columns, k, 1.0f, aPart, lda, bPart,
                    ldb, beta, cPart, ldc);
    };
    // Each row of A costs k · n multiply-adds. With k = 384 and n = 100 that is 38400, so a part
    // has at least 262144 / 38400 = 6 rows. The inner maximum avoids dividing by zero for an empty
    // product.
    const std::size_t grain = std::max<std::size_t>(1, productGrainValues / std::max<std::size_t>(1, std::size_t(k) * std::size_t(n)));
    // Split the longer side: rows of A (each part reads all of B), or columns of B.
    if (m >= n) {
        WorkerPool::shared().parallelFor(std::size_t(m), grain, [&](std::size_t first, std::size_t last) {
            product(int(last - first), n, a + first * std::size_t(lda), b, c + first * std::size_t(ldc));
        });
        return;
    }
    const std::size_t columnGrain = std::max<std::size_t>(1, productGrainValues / std::max<std::size_t>(1, std::size_t(k) * std::size_t(m)));
    WorkerPool::shared().parallelFor(std::size_t(n), columnGrain, [&](std::size_t first, std::size_t last) {
        // A column of the product needs one row of the stored B when B is transposed, so the
        // offset steps by ldb; otherwise it steps by single values.
        product(m, int(last - first), a, transposeB ? b + first * std::size_t(ldb) : b + first, c + first);
    });
}

void gemv(bool transpose, int m, int n, const float* a, int lda, const float* x, float* y) {
    QUORVEL_EXPECTS(m >= 0 && n >= 0 && lda >= n);
    singleThreadedBlas();
    const std::size_t grain = std::max<std::size_t>(1, productGrainValues / std::size_t(transpose ? m : n));
    if (!transpose) {
        WorkerPool::shared().parallelFor(std::size_t(m), grain, [&](std::size_t first, std::size_t last) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(last - first), n, 1.0f, a + first * std::size_t(lda), lda, x, 1, 0.0f, y + first,
                        1);
        });
        return;
    }
    // Transposed, the split is over columns of A, so each part computes its own values of y in
    // full and no partial sums have to be merged.
    WorkerPool::shared().parallelFor(std::size_t(n), grain, [&](std::size_t first, std::size_t last) {
        cblas_sgemv(CblasRowMajor, CblasTrans, m, int(last - first), 1.0f, a + first, lda, x, 1, 0.0f, y + first, 1);
    });
}

void linear(const float* x, int rows, const Matrix& w, const float* bias, float* y, float beta) {
    // Columns must fill whole blocks, since rowBytes divides by the block size and a remainder
    // would put every later row at the wrong address.
    QUORVEL_EXPECTS(rows >= 0 && w.rows > 0 && w.cols > 0 && std::size_t(w.cols) % blockElements(w.type) == 0);
    const int in = w.cols, out = w.rows;
    if (w.type == TensorType::f32 && rows == 1) {
        singleThreadedBlas();
        WorkerPool::shared().parallelFor(std::size_t(out), productGrain(w), [&](std::size_t first, std::size_t last) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(last - first), in, 1.0f, w.floats() + first * std::size_t(in), in, x, 1, beta,
                        y + first, 1);
        });
    } else if (w.type == TensorType::f32) {
        gemm(true, rows, out, in, x, in, w.floats(), in, beta, y, out);
    } else if (rows == 1) {
        WorkerPool::shared().parallelFor(std::size_t(out), productGrain(w), [&](std::size_t first, std::size_t last) {
            // The whole y is passed because dotRows indexes it by absolute row, unlike the BLAS
            // call above, which needs y + first.
            matrixRows().dotRows(w, int(first), int(last), x, y, beta);
        });
    } else {
        productThroughF32(x, rows, w, y, beta);
    }
    // The bias is added after the product, so beta scales only the old contents of y.
    if (bias == nullptr) return;
    for (int r = 0; r < rows; ++r) {
        float* row = y + std::size_t(r) * std::size_t(out);
        for (int i = 0; i < out; ++i) row[i] += bias[i];
    }
}

void dotRows(const Matrix& w, const float* x, float* y) {
    QUORVEL_EXPECTS(w.type != TensorType::f32);
    matrixRows().dotRows(w, 0, w.rows, x, y, 0.0f);
}

// Takes f32 as well, through BLAS, and never enters the worker pool, so a caller that already
// splits its rows among threads can use it for its share.
void dotRows(const Matrix& w, int first, int last, const float* x, float* y, float beta) {
    QUORVEL_EXPECTS(0 <= first && first <= last && last <= w.rows);
    if (w.type != TensorType::f32) {
        matrixRows().dotRows(w, first, last, x, y, beta);
        return;
    }
    singleThreadedBlas();
    cblas_sgemv(CblasRowMajor, CblasNoTrans, last - first, w.cols, 1.0f, w.floats() + std::size_t(first) * std::size_t(w.cols), w.cols, x, 1,
                beta, y + first, 1);
}

void weightedRowSum(const Matrix& w, const float* weights, float* out) {
    QUORVEL_EXPECTS(w.type == TensorType::f16);
    matrixRows().weightedRowSum(w, weights, out);
}

void toHalves(const float* values, std::size_t n, std::uint16_t* out) { matrixRows().toHalves(values, n, out); }

void decodeRow(const Matrix& w, int row, float* out) {
    QUORVEL_EXPECTS(row >= 0 && row < w.rows);
    if (w.type == TensorType::f32) {
        std::copy_n(w.floats() + std::size_t(row) * std::size_t(w.cols), w.cols, out);
        return;
    }
    matrixRows().decodeRows(w, row, row + 1, out);
}

// Each row's mean and variance are finished before its first output is written, so y may be x
// itself. The row {1, 3} has mean 2 and variance 1, and becomes about {-1, 1} before gamma and
// beta.
void layerNorm(const float* x, float* y, int rows, int width, const float* gamma, const float* beta) {
    QUORVEL_EXPECTS(rows >= 0 && width > 0);
    for (int r = 0; r < rows; ++r) {
        const float* in = x + std::size_t(r) * std::size_t(width);
        float* out = y + std::size_t(r) * std::size_t(width);
        float sum = 0;
#pragma omp simd reduction(+ : sum)
        for (int i = 0; i < width; ++i) sum += in[i];
        const float mean = sum / float(width);
        float squares = 0;
#pragma omp simd reduction(+ : squares)
        for (int i = 0; i < width; ++i) squares += (in[i] - mean) * (in[i] - mean);
        // The small term keeps the root above zero: a row of equal values comes out as beta rather
        // than NaN.
        const float inverse = 1.0f / std::sqrt(squares / float(width) + 1e-5f);
        for (int i = 0; i < width; ++i) out[i] = (in[i] - mean) * inverse * gamma[i] + beta[i];
    }
}

void gelu(float* x, std::size_t n) {
    WorkerPool::shared().parallelFor(n, parallelGrain, [x](std::size_t begin, std::size_t end) {
        vectorMath().gelu(x + begin, end - begin);
    });
}

void exp(const float* x, float* y, std::size_t n) {
    vectorMath().exp(x, y, n);
}

void softmaxRows(float* x, int rows, int cols, int stride, const int* valid, float* inverseSums) {
    QUORVEL_EXPECTS(rows >= 0 && cols > 0 && stride >= cols);
    const auto part = [=](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            float* row = x + r * std::size_t(stride);
            const int n = valid ? valid[r] : cols;
            // At least one valid entry is needed, as an empty row has neither a maximum nor a sum
            // to divide by.
            QUORVEL_EXPECTS(n >= 1 && n <= cols);
            const float maximum = vectorMath().maximum(row, std::size_t(n));
            const float inverse = 1.0f / vectorMath().expAndSum(row, std::size_t(n), maximum);
            // With 3 valid entries of 5, the last two become zero and add nothing to a later
            // product over all columns. Values between cols and stride are left alone.
            std::fill(row + n, row + cols, 0.0f);
            if (inverseSums) {
                // These can go straight to scaleRows as its per-row factors once the caller has
                // its product.
                inverseSums[r] = inverse;
                continue;
            }
#pragma omp simd
            for (int i = 0; i < n; ++i) row[i] *= inverse;
        }
    };
    // The grain is counted in rows: 32768 / 1500 columns gives 21, and wider rows than the grain
    // still go one at a time.
    WorkerPool::shared().parallelFor(std::size_t(rows), std::max<std::size_t>(1, parallelGrain / std::size_t(cols)), part);
}

void scaleRows(float* x, int rows, int cols, int stride, const float* factors) {
    QUORVEL_EXPECTS(rows >= 0 && cols >= 0 && stride >= cols);
    for (int r = 0; r < rows; ++r) {
        float* row = x + std::size_t(r) * std::size_t(stride);
        const float factor = factors[r];
#pragma omp simd
        for (int i = 0; i < cols; ++i) row[i] *= factor;
    }
}

void scaleRows(float* x, int rows, int cols, int stride, float factor) {
    QUORVEL_EXPECTS(rows >= 0 && cols >= 0 && stride >= cols);
    for (int r = 0; r < rows; ++r) {
        float* row = x + std::size_t(r) * std::size_t(stride);
#pragma omp simd
        for (int i = 0; i < cols; ++i) row[i] *= factor;
    }
}

}  // namespace quorvel::engine::kernels
