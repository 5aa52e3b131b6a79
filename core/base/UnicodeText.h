#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace quorvel::unicode {

// UTF-8 in, UTF-16 out; invalid sequences become U+FFFD.
icu::UnicodeString fromUtf8(std::string_view text);
std::string toUtf8(const icu::UnicodeString& text);

// Locale-independent lower-casing.
icu::UnicodeString lowercased(const icu::UnicodeString& text);
std::string lowercased(std::string_view text);

// User-perceived characters (extended grapheme clusters).
int characterCount(const icu::UnicodeString& text);
// The first or last `count` user-perceived characters.
icu::UnicodeString firstCharacters(const icu::UnicodeString& text, int count);
icu::UnicodeString lastCharacters(const icu::UnicodeString& text, int count);

// Without the spaces and tabs at either end (line breaks stay).
icu::UnicodeString trimmedOfSpaces(const icu::UnicodeString& text);

bool containsNonASCII(const icu::UnicodeString& text);

}  // namespace quorvel::unicode
