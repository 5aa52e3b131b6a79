#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// Named f32 arrays that share one owner: vectors built in memory, or a mapped prepared bundle.
class WeightStore {
public:
    // Takes the values into the store's own memory.
    void add(std::string name, std::vector<float> values);
    // Refers to memory that `owner` keeps alive.
    void addView(std::string name, std::span<const float> values, std::shared_ptr<const void> owner);

    // Throws ModelFormatError when the entry is missing or holds another number of values.
    std::span<const float> get(std::string_view name, std::size_t count) const;
    const std::map<std::string, std::span<const float>, std::less<>>& entries() const { return entries_; }
    std::size_t totalValues() const;

private:
    std::map<std::string, std::span<const float>, std::less<>> entries_;
    std::vector<std::shared_ptr<const void>> owners_;
};

}  // namespace quorvel::engine
