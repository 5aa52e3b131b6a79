#include "core/chat/ChatName.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(ChatNameTest, CleanChatNameRemovesMarksUnifiesSpacesAndTrims) {
    const Case cases[] = {
        {"Anna", "Anna"},
        {"\u200EAnna Berg\u00A0", "Anna Berg"},
        {"\u2068+49 151 2345678\u2069", "+49 151 2345678"},
        {"\u202A\u200FMama\u202C", "Mama"},
        {"Team\u202FBlue", "Team Blue"},
        {"\t Ana  Lu \u3000", "Ana  Lu"},  // inner spacing stays; ideographic space is a space separator
        {"anna", "anna"},                   // case stays
        {"\nAnna\n", "\nAnna\n"},           // line breaks are not trimmed
        {"\u00A0\u200E \u202F", ""},
        {"", ""},
        {"Jos\xC3\xA9 \xFF", "Jos\xC3\xA9 \xFF"},  // a malformed byte is kept, not dropped
    };
    for (const auto& c : cases) EXPECT_EQ(cleanChatName(c.input), c.expected) << "input: " << c.input;
}

TEST(ChatNameTest, PhoneDigitsKeepsNumeralsOfAnyScriptUnlessTextHasLetters) {
    const Case cases[] = {
        {"+49 (151) 234-5678", "491512345678"},
        {"+1 415\u00A0555\u20110100", "14155550100"},
        {"\u0661\u0662\u0663 45", "\u0661\u0662\u066345"},  // Arabic-Indic digits count as digits
        {"Team 42", ""},
        {"\u0410\u043D\u044F 7", ""},  // Cyrillic letters
        {"+-() ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(phoneDigits(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
}  // namespace quorvel
