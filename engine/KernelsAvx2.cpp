// The element-wise loops for processors with AVX2 and FMA; Kernels.cpp picks them at run time.
#include "engine/VectorMath.h"

#define QUORVEL_VECTOR_ISA avx2
#define QUORVEL_VECTOR_BYTES 32
#include "engine/VectorMath.inc"
