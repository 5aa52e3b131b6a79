#pragma once

#include <array>
#include <string>
#include <vector>

namespace quorvel {

// Insertion-ordered set of lower-cased words.
class WordSet {
public:
    WordSet() = default;
    WordSet(std::initializer_list<std::string> words);
    void add(const std::string& word);
    bool contains(const std::string& word) const;
    const std::vector<std::string>& words() const { return words_; }

private:
    std::vector<std::string> words_;
};

// Month names, weekday names and a.m./p.m. markers of the user's languages and of the languages
// WhatsApp is most used in, for reading dates and times in bubble descriptions.
struct CalendarWords {
    std::array<WordSet, 12> monthWords;   // index 0 = January
    std::array<WordSet, 7> weekdayWords;  // index 0 = Sunday
    WordSet amWords{"am", "a.m.", "a. m."};
    WordSet pmWords{"pm", "p.m.", "p. m."};

    // The locales whose words are collected, in order, without duplicates.
    static std::vector<std::string> localeIdentifiers(const std::string& current,
                                                      const std::vector<std::string>& preferredLanguages);
    static CalendarWords build(const std::vector<std::string>& localeIdentifiers);
};

// Computed once per process for the current locale and the user's preferred languages.
const CalendarWords& calendarWords();

}  // namespace quorvel
