/*
 * Turns the printable spelling of a byte-level BPE token back into raw bytes, one UTF-8 character
 * at a time, through a reverse lookup table built on first use. The bytes need not be whole UTF-8
 * text, since a token can end inside a character.
 */
#include "engine/ByteLevelText.h"

#include <array>
#include <cstdint>

namespace quorvel::engine {
namespace {

constexpr bool printsAsItself(int byte) { return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174; }

// Code point → byte, for the 256 code points the spelling uses (all below U+0144).
const std::array<int, 0x144>& byteOfCodePoint() {
    static const auto table = [] {
        std::array<int, 0x144> t{};
        t.fill(-1);
        int next = 256;
        // The 68 bytes that don't print take 256 to 323 in byte order, which ends the table
        // exactly; the space, byte 32, is the 33rd of them and lands on 288.
        for (int byte = 0; byte < 256; ++byte) t[std::size_t(printsAsItself(byte) ? byte : next++)] = byte;
        return t;
    }();
    return table;
}

// The next code point of UTF-8 text, or -1 for a malformed sequence.
std::int32_t nextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    const int length = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
    if (length < 0 || at + std::size_t(length) > text.size()) return -1;
    // Keeps the lead's payload bits: 0xc4 0xa0 gives 4, then 4 * 64 + 32 = 288, the space.
    std::int32_t value = lead & (0x3f >> length);
    for (int i = 0; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at++]);
        if ((next & 0xc0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3f);
    }
    return value;
}

}  // namespace

std::optional<std::string> decodeByteLevel(std::string_view token) {
    const auto& table = byteOfCodePoint();
    std::string bytes;
    for (std::size_t at = 0; at < token.size();) {
        const std::int32_t codePoint = nextCodePoint(token, at);
        if (codePoint < 0 || codePoint >= std::int32_t(table.size()) || table[std::size_t(codePoint)] < 0) return std::nullopt;
        bytes += char(table[std::size_t(codePoint)]);
    }
    return bytes;
}

}  // namespace quorvel::engine
