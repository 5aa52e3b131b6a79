/*
 * Checks how month names, weekday names and AM/PM markers are gathered from a list of locales.
 * localeIdentifiers settles which locales are used and in what order, build collects their words
 * in lower case, and calendarWords keeps one such collection for the whole process.
 */
#include "core/chatwindow/CalendarWords.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(CalendarWordsTest, LocalesInOrderWithoutDuplicates) {
    // de_DE is given twice and kept once, in first place. nb and hu, the fifth and sixth entries
    // of the list, are not taken over. The fixed languages follow; de stays beside de_DE, since
    // just equal identifiers count as duplicates.
    const auto ids = CalendarWords::localeIdentifiers("de_DE", {"de_DE", "sv", "es", "fi", "nb", "hu"});
    const std::vector<std::string> expected = {"de_DE", "sv", "es", "fi", "en", "fr", "de", "pt", "it", "nl", "ru",
                                               "tr", "pl", "uk", "id", "vi", "th", "ja", "ko", "zh_Hans", "ar"};
    EXPECT_EQ(ids, expected);
}

TEST(CalendarWordsTest, NamesOfEveryFormAndWidth) {
    const auto words = CalendarWords::build({"en", "es", "de", "ru", "ja", "ko"});
    // The index counts from 0, months from January and weekdays from Sunday, so montag is 1 and
    // sábado is 6.
    struct Case {
        const char* word;
        int index;
        bool month;
    };
    const Case present[] = {
        {"january", 0, true},  {"jan", 0, true},   {"enero", 0, true},  {"ene", 0, true},
        {"märz", 2, true},     {"mär", 2, true},   {"января", 0, true}, {"январь", 0, true},
        {"1月", 0, true},      {"12월", 11, true}, {"sunday", 0, false}, {"sun", 0, false},
        {"sábado", 6, false},  {"sáb", 6, false},  {"montag", 1, false}, {"日曜日", 0, false},
    };
    for (const auto& c : present) {
        const auto& set = c.month ? words.monthWords[static_cast<size_t>(c.index)] : words.weekdayWords[static_cast<size_t>(c.index)];
        EXPECT_TRUE(set.contains(c.word)) << c.word;
    }
    // Two ASCII letters are too common to mean a weekday; a one-character non-ASCII word too.
    EXPECT_FALSE(words.weekdayWords[1].contains("mo"));
    EXPECT_FALSE(words.weekdayWords[0].contains("日"));
    // Some locales write abbreviations with a dot. The sets hold them without it at either end, so
    // one entry serves both spellings.
    for (const auto& set : words.monthWords) {
        for (const auto& word : set.words()) {
            EXPECT_NE(word.front(), '.') << word;
            EXPECT_NE(word.back(), '.') << word;
        }
    }
}

TEST(CalendarWordsTest, MeridiemMarkersStartWithTheAsciiFormsAndGainTheLocalOnes) {
    const auto words = CalendarWords::build({"en", "ko", "zh_Hans", "es"});
    EXPECT_EQ(words.amWords.words()[0], "am");
    EXPECT_EQ(words.amWords.words()[1], "a.m.");
    EXPECT_EQ(words.amWords.words()[2], "a. m.");
    EXPECT_TRUE(words.amWords.contains("오전"));
    EXPECT_TRUE(words.pmWords.contains("下午"));
    // Spanish writes "p. m." with a no-break space, which cleaning turns into a plain space.
    EXPECT_TRUE(words.pmWords.contains("p. m."));
    for (const auto& word : words.pmWords.words()) EXPECT_EQ(word.find("\u00A0"), std::string::npos) << word;
}

TEST(CalendarWordsTest, ProcessWordsIncludeTheFixedLanguages) {
    const auto& words = calendarWords();
    EXPECT_TRUE(words.monthWords[7].contains("august"));
    EXPECT_TRUE(words.monthWords[7].contains("août"));
    EXPECT_TRUE(words.weekdayWords[5].contains("vendredi"));
    // Both calls give the same object, so the words are not built again for each use.
    EXPECT_EQ(&calendarWords(), &words);
}

}  // namespace
}  // namespace quorvel
