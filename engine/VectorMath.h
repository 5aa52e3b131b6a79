#pragma once

#include <cstddef>

// The transcendental element-wise loops in one version per instruction set (VectorMath.inc); the
// kernels pick the widest one the processor has.
namespace quorvel::engine::kernels {

#define QUORVEL_VECTOR_MATH_DECLARATIONS                               \
    void gelu(float* x, std::size_t n);                                \
    void exp(const float* x, float* y, std::size_t n);                 \
    float expAndSum(float* x, std::size_t n, float shift);             \
    float maximum(const float* x, std::size_t n);

namespace sse {
QUORVEL_VECTOR_MATH_DECLARATIONS
}
namespace avx2 {
QUORVEL_VECTOR_MATH_DECLARATIONS
}

#undef QUORVEL_VECTOR_MATH_DECLARATIONS

bool hasAvx2();

}  // namespace quorvel::engine::kernels
