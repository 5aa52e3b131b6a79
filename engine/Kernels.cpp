#include "engine/Kernels.h"

#include "engine/VectorMath.h"
#include "engine/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <cblas.h>

#define QUORVEL_VECTOR_ISA sse
#define QUORVEL_VECTOR_BYTES 16
#include "engine/VectorMath.inc"

namespace quorvel::engine::kernels {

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

}  // namespace

void linear(const float* x, int rows, int in, const float* weight, const float* bias, int out, float* y, float beta) {
    if (rows == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, weight, in, x, 1, beta, y, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, x, in, weight, in, beta, y, out);
    }
    if (bias == nullptr) return;
    for (int r = 0; r < rows; ++r) {
        float* row = y + std::size_t(r) * std::size_t(out);
        for (int i = 0; i < out; ++i) row[i] += bias[i];
    }
}

void layerNorm(const float* x, float* y, int rows, int width, const float* gamma, const float* beta) {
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
    const auto part = [=](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            float* row = x + r * std::size_t(stride);
            const int n = valid ? valid[r] : cols;
            const float maximum = vectorMath().maximum(row, std::size_t(n));
            const float inverse = 1.0f / vectorMath().expAndSum(row, std::size_t(n), maximum);
            std::fill(row + n, row + cols, 0.0f);
            if (inverseSums) {
                inverseSums[r] = inverse;
                continue;
            }
#pragma omp simd
            for (int i = 0; i < n; ++i) row[i] *= inverse;
        }
    };
    WorkerPool::shared().parallelFor(std::size_t(rows), std::max<std::size_t>(1, parallelGrain / std::size_t(cols)), part);
}

void scaleRows(float* x, int rows, int cols, int stride, const float* factors) {
    for (int r = 0; r < rows; ++r) {
        float* row = x + std::size_t(r) * std::size_t(stride);
        const float factor = factors[r];
#pragma omp simd
        for (int i = 0; i < cols; ++i) row[i] *= factor;
    }
}

}  // namespace quorvel::engine::kernels
