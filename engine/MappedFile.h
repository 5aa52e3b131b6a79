#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace quorvel::engine {

// A whole file mapped read-only into memory; the pages are read on first touch.
class MappedFile {
public:
    // Throws std::system_error with the path in its message when the file cannot be opened or mapped.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorvel::engine
