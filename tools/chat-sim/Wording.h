#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chatsim {

enum class Language { en, de, es, fr, pt, it };

// What WhatsApp writes in one UI language.
struct Wording {
    const char* code;
    const char* voiceMessage;      // a received note
    const char* yourVoiceMessage;  // a note the user sent
    const char* durationLabel;
    const char* delivered;
    const char* hour;
    const char* hours;
    const char* minute;
    const char* minutes;
    const char* second;
    const char* seconds;
    const char* lastJoin;   // between the last two parts of a duration
    const char* dayFormat;  // "%d" the day of the month, "%m" the month's name
    const char* dayAndTime; // "%d" the day, "%t" the time of day
    bool twelveHourClock;
    bool paddedHour;
    std::array<const char*, 12> months;
    const char* today;
    const char* yesterday;
    const char* chats;
    const char* search;
    const char* typeAMessage;
    const char* messagesIn;  // the message table's description, before the chat's name
    const char* photo;
    const char* video;
};

const Wording& wordingFor(Language language);
const std::vector<Language>& allLanguages();
std::optional<Language> languageForCode(std::string_view code);

// The pieces of WhatsApp's translation file for `language`: piece k of every language translates
// piece k of English.
std::vector<std::string> translationPieces(Language language);

}  // namespace chatsim
