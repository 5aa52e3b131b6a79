/*
 * Reads a voice note's details out of the text that describes its row in the chat. The description
 * is cleaned and split into lines, and the first line that parses gives the bubble. Within a line,
 * a known voice-message phrase is found first, then the last time after it, then the numbers
 * between the two and an a.m. or p.m. marker around the time. A line lacking the phrase, the time
 * or the numbers gives no bubble, while a missing marker is merely left open. Compiled patterns
 * are shared by all threads, their matchers are not.
 */
#include "core/chatwindow/VoiceBubble.h"

#include "core/base/UnicodeText.h"
#include "core/chat/ChatName.h"
#include "core/chatwindow/CalendarWords.h"
#include "core/chatwindow/WALocalization.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <memory>

namespace quorvel {

namespace {

using icu::UnicodeString;

// The patterns are fixed, so ICU fails to build one only without its data or memory. Such a
// pattern is absent, and text that needs it reads as no voice note.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(UnicodeString::fromUTF8(pattern), flags, error, status));
    return U_FAILURE(status) ? nullptr : std::move(compiled);
}

// Matches "9:41" as well as "21.05". Durations such as "0:07" match too, so `parseLine` has to
// choose among the matches.
const icu::RegexPattern* timePattern() {
    static const auto pattern = compile(R"((\d{1,2})[:.](\d{2}))", 0);
    return pattern.get();
}

const icu::RegexPattern* digitsPattern() {
    static const auto pattern = compile(R"(\d+)", 0);
    return pattern.get();
}

// Accepts "am", "P.M." and "p. m." at the start of the text only; the lookahead refuses "amigo",
// where a letter follows the "m".
const icu::RegexPattern* meridiemPattern() {
    static const auto pattern = compile(R"(^\s*([ap])\.?\s*m\.?(?![\p{L}]))", UREGEX_CASE_INSENSITIVE);
    return pattern.get();
}

// Matchers carry state, so each thread keeps its own per pattern; building one per call would
// dominate the parse. Absent when the pattern or its matcher could not be built.
icu::RegexMatcher* matcherOn(std::unique_ptr<icu::RegexMatcher>& slot, const icu::RegexPattern* pattern,
                             const UnicodeString& input) {
    if (!slot && pattern) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(pattern->matcher(status));
        if (U_FAILURE(status)) slot.reset();
    }
    // The matcher refers to `input` without copying it, so that string must stay alive and
    // unchanged until the search is over.
    if (slot) slot->reset(input);
    return slot.get();
}

// Converted once, in the list's order, which matters because `parseLine` settles on the first
// phrase it finds.
const std::vector<UnicodeString>& voicePhrases() {
    static const std::vector<UnicodeString> phrases = [] {
        std::vector<UnicodeString> converted;
        for (const auto& word : WALocalization::voiceMessageWords()) converted.push_back(unicode::fromUtf8(word));
        return converted;
    }();
    return phrases;
}

bool isNewline(char16_t unit) {
    return (unit >= 0x0A && unit <= 0x0D) || unit == 0x85 || unit == 0x2028 || unit == 0x2029;
}

// Runs one step past the end so that the last line is stored without a closing newline. Empty
// lines are dropped, which also makes CR LF count as one break. The results alias `text` instead
// of copying it.
std::vector<UnicodeString> splitLines(const UnicodeString& text) {
    std::vector<UnicodeString> lines;
    int32_t start = 0;
    for (int32_t i = 0; i <= text.length(); ++i) {
        if (i == text.length() || isNewline(text.charAt(i))) {
            if (i > start) lines.push_back(text.tempSubString(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// Where in `line` the lower-cased text reaches `loweredOffset`: lower-casing can change lengths.
int32_t originalOffset(const UnicodeString& line, const UnicodeString& lowered, int32_t loweredOffset) {
    if (line.length() == lowered.length()) return loweredOffset;
    int32_t original = 0;
    int32_t reached = 0;
    // Lower-cases one whole character at a time until the lowered length is reached. If "İ"
    // becomes two units, offset 3 in the lowered "İab" leads back to offset 2 in the original.
    while (original < line.length() && reached < loweredOffset) {
        const int32_t next = line.moveIndex32(original, 1);
        reached += unicode::lowercased(line.tempSubString(original, next - original)).length();
        original = next;
    }
    return original;
}

bool admitsSenderName(const UnicodeString& prefix) {
    static const UnicodeString separators[] = {u", ", u": ", u"\u060C ", u"\u3001"};
    for (const auto& separator : separators) {
        if (prefix.indexOf(separator) >= 0) return true;
    }
    return false;
}

// The prefix before the phrase: short ones always, longer ones only as "Sender, phrase".
bool acceptablePrefix(const UnicodeString& prefix) {
    // A character takes at least one UTF-16 unit, so fewer than 30 units settles it without the
    // slower count.
    if (prefix.length() < 30) return true;
    const int count = unicode::characterCount(prefix);
    if (count < 30) return true;
    return count < 120 && admitsSenderName(prefix);
}

// Only ASCII digits that fit count; other scripts' digits do not convert.
std::optional<std::int64_t> asInteger(const UnicodeString& digits) {
    if (digits.isEmpty()) return std::nullopt;
    std::int64_t value = 0;
    for (int32_t i = 0; i < digits.length(); ++i) {
        const char16_t unit = digits.charAt(i);
        if (unit < '0' || unit > '9') return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
        // 7 still fits, giving INT64_MAX, but an 8 is refused.
        if (value > (INT64_MAX - (unit - '0')) / 10) return std::nullopt;
        value = value * 10 + (unit - '0');
    }
    return value;
}

// Empty when the digits cannot be read: a partial list would pair the bubble with the wrong note.
std::vector<std::int64_t> numbersIn(const UnicodeString& text) {
    std::vector<std::int64_t> numbers;
    thread_local std::unique_ptr<icu::RegexMatcher> digits;
    auto* matcher = matcherOn(digits, digitsPattern(), text);
    if (!matcher) return numbers;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const auto group = matcher->group(status);
        if (U_FAILURE(status)) break;
        if (const auto n = asInteger(group)) numbers.push_back(*n);
    }
    if (U_FAILURE(status)) numbers.clear();
    return numbers;
}

// Tries the Latin marker right after the time first, then the localized words on either side of
// it. Both texts must be lower-cased already, because those words are compared exactly.
std::optional<VoiceBubble::Meridiem> meridiemIn(const UnicodeString& before, const UnicodeString& after) {
    const auto window = after.tempSubString(0, 16);
    thread_local std::unique_ptr<icu::RegexMatcher> marker;
    // A marker the pattern cannot read is left to the localized words below.
    if (auto* matcher = matcherOn(marker, meridiemPattern(), window)) {
        UErrorCode status = U_ZERO_ERROR;
        if (matcher->find(status) && U_SUCCESS(status)) {
            const auto letter = unicode::lowercased(matcher->group(1, status));
            if (U_SUCCESS(status)) return letter == u"a" ? VoiceBubble::Meridiem::am : VoiceBubble::Meridiem::pm;
        }
    }
    const auto head = unicode::trimmedOfSpaces(unicode::firstCharacters(after, 12));
    const auto tail = unicode::trimmedOfSpaces(unicode::lastCharacters(before, 12));
    const auto markerAround = [&](const WordSet& words) {
        for (const auto& word : words.words()) {
            const auto marker = unicode::fromUtf8(word);
            // No word boundary is checked below, so a plain "am" would also match the start of an
            // ordinary word; ASCII markers are left to the pattern above. "上午" directly before the
            // time passes and reads as a.m.
            if (marker.length() < 2 || unicode::characterCount(marker) < 2 || !unicode::containsNonASCII(marker)) continue;
            if (head.startsWith(marker) || tail.endsWith(marker)) return true;
        }
        return false;
    };
    if (markerAround(calendarWords().amWords)) return VoiceBubble::Meridiem::am;
    if (markerAround(calendarWords().pmWords)) return VoiceBubble::Meridiem::pm;
    return std::nullopt;
}

// If "voice message" is a known phrase, "Voice message, 0:07, 12 March, 9:41 PM" gives the numbers
// 0, 7 and 12, hour 9, minute 41 and p.m.
std::optional<VoiceBubble> parseLine(const UnicodeString& line, const QRectF& rowFrame, const QRectF& tableFrame) {
    const auto lowered = unicode::lowercased(line);
    int32_t phraseAt = -1;
    int32_t phraseLength = 0;
    // The list's order decides, not the position in the line. Once a phrase is found no other is
    // tried, even if the text before it is then refused.
    for (const auto& phrase : voicePhrases()) {
        phraseAt = lowered.indexOf(phrase);
        if (phraseAt >= 0) {
            phraseLength = phrase.length();
            break;
        }
    }
    if (phraseAt < 0 || !acceptablePrefix(lowered.tempSubString(0, phraseAt))) return std::nullopt;

    // The phrase was located in the lowered text, but the rest is cut from the original, so the
    // offset has to be translated.
    const auto rest = line.tempSubString(originalOffset(line, lowered, phraseAt + phraseLength));
    thread_local std::unique_ptr<icu::RegexMatcher> time;
    auto* times = matcherOn(time, timePattern(), rest);
    if (!times) return std::nullopt;
    int32_t timeStart = -1, timeEnd = -1;
    UnicodeString hourText, minuteText;
    UErrorCode status = U_ZERO_ERROR;
    // Each match overwrites the one before, so the loop ends holding the last. A failed search
    // leaves its error in `status`, which is checked afterwards.
    while (times->find(status) && U_SUCCESS(status)) {
        timeStart = times->start(status);
        timeEnd = times->end(status);
        hourText = times->group(1, status);
        minuteText = times->group(2, status);
    }
    // The last time is the bubble's; one that could not be read leaves no time to trust.
    if (U_FAILURE(status) || timeStart < 0) return std::nullopt;

    VoiceBubble bubble;
    // Stops where the time starts, so the bubble's own hour and minute are not among the numbers,
    // while a duration's digits are.
    bubble.numbers = numbersIn(rest.tempSubString(0, timeStart));
    if (bubble.numbers.empty()) return std::nullopt;
    const auto hour = asInteger(hourText);
    const auto minute = asInteger(minuteText);
    // The pattern's \d also matches digits of other scripts, which `asInteger` does not convert;
    // such a time gives no bubble.
    if (!hour || !minute) return std::nullopt;

    const auto before = unicode::lowercased(rest.tempSubString(0, timeStart));
    const auto after = unicode::lowercased(rest.tempSubString(timeEnd));
    bubble.frame = rowFrame;
    // The side of the table tells the direction: a row centred right of the table's middle is the
    // user's own, and one exactly on the middle is not.
    bubble.fromMe = rowFrame.center().x() > tableFrame.center().x();
    bubble.hour = static_cast<int>(*hour);
    bubble.minute = static_cast<int>(*minute);
    bubble.meridiem = meridiemIn(before, after);
    bubble.restBeforeTime = unicode::toUtf8(before);
    return bubble;
}

}  // namespace

// Both frames must be in the same coordinate system, as their centres are compared to tell who
// sent the note.
std::optional<VoiceBubble> parseBubble(std::string_view description, const QRectF& rowFrame, const QRectF& tableFrame) {
    // The lines alias `text`, which must outlive them.
    const auto text = unicode::fromUtf8(cleanChatName(description));
    for (const auto& line : splitLines(text)) {
        if (auto bubble = parseLine(line, rowFrame, tableFrame)) return bubble;
    }
    return std::nullopt;
}

// Does no lower-casing itself, so the caller must pass lower-cased text for localized markers to
// be found.
std::optional<VoiceBubble::Meridiem> detectMeridiem(std::string_view before, std::string_view after) {
    return meridiemIn(unicode::fromUtf8(before), unicode::fromUtf8(after));
}

bool containsNonASCII(std::string_view text) {
    for (const char c : text) {
        // In UTF-8 every byte of a non-ASCII character is above 127. The cast is needed because
        // plain `char` may be signed, which would make those bytes negative.
        if (static_cast<unsigned char>(c) > 127) return true;
    }
    return false;
}

}  // namespace quorvel
