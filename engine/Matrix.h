#pragma once

#include "core/base/Precondition.h"
#include "engine/GgmlFormat.h"

#include <cstddef>
#include <span>

namespace quorvel::engine {

// A row-major weight matrix kept in its model file's element type: f32, f16 or quantised blocks
// along each row. Products read it as it is, so a token streams the file's bytes, not f32's.
struct Matrix {
    TensorType type = TensorType::f32;
    const std::byte* data = nullptr;
    int rows = 0;
    int cols = 0;

    std::size_t rowBytes() const { return std::size_t(cols) / blockElements(type) * blockBytes(type); }
    std::size_t bytes() const { return std::size_t(rows) * rowBytes(); }
    const std::byte* row(int r) const { return data + std::size_t(r) * rowBytes(); }
    const float* floats() const {
        QUORVEL_EXPECTS(type == TensorType::f32);
        return reinterpret_cast<const float*>(data);
    }
};

}  // namespace quorvel::engine
