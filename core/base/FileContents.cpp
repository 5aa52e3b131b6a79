/*
 * Gathers a regular file in 64 KiB chunks until a read yields zero bytes; an error midway discards
 * what was gathered.
 */
#include "core/base/FileContents.h"

#include "core/base/ReadOnlyFile.h"

namespace quorvel {

std::optional<std::string> readFileContents(const std::filesystem::path& path) {
    ReadOnlyFile file(path);
    if (!file.isOpen()) return std::nullopt;
    std::string bytes;
    char chunk[65536];
    for (std::size_t got = 0;; bytes.append(chunk, got)) {
        if (!file.read(chunk, sizeof chunk, got)) return std::nullopt;
        if (got == 0) return bytes;
    }
}

}  // namespace quorvel
