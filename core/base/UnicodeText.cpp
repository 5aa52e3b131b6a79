/*
 * Converts between UTF-8 and UTF-16 and counts, cuts, trims and lower-cases text through ICU.
 * Counting and cutting take one of two routes: text whose UTF-16 units are each a character is
 * measured by its length, other text by walking grapheme boundaries. The walk uses an iterator
 * shared by all callers on a thread, so each function sets its own text before moving it. Indexes
 * are UTF-16 units; the counts callers pass or receive are characters.
 */
#include "core/base/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <memory>
#include <algorithm>

namespace quorvel::unicode {

namespace {

// Creating a break iterator is costly; one per thread is reused.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return created;
    }();
    return *iterator;
}

bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Only a text with combining marks, surrogates or joiners needs the break iterator.
bool eachUnitIsACharacter(const icu::UnicodeString& text) {
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t unit = text.charAt(i);
        if (unit >= 0x0300) return false;
        // CR followed by LF is one grapheme cluster, so "a\r\n" has two characters although it has
        // three units.
        if (unit == '\r') return false;
    }
    return true;
}

}  // namespace

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString lowercased(const icu::UnicodeString& text) {
    icu::UnicodeString copy(text);
    // The root locale keeps language rules out, such as Turkish mapping "I" to a dotless i.
    copy.toLower(icu::Locale::getRoot());
    return copy;
}

std::string lowercased(std::string_view text) { return toUtf8(lowercased(fromUtf8(text))); }

int characterCount(const icu::UnicodeString& text) {
    if (eachUnitIsACharacter(text)) return text.length();
    auto& iterator = characterIterator();
    iterator.setText(text);
    int count = 0;
    // Each boundary after the start closes one character: "e", U+0301, "x" gives boundaries 2 and
    // 3, so the count is 2.
    for (int32_t at = iterator.next(); at != icu::BreakIterator::DONE; at = iterator.next()) ++count;
    return count;
}

icu::UnicodeString firstCharacters(const icu::UnicodeString& text, int count) {
    if (eachUnitIsACharacter(text)) return icu::UnicodeString(text, 0, count);
    auto& iterator = characterIterator();
    iterator.setText(text);
    // Moves only to boundaries actually reached, so a text shorter than `count` comes back whole
    // and an empty one stays empty.
    int32_t end = 0;
    for (int i = 0; i < count; ++i) {
        const int32_t next = iterator.next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return icu::UnicodeString(text, 0, end);
}

icu::UnicodeString lastCharacters(const icu::UnicodeString& text, int count) {
    // The clamp returns the whole text when it is too short: 3 units with count 5 would otherwise
    // start at -2.
    if (eachUnitIsACharacter(text)) return icu::UnicodeString(text, std::max(0, text.length() - count));
    auto& iterator = characterIterator();
    iterator.setText(text);
    int32_t start = iterator.last();
    for (int i = 0; i < count; ++i) {
        const int32_t previous = iterator.previous();
        if (previous == icu::BreakIterator::DONE) break;
        start = previous;
    }
    return icu::UnicodeString(text, start);
}

icu::UnicodeString trimmedOfSpaces(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isSpaceOrTab(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        // Steps back a whole code point, so a surrogate pair is never split; an all-blank text has
        // start == end here and skips this loop.
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isSpaceOrTab(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

bool containsNonASCII(const icu::UnicodeString& text) {
    for (int32_t i = 0; i < text.length(); ++i) {
        if (text.charAt(i) > 127) return true;
    }
    return false;
}

}  // namespace quorvel::unicode
