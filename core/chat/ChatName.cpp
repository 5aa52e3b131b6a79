#include "core/chat/ChatName.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quorvel {

namespace {

// One code point of a UTF-8 string and the bytes it occupies. Malformed bytes come out as a
// negative code point so that they are kept untouched rather than dropped.
struct CodePoint {
    UChar32 value;
    std::string_view bytes;
};

template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(data, offset, length, c);
        visit(CodePoint{c, text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start))});
    }
}

bool isDirectionMark(UChar32 c) {
    return c == 0x200E || c == 0x200F || c == 0x2068 || c == 0x2069 || c == 0x202A || c == 0x202C;
}

bool isNoBreakSpace(UChar32 c) { return c == 0x202F || c == 0x00A0; }

// Space separators and the tab; line breaks are not trimmed.
bool isBlank(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

}  // namespace

std::string cleanChatName(std::string_view name) {
    std::string unmarked;
    unmarked.reserve(name.size());
    forEachCodePoint(name, [&](CodePoint cp) {
        if (isDirectionMark(cp.value)) return;
        if (isNoBreakSpace(cp.value)) {
            unmarked += ' ';
        } else {
            unmarked += cp.bytes;
        }
    });

    size_t begin = unmarked.size();
    size_t end = 0;
    size_t offset = 0;
    forEachCodePoint(unmarked, [&](CodePoint cp) {
        if (!isBlank(cp.value)) {
            if (begin == unmarked.size()) begin = offset;
            end = offset + cp.bytes.size();
        }
        offset += cp.bytes.size();
    });
    return begin < end ? unmarked.substr(begin, end - begin) : std::string();
}

std::string phoneDigits(std::string_view text) {
    std::string digits;
    bool hasLetter = false;
    forEachCodePoint(text, [&](CodePoint cp) {
        if (cp.value < 0) return;
        const auto category = U_GET_GC_MASK(cp.value);
        if (category & U_GC_L_MASK) hasLetter = true;
        if (category & U_GC_N_MASK) digits += cp.bytes;
    });
    return hasLetter ? std::string() : digits;
}

}  // namespace quorvel
