/*
 * Keeps a map from names to typed byte ranges, apart from the list of owners that keep those bytes
 * alive. Both add overloads put their data behind a shared pointer and go through addView, and
 * both typed lookups go through find, which checks the element count.
 */
#include "engine/WeightStore.h"

#include "engine/ModelFile.h"

namespace quorvel::engine {

std::size_t storageBytes(TensorType type, std::size_t elements) {
    const std::size_t block = blockElements(type);
    // A partial block cannot be stored: with blocks of 32, 100 elements give 0.
    if (elements % block != 0) return 0;
    return elements / block * blockBytes(type);
}

void WeightStore::add(std::string name, std::vector<float> values) {
    auto owned = std::make_shared<const std::vector<float>>(std::move(values));
    // The span is taken after the move into the shared vector, whose elements stay in place from
    // then on.
    const std::span<const float> floats(*owned);
    addView(std::move(name), {TensorType::f32, std::as_bytes(floats), floats.size()}, owned);
}

void WeightStore::add(std::string name, TensorType type, std::vector<std::byte> bytes, std::size_t elements) {
    auto owned = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    addView(std::move(name), {type, std::span<const std::byte>(*owned), elements}, owned);
}

void WeightStore::addView(std::string name, WeightArray array, std::shared_ptr<const void> owner) {
    // Adding a name again replaces its entry, but the old owner stays in the list, so pointers
    // handed out earlier remain valid.
    entries_.insert_or_assign(std::move(name), array);
    // Comparing with the last owner is enough to store a single reference for a run of views into
    // one mapped file.
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
}

const WeightArray& WeightStore::find(std::string_view name, std::size_t count) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw ModelFormatError("The prepared model lacks " + std::string(name) + ".");
    if (found->second.elements != count) {
        throw ModelFormatError("The prepared model's " + std::string(name) + " holds " +
                               std::to_string(found->second.elements) + " values instead of " + std::to_string(count) + ".");
    }
    return found->second;
}

std::span<const float> WeightStore::get(std::string_view name, std::size_t count) const {
    const auto& array = find(name, count);
    if (array.type != TensorType::f32) {
        throw ModelFormatError("The prepared model's " + std::string(name) + " is " + std::string(tensorTypeName(array.type)) +
                               " instead of f32.");
    }
    return {reinterpret_cast<const float*>(array.bytes.data()), count};
}

Matrix WeightStore::matrix(std::string_view name, int rows, int cols) const {
    const auto& array = find(name, std::size_t(rows) * std::size_t(cols));
    // A matching total is not enough: 2 rows of 48 fill three blocks of 32, yet the second row
    // would start inside a block.
    if (std::size_t(cols) % blockElements(array.type) != 0) {
        throw ModelFormatError("The prepared model's " + std::string(name) + " has rows that are not whole blocks.");
    }
    return {array.type, array.bytes.data(), rows, cols};
}

std::size_t WeightStore::totalBytes() const {
    std::size_t total = 0;
    for (const auto& [name, array] : entries_) total += array.bytes.size();
    return total;
}

}  // namespace quorvel::engine
