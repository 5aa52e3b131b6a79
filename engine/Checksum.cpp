/*
 * Computes SHA-1 or SHA-256 digests of data that arrives in pieces of any size. Bytes gather in a
 * 64-byte buffer, and each time it fills, a compression step folds it into the running state
 * words. Finishing sends the padding and the message length through that same path before printing
 * the state, so an object yields one digest. The file and byte-string helpers run this cycle on an
 * object of their own, and the git variant feeds its header first.
 */
#include "engine/Checksum.h"

#include "core/base/ReadOnlyFile.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quorvel::engine {
namespace {

constexpr std::array<std::uint32_t, 64> sha256Rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
    0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
    0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
    0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t bigEndian(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

}  // namespace

Checksum::Checksum(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
    // SHA-1 has five state words; the last three stay zero and are left out of the digest.
    if (algorithm == ChecksumAlgorithm::sha1) {
        state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0};
    } else {
        state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    }
}

void Checksum::compress(const std::uint8_t* block) {
    using std::rotl;
    using std::rotr;
    if (algorithm_ == ChecksumAlgorithm::sha1) {
        std::array<std::uint32_t, 80> w{};
        for (int i = 0; i < 16; ++i) w[std::size_t(i)] = bigEndian(block + 4 * i);
        // Stretches the block's 16 words to the 80 the rounds use, each from earlier ones; SHA-256
        // below does the same up to 64.
        for (std::size_t i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        for (std::size_t i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5a827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
            else f = b ^ c ^ d, k = 0xca62c1d6;
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotl(b, 30), b = a, a = t;
        }
        // Adding the rounds' result to the old state, not replacing it, chains this block to those
        // before it.
        state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d, state_[4] += e;
        return;
    }
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) w[std::size_t(i)] = bigEndian(block + 4 * i);
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto s = state_;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 = s[7] + (rotr(s[4], 6) ^ rotr(s[4], 11) ^ rotr(s[4], 25)) + ((s[4] & s[5]) ^ (~s[4] & s[6])) +
                                 sha256Rounds[i] + w[i];
        const std::uint32_t t2 = (rotr(s[0], 2) ^ rotr(s[0], 13) ^ rotr(s[0], 22)) + ((s[0] & s[1]) ^ (s[0] & s[2]) ^ (s[1] & s[2]));
        // Shifts the working values down one place; the braces read the old s in full before the
        // assignment overwrites it.
        s = {t1 + t2, s[0], s[1], s[2], s[3] + t1, s[4], s[5], s[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) state_[i] += s[i];
}

void Checksum::update(std::span<const std::byte> data) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t n = data.size();
    length_ += n;
    while (n > 0) {
        // Takes what fits in the rest of the buffer: 100 bytes into an empty one go as 64, which
        // are compressed, then 36, which wait for the next call.
        const std::size_t take = std::min(n, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take, p += take, n -= take;
        if (buffered_ == buffer_.size()) {
            compress(buffer_.data());
            buffered_ = 0;
        }
    }
}

std::string Checksum::hex() {
    // Taken before the padding, because update counts the padding bytes in length_ too.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t pad = 0x80;
    update(std::as_bytes(std::span(&pad, 1)));
    // Zeros run up to byte 56, leaving eight for the length. A 3-byte message gets 0x80 and 52
    // zeros; with 60 bytes buffered there is no room left, so 3 zeros finish that block and 56
    // start another.
    const std::uint8_t zero = 0;
    while (buffered_ != 56) update(std::as_bytes(std::span(&zero, 1)));
    std::array<std::uint8_t, 8> tail{};
    // Highest byte first, as the standard wants; the eighth byte fills the buffer, so update
    // compresses the last block.
    for (int i = 0; i < 8; ++i) tail[std::size_t(i)] = std::uint8_t(bits >> (56 - 8 * i));
    update(std::as_bytes(std::span(tail)));
    const int words = algorithm_ == ChecksumAlgorithm::sha1 ? 5 : 8;
    std::string out;
    char digits[9];
    for (int i = 0; i < words; ++i) {
        std::snprintf(digits, sizeof digits, "%08x", state_[std::size_t(i)]);
        out += digits;
    }
    return out;
}

std::string Checksum::ofBytes(ChecksumAlgorithm algorithm, std::string_view bytes) {
    Checksum sum(algorithm);
    sum.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return sum.hex();
}

std::optional<std::string> Checksum::gitBlobOfFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    Checksum sum(ChecksumAlgorithm::sha1);
    // The zero byte is appended by count, since a string made from a literal would stop short of
    // it.
    const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
    sum.update(std::as_bytes(std::span(header.data(), header.size())));
    return sum.continueWithFile(path);
}

std::optional<std::string> Checksum::ofFile(ChecksumAlgorithm algorithm, const std::filesystem::path& path) {
    return Checksum(algorithm).continueWithFile(path);
}

std::optional<std::string> Checksum::continueWithFile(const std::filesystem::path& path) {
    ReadOnlyFile file(path);
    if (!file.isOpen()) return std::nullopt;
    Checksum& sum = *this;
    std::vector<char> buffer(1 << 20);
    for (std::size_t got = 0;; ) {
        // A read of zero bytes marks the end, so an empty file still gets a digest; a failed read
        // gives none, even after some bytes were added.
        if (!file.read(buffer.data(), buffer.size(), got)) return std::nullopt;
        if (got == 0) return sum.hex();
        sum.update(std::as_bytes(std::span(buffer.data(), got)));
    }
}

}  // namespace quorvel::engine
