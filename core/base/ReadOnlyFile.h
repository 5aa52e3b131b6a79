#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel {

// A file from outside opened for reading, kept only when it is a regular file: a named pipe, a
// device or a folder in its place is refused at once instead of blocking the reader forever.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // The errno of a failed open; EINVAL when the path is not a regular file.
    int error() const { return error_; }
    // Why it could not be opened, for messages: the system's text or "not a regular file".
    std::string failure() const;

    // Reads up to `count` bytes at the current position, retrying interrupted reads; false on error
    // (error() tells which).
    bool read(void* into, std::size_t count, std::size_t& got);

private:
    int fd_ = -1;
    int error_ = 0;
    bool notRegular_ = false;
    std::uint64_t size_ = 0;
};

}  // namespace quorvel
