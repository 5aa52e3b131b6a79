/*
 * Hashes four inputs with SHA-1 and SHA-256 and compares the lowercase hexadecimal text of each
 * digest with its known value.
 */
#include "engine/Checksum.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

TEST(ChecksumTest, MatchesTheStandardTestVectors) {
    // These 56 bytes, the 1 marker byte and the 8-byte length make 65, one more than a 64-byte
    // block, so the padding spills into a second block.
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Exactly 15,625 blocks of 64 bytes, so the padding fills a block of its own.
    const std::string million(1'000'000, 'a');
    struct Case {
        std::string input, sha1, sha256;
    };
    const std::vector<Case> cases = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Checksum::ofBytes(ChecksumAlgorithm::sha1, c.input), c.sha1) << c.input.size();
        EXPECT_EQ(Checksum::ofBytes(ChecksumAlgorithm::sha256, c.input), c.sha256) << c.input.size();
    }
}

}  // namespace
}  // namespace quorvel::engine
