#include "engine/Kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <cblas.h>

namespace quorvel::engine::kernels {
namespace {

// Cephes' single-precision exponential with the rounding done by adding 1.5 · 2^23, so the loop
// vectorises; error below 2 ulp over the clamped range.
inline float expApprox(float x) {
    constexpr float roundingMagic = 12582912.0f;
    x = std::clamp(x, -87.3f, 88.7f);
    const float n = (x * 1.44269504088896341f + roundingMagic) - roundingMagic;
    const float r = x - n * 0.693359375f - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const float scale = std::bit_cast<float>(std::uint32_t(std::int32_t(n) + 127) << 23);
    return y * scale;
}

// erfc(|z|) by the Chebyshev fit of Numerical Recipes (fractional error below 1.2e-7).
inline float erfcAbs(float z) {
    const float a = std::fabs(z);
    const float t = 1.0f / (1.0f + 0.5f * a);
    const float poly =
        -1.26551223f +
        t * (1.00002368f +
             t * (0.37409196f +
                  t * (0.09678418f +
                       t * (-0.18628806f +
                            t * (0.27886807f + t * (-1.13520398f + t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f))))))));
    return t * expApprox(-a * a + poly);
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
        for (int i = 0; i < width; ++i) sum += in[i];
        const float mean = sum / float(width);
        float squares = 0;
        for (int i = 0; i < width; ++i) squares += (in[i] - mean) * (in[i] - mean);
        const float inverse = 1.0f / std::sqrt(squares / float(width) + 1e-5f);
        for (int i = 0; i < width; ++i) out[i] = (in[i] - mean) * inverse * gamma[i] + beta[i];
    }
}

void gelu(float* x, std::size_t n) {
    constexpr float inverseSqrt2 = 0.70710678118654752f;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        const float e = erfcAbs(v * inverseSqrt2);
        x[i] = 0.5f * v * (v >= 0.0f ? 2.0f - e : e);
    }
}

void exp(const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = expApprox(x[i]);
}

void softmaxRows(float* x, int rows, int cols, int stride, const int* valid) {
    for (int r = 0; r < rows; ++r) {
        float* row = x + std::size_t(r) * std::size_t(stride);
        const int n = valid ? valid[r] : cols;
        float maximum = row[0];
        for (int i = 1; i < n; ++i) maximum = std::max(maximum, row[i]);
        float sum = 0;
        for (int i = 0; i < n; ++i) {
            row[i] = expApprox(row[i] - maximum);
            sum += row[i];
        }
        const float inverse = 1.0f / sum;
        for (int i = 0; i < n; ++i) row[i] *= inverse;
        std::fill(row + n, row + cols, 0.0f);
    }
}

}  // namespace quorvel::engine::kernels
