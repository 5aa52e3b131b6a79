#pragma once

#include "engine/MappedFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorvel::engine {

// The element types a Whisper checkpoint stores; any other is named but not read.
enum class SafetensorsType { f32, f16, bf16, other };

struct SafetensorsTensor {
    std::string name;
    SafetensorsType type = SafetensorsType::other;
    std::string typeName;  // as the header spells it: "F32", "BF16", ...
    std::vector<std::int64_t> shape;
    std::size_t elements = 0;
    std::size_t offset = 0;  // of the data in the file
    std::span<const std::byte> data;
};

// One file in the safetensors format (an 8-byte little-endian header length, a JSON header naming
// each tensor's type, shape and byte range, then the data), mapped and checked whole on opening:
// every range lies inside the data and holds exactly its tensor.
class SafetensorsFile {
public:
    // Throws ModelFormatError for a file that is not a complete safetensors file, std::system_error
    // when it cannot be read.
    static SafetensorsFile open(const std::filesystem::path& path);

    const std::vector<SafetensorsTensor>& tensors() const { return tensors_; }
    std::shared_ptr<const MappedFile> storage() const { return file_; }

private:
    std::shared_ptr<const MappedFile> file_;
    std::vector<SafetensorsTensor> tensors_;
};

}  // namespace quorvel::engine
