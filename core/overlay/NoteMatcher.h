#pragma once

#include "core/chat/VoiceNote.h"
#include "core/chatwindow/VoiceBubble.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel {

// The notes of one chat with the calendar facts of each date worked out once, in the user's
// calendar and time zone, so that matching many bubbles against them stays cheap.
class MatchableNotes {
public:
    struct Facts {
        int year = 0;
        int month = 0;
        int day = 0;
        int weekday = 0;  // 1 = Sunday
        int hour = 0;
        int minute = 0;
        std::chrono::system_clock::time_point dayStart;
    };

    explicit MatchableNotes(std::vector<VoiceNote> notes);

    const std::vector<VoiceNote>& notes() const { return notes_; }
    // Absent when the calendar cannot place the note's date; such a note matches nothing.
    const std::optional<Facts>& facts(size_t index) const { return facts_[index]; }
    // Indices of the notes whose time of day is hour:minute, in list order.
    const std::vector<size_t>& atTime(int hour, int minute) const;

private:
    std::vector<VoiceNote> notes_;
    std::vector<std::optional<Facts>> facts_;
    // By minute of the day: a bubble's hour and minute leave only a few notes to score, however
    // long the chat.
    std::array<std::vector<size_t>, 24 * 60> byTime_;
};

// The note of the open chat that a bubble shows, or nothing.
std::optional<VoiceNote> matchNote(const VoiceBubble& bubble, const MatchableNotes& notes,
                                   const std::unordered_set<std::string>& excluding,
                                   std::chrono::system_clock::time_point now);
std::optional<VoiceNote> matchNote(const VoiceBubble& bubble, const std::vector<VoiceNote>& notes,
                                   const std::unordered_set<std::string>& excluding,
                                   std::chrono::system_clock::time_point now);
// The same match, without copying: a note of `notes`, or null. `excluding` holds notes whose ids
// are taken.
const VoiceNote* findNote(const VoiceBubble& bubble, const MatchableNotes& notes, std::span<const VoiceNote* const> excluding,
                          std::chrono::system_clock::time_point now);

// The score `note` gets as the bubble's note, or nothing when it is no candidate at all (other side,
// other time, a duration that does not explain the numbers, or a negative score).
std::optional<int> noteScore(const VoiceBubble& bubble, const VoiceNote& note, std::chrono::system_clock::time_point now);

// `whole` (an integral value such as a rounded duration) as an integer, or nothing when no 64-bit
// integer holds it: infinities, NaN and values beyond 2^63, which a damaged database can hold.
std::optional<std::int64_t> wholeSeconds(double whole);

// The numbers WhatsApp prints for a duration: hours, minutes, seconds, each only when present.
std::vector<std::int64_t> durationNumbers(std::int64_t seconds);

// The maximal runs of letters and numbers in `text`.
std::unordered_set<std::string> wordSet(std::string_view text);

}  // namespace quorvel
