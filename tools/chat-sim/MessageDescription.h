#pragma once

#include "tools/chat-sim/ChatStore.h"
#include "tools/chat-sim/Wording.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace chatsim {

using TimePoint = std::chrono::system_clock::time_point;

// What a screen reader hears for a message row, in WhatsApp's words:
// "Your voice message, Duration: 1 minute, 5 seconds, December 14 at 4:23 PM, Delivered".
std::string describeMessage(const Message& message, Language language);

// The time of day in local time, as the bubble shows it: "4:23 PM" in English, "16:23" elsewhere.
std::string clockTime(TimePoint date, Language language);

// The day of the month and the month's name: "December 14", "14. Dezember".
std::string dayOfMonth(TimePoint date, Language language);

// The label of the day separator: today, yesterday, or the day of the month.
std::string dayLabel(TimePoint date, TimePoint now, Language language);

// A spoken duration of whole seconds: "1 minute, 5 seconds", "1 minuto y 5 segundos".
std::string spokenDuration(std::int64_t seconds, Language language);

// The length a voice bubble shows: "0:08", "1:05", "1:02:03".
std::string playbackLength(double seconds);

// Whole seconds of a duration; unusable values (negative, not finite) count as none.
std::int64_t wholeSeconds(double seconds);

}  // namespace chatsim
