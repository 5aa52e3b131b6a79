/*
 * Reads a whole file into one aligned heap block that the object owns; failing to open, allocate
 * or read throws.
 */
#include "engine/FileBuffer.h"

#include "core/base/ReadOnlyFile.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace quorvel::engine {

FileBuffer::FileBuffer(const std::filesystem::path& path) {
    ReadOnlyFile file(path);
    if (!file.isOpen()) {
        throw std::system_error(file.error(), std::generic_category(), "cannot open " + path.string() + " (" + file.failure() + ")");
    }
    size_ = std::size_t(file.size());
    constexpr std::size_t alignment = 64;
    // aligned_alloc wants a multiple of the alignment: 100 bytes become 128 + 64 = 192, and an
    // empty file still asks for 64.
    data_ = static_cast<std::byte*>(std::aligned_alloc(alignment, (size_ + alignment - 1) / alignment * alignment + alignment));
    if (data_ == nullptr) throw std::bad_alloc();
    for (std::size_t at = 0; at < size_;) {
        std::size_t got = 0;
        if (!file.read(data_ + at, size_ - at, got) || got == 0) {
            // The destructor does not run when a constructor throws, so the block is freed here.
            std::free(data_);
            throw std::system_error(got == 0 ? EIO : errno, std::generic_category(), "cannot read " + path.string());
        }
        at += got;
    }
}

FileBuffer::~FileBuffer() { std::free(data_); }

}  // namespace quorvel::engine
