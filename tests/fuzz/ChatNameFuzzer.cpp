// libFuzzer target for chat-name cleaning and phone digits: any bytes give a trimmed name without
// direction marks, and digits that are their own digits; both are stable when applied again to
// well-formed text. Built and run by scripts/fuzz.sh.
#include "core/chat/ChatName.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel;

namespace {

// The code points of well-formed UTF-8, or nothing for malformed bytes.
std::optional<std::vector<UChar32>> codePoints(std::string_view text) {
    std::vector<UChar32> points;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return std::nullopt;
        points.push_back(c);
    }
    return points;
}

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isDirectionMark(UChar32 c) {
    return c == 0x200E || c == 0x200F || c == 0x2068 || c == 0x2069 || c == 0x202A || c == 0x202C;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto name = cleanChatName(text);
    const auto digits = phoneDigits(text);
    if (name.size() > text.size() || digits.size() > text.size()) std::abort();

    // Malformed input is kept byte for byte, so only well-formed input has checkable code points.
    const auto input = codePoints(text);
    if (!input) return 0;
    const auto cleaned = codePoints(name);
    if (!cleaned) std::abort();
    if (!cleaned->empty() && (isBlank(cleaned->front()) || isBlank(cleaned->back()))) std::abort();
    for (const UChar32 c : *cleaned) {
        if (isDirectionMark(c) || c == 0x00A0 || c == 0x202F) std::abort();
    }
    if (cleanChatName(name) != name) std::abort();

    const auto numeric = codePoints(digits);
    if (!numeric) std::abort();
    for (const UChar32 c : *numeric) {
        if ((U_GET_GC_MASK(c) & U_GC_N_MASK) == 0) std::abort();
    }
    if (phoneDigits(digits) != digits) std::abort();
    return 0;
}
