#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace quorvel::engine {

// A whole file read into private memory, 64-byte aligned. Unlike a mapping, what it holds cannot
// change or vanish when the file is rewritten or truncated by someone else.
class FileBuffer {
public:
    // Throws std::system_error with the path in its message when the file cannot be read whole.
    explicit FileBuffer(const std::filesystem::path& path);
    ~FileBuffer();
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorvel::engine
