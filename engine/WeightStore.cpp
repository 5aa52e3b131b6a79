#include "engine/WeightStore.h"

#include "engine/ModelFile.h"

namespace quorvel::engine {

void WeightStore::add(std::string name, std::vector<float> values) {
    auto owned = std::make_shared<const std::vector<float>>(std::move(values));
    addView(std::move(name), std::span<const float>(*owned), owned);
}

void WeightStore::addView(std::string name, std::span<const float> values, std::shared_ptr<const void> owner) {
    entries_.insert_or_assign(std::move(name), values);
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
}

std::span<const float> WeightStore::get(std::string_view name, std::size_t count) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw ModelFormatError("The prepared model lacks " + std::string(name) + ".");
    if (found->second.size() != count) {
        throw ModelFormatError("The prepared model's " + std::string(name) + " holds " +
                               std::to_string(found->second.size()) + " values instead of " + std::to_string(count) + ".");
    }
    return found->second;
}

std::size_t WeightStore::totalValues() const {
    std::size_t total = 0;
    for (const auto& [name, values] : entries_) total += values.size();
    return total;
}

}  // namespace quorvel::engine
