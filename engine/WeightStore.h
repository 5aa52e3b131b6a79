#pragma once

#include "engine/GgmlFormat.h"
#include "engine/Matrix.h"

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// One named array: `elements` values stored as `type` in `bytes`.
struct WeightArray {
    TensorType type = TensorType::f32;
    std::span<const std::byte> bytes;
    std::size_t elements = 0;
};

// Bytes that hold `elements` values of `type`; 0 when the count is not a whole number of blocks.
std::size_t storageBytes(TensorType type, std::size_t elements);

// Named arrays that share one owner: arrays built in memory, views into a mapped model file, or a
// mapped prepared bundle.
class WeightStore {
public:
    // Takes the values into the store's own memory.
    void add(std::string name, std::vector<float> values);
    void add(std::string name, TensorType type, std::vector<std::byte> bytes, std::size_t elements);
    // Refers to memory that `owner` keeps alive.
    void addView(std::string name, WeightArray array, std::shared_ptr<const void> owner);

    // Throw ModelFormatError when the entry is missing, holds another number of values, or (for
    // `get`) is not stored as f32.
    std::span<const float> get(std::string_view name, std::size_t count) const;
    Matrix matrix(std::string_view name, int rows, int cols) const;

    const std::map<std::string, WeightArray, std::less<>>& entries() const { return entries_; }
    std::size_t totalBytes() const;

private:
    const WeightArray& find(std::string_view name, std::size_t count) const;

    std::map<std::string, WeightArray, std::less<>> entries_;
    std::vector<std::shared_ptr<const void>> owners_;
};

}  // namespace quorvel::engine
