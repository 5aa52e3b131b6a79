/*
 * Maps a whole file read-only and unmaps it on destruction, so spans from bytes() must not outlive
 * the object.
 */
#include "engine/MappedFile.h"

#include "core/base/ReadOnlyFile.h"

#include <cerrno>
#include <system_error>

#include <sys/mman.h>

namespace quorvel::engine {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const ReadOnlyFile file(path);
    if (!file.isOpen()) {
        throw std::system_error(file.error(), std::generic_category(), "cannot open " + path.string() + " (" + file.failure() + ")");
    }
    size_ = std::size_t(file.size());
    // mmap refuses a length of zero, so an empty file stays unmapped and bytes() is an empty span.
    if (size_ > 0) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
        if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map " + path.string());
        // The mapping stays valid after the descriptor is closed, so the file object can be local.
        data_ = static_cast<const std::byte*>(mapped);
    }
}

MappedFile::~MappedFile() {
    // A null pointer means that nothing was mapped.
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace quorvel::engine
