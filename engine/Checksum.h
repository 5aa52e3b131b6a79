#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::engine {

enum class ChecksumAlgorithm { sha1, sha256 };

// SHA-1 (the checksums the public model repository lists) and SHA-256, computed incrementally.
class Checksum {
public:
    explicit Checksum(ChecksumAlgorithm algorithm);

    void update(std::span<const std::byte> data);
    // Lower-case hex digest; the object is spent afterwards.
    std::string hex();

    // The digest of a whole file, or nothing when it cannot be read.
    static std::optional<std::string> ofFile(ChecksumAlgorithm algorithm, const std::filesystem::path& path);
    static std::string ofBytes(ChecksumAlgorithm algorithm, std::string_view bytes);
    // The SHA-1 that git gives a file's content as a blob ("blob <size>\0" before the bytes), which
    // is how the model hub identifies its small files.
    static std::optional<std::string> gitBlobOfFile(const std::filesystem::path& path);

private:
    void compress(const std::uint8_t* block);
    // Adds the file's bytes and gives the digest.
    std::optional<std::string> continueWithFile(const std::filesystem::path& path);

    ChecksumAlgorithm algorithm_;
    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace quorvel::engine
