/*
 * Collects calendar words from ICU's locale data into sets that text can be matched against. The
 * locales are listed first, then each one adds its words to the same sets, so a set mixes
 * languages and only the position, such as the month, is kept. Words are cleaned and lower-cased
 * on the way in, so text must be treated the same way before it is compared.
 */
#include "core/chatwindow/CalendarWords.h"

#include "core/base/UnicodeText.h"
#include "core/chat/ChatName.h"

#include <QLocale>

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>

namespace quorvel {

namespace {

using Symbols = icu::DateFormatSymbols;

// Uses the cleaning that `parseBubble` applies to descriptions, so that both sides of a comparison
// have the same form.
icu::UnicodeString cleanedLowercased(const icu::UnicodeString& symbol) {
    return unicode::lowercased(unicode::fromUtf8(cleanChatName(unicode::toUtf8(symbol))));
}

// Abbreviations may carry a dot that running text leaves out: "jan." becomes "jan". Dots inside
// the word stay.
icu::UnicodeString trimmedOfDots(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && text.charAt(start) == '.') ++start;
    while (end > start && text.charAt(end - 1) == '.') --end;
    return icu::UnicodeString(text, start, end - start);
}

// Short words collide with ordinary text; a non-ASCII word of two characters is distinctive enough.
bool longEnough(const icu::UnicodeString& word) {
    const int count = unicode::characterCount(word);
    return count > 2 || (count > 1 && unicode::containsNonASCII(word));
}

template <size_t N>
void addSymbols(std::array<WordSet, N>& target, const icu::UnicodeString* symbols, int32_t count) {
    // ICU lists weekdays from index 1 (Sunday); index 0 is empty.
    if (N == 7 && count == 8 && symbols[0].isEmpty()) {
        ++symbols;
        --count;
    }
    // Position is the only link between a word and its month or weekday, so a list of any other
    // length is skipped whole.
    if (count != static_cast<int32_t>(N)) return;
    for (size_t j = 0; j < N; ++j) {
        const auto word = trimmedOfDots(cleanedLowercased(symbols[j]));
        if (longEnough(word)) target[j].add(unicode::toUtf8(word));
    }
}

// Returns before adding anything when ICU reports a failure, so one bad locale does not spoil the
// rest.
void addLocale(CalendarWords& words, const std::string& identifier) {
    UErrorCode status = U_ZERO_ERROR;
    const Symbols symbols(icu::Locale(identifier.c_str()), status);
    if (U_FAILURE(status)) return;
    // Some languages inflect a month's name beside a day number, as Russian does with "января" for
    // "январь", so both forms are collected.
    for (const auto context : {Symbols::FORMAT, Symbols::STANDALONE}) {
        for (const auto width : {Symbols::WIDE, Symbols::ABBREVIATED}) {
            int32_t count = 0;
            const auto* months = symbols.getMonths(count, context, width);
            addSymbols(words.monthWords, months, count);
            const auto* weekdays = symbols.getWeekdays(count, context, width);
            addSymbols(words.weekdayWords, weekdays, count);
        }
    }
    int32_t count = 0;
    const auto* amPm = symbols.getAmPmStrings(count);
    // Unlike months and weekdays, these markers keep their dots and are not filtered by length;
    // `meridiemIn` does its own filtering.
    if (count >= 2) {
        if (const auto am = cleanedLowercased(amPm[0]); !am.isEmpty()) words.amWords.add(unicode::toUtf8(am));
        if (const auto pm = cleanedLowercased(amPm[1]); !pm.isEmpty()) words.pmWords.add(unicode::toUtf8(pm));
    }
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> languages;
    for (const auto& language : QLocale::system().uiLanguages()) {
        // Qt writes "pt-BR" where ICU's identifiers have "pt_BR"; this also lets duplicates of the
        // current locale be recognized.
        languages.push_back(QString(language).replace('-', '_').toStdString());
    }
    return languages;
}

}  // namespace

WordSet::WordSet(std::initializer_list<std::string> words) {
    for (const auto& word : words) add(word);
}

void WordSet::add(const std::string& word) {
    if (!contains(word)) words_.push_back(word);
}

bool WordSet::contains(const std::string& word) const {
    return std::find(words_.begin(), words_.end(), word) != words_.end();
}

// Puts the current locale first, then up to four preferred languages, then the fixed list. Only
// identical identifiers are merged: "de_DE" and "de" both stay.
std::vector<std::string> CalendarWords::localeIdentifiers(const std::string& current,
                                                          const std::vector<std::string>& preferredLanguages) {
    static const char* const fixed[] = {"en", "es", "fr", "de", "pt", "it", "nl", "ru", "tr",
                                        "pl", "uk", "id", "vi", "th", "ja", "ko", "zh_Hans", "ar"};
    std::vector<std::string> identifiers;
    const auto addOnce = [&](const std::string& identifier) {
        if (std::find(identifiers.begin(), identifiers.end(), identifier) == identifiers.end()) {
            identifiers.push_back(identifier);
        }
    };
    addOnce(current);
    for (size_t i = 0; i < std::min<size_t>(4, preferredLanguages.size()); ++i) addOnce(preferredLanguages[i]);
    for (const char* identifier : fixed) addOnce(identifier);
    return identifiers;
}

CalendarWords CalendarWords::build(const std::vector<std::string>& localeIdentifiers) {
    CalendarWords words;
    for (const auto& identifier : localeIdentifiers) addLocale(words, identifier);
    return words;
}

const CalendarWords& calendarWords() {
    // Initialized on first use and kept, so a later change of language has no effect until the
    // process restarts.
    static const CalendarWords words =
        CalendarWords::build(CalendarWords::localeIdentifiers(icu::Locale::getDefault().getName(), preferredLanguages()));
    return words;
}

}  // namespace quorvel
