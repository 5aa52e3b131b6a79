#pragma once

#include "engine/GgmlFormat.h"

// The block layout of the stored types, for the row kernels of each instruction set. Everything
// here has internal linkage: the kernels' files are compiled for different processors, and a
// shared out-of-line copy could run on one that lacks the instructions.
namespace quorvel::engine::kernels {
namespace {

// Values per block; f16 rows are taken in blocks of as many.
constexpr int block = 32;

// Bytes per block, known at compile time (blockBytes is not).
template <TensorType type>
constexpr int bytesPerBlock() {
    switch (type) {
    case TensorType::f16: return 2 * block;
    case TensorType::q8_0: return 2 + 32;
    case TensorType::q4_0: return 2 + 16;
    case TensorType::q4_1: return 4 + 16;
    case TensorType::q5_0: return 2 + 4 + 16;
    case TensorType::q5_1: return 4 + 4 + 16;
    case TensorType::f32: return 4 * block;
    }
    return 0;
}

// Calls f.operator()<type>() for a stored type other than f32, which the kernels never see.
template <class F>
void withStoredType(TensorType type, const F& f) {
    switch (type) {
    case TensorType::f16: f.template operator()<TensorType::f16>(); break;
    case TensorType::q8_0: f.template operator()<TensorType::q8_0>(); break;
    case TensorType::q4_0: f.template operator()<TensorType::q4_0>(); break;
    case TensorType::q4_1: f.template operator()<TensorType::q4_1>(); break;
    case TensorType::q5_0: f.template operator()<TensorType::q5_0>(); break;
    case TensorType::q5_1: f.template operator()<TensorType::q5_1>(); break;
    case TensorType::f32: break;
    }
}

}  // namespace
}  // namespace quorvel::engine::kernels
