/*
 * Builds the texts shown or spoken for a message: its description, clock time, day label and voice
 * length. Words and patterns come from wordingFor(language); the functions fill in numbers taken
 * from the date in local time or from a duration. describeMessage() joins these pieces and passes
 * the raw duration through wholeSeconds() before it is spoken.
 */
#include "tools/chat-sim/MessageDescription.h"

#include <cmath>
#include <ctime>
#include <vector>

namespace chatsim {

namespace {

// Left-to-right marks, as WhatsApp puts them before each part of a description.
const std::string lrm = "\u200E";

std::tm localTime(TimePoint date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Replaces the first marker found; a pattern without it comes back unchanged. Nested calls search
// the inserted text too, so a value must not contain a marker that is replaced later.
std::string replaced(std::string pattern, const std::string& marker, const std::string& value) {
    const auto at = pattern.find(marker);
    if (at != std::string::npos) pattern.replace(at, marker.size(), value);
    return pattern;
}

std::string counted(std::int64_t amount, const char* one, const char* many) {
    return std::to_string(amount) + " " + (amount == 1 ? one : many);
}

bool sameDay(const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }

}  // namespace

std::int64_t wholeSeconds(double seconds) {
    // The upper limit also keeps the value within what std::llround can return. Halves round up:
    // 64.5 becomes 65.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e12) return 0;
    return std::llround(seconds);
}

std::string clockTime(TimePoint date, Language language) {
    const auto& w = wordingFor(language);
    const auto local = localTime(date);
    const auto minute = twoDigits(local.tm_min);
    if (w.twelveHourClock) {
        // Hours 0 and 12 both show as 12, told apart by AM and PM; 16 shows as 4.
        const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
        return std::to_string(hour) + ":" + minute + "\u202F" + (local.tm_hour < 12 ? "AM" : "PM");
    }
    return (w.paddedHour ? twoDigits(local.tm_hour) : std::to_string(local.tm_hour)) + ":" + minute;
}

std::string dayOfMonth(TimePoint date, Language language) {
    const auto& w = wordingFor(language);
    const auto local = localTime(date);
    // tm_mon counts from 0, so it indexes the month names directly.
    return replaced(replaced(w.dayFormat, "%d", std::to_string(local.tm_mday)), "%m",
                    w.months[static_cast<size_t>(local.tm_mon)]);
}

// Compares calendar days, not elapsed time: a message from 23:50 read at 00:10 is already
// yesterday's.
std::string dayLabel(TimePoint date, TimePoint now, Language language) {
    const auto day = localTime(date);
    if (sameDay(day, localTime(now))) return wordingFor(language).today;
    if (sameDay(day, localTime(now - std::chrono::hours(24)))) return wordingFor(language).yesterday;
    return dayOfMonth(date, language);
}

// Leaves out parts that are zero, so 3605 gives an hour and 5 seconds without minutes; 0 still
// gives a seconds part. Expects a value that is not negative, as wholeSeconds() returns.
std::string spokenDuration(std::int64_t seconds, Language language) {
    const auto& w = wordingFor(language);
    std::vector<std::string> parts;
    if (seconds >= 3600) parts.push_back(counted(seconds / 3600, w.hour, w.hours));
    if (seconds % 3600 >= 60) parts.push_back(counted(seconds % 3600 / 60, w.minute, w.minutes));
    if (seconds % 60 > 0 || parts.empty()) parts.push_back(counted(seconds % 60, w.second, w.seconds));
    std::string spoken = parts.front();
    // The language's own joining text stands before the last part, commas before the others.
    for (size_t i = 1; i < parts.size(); ++i) spoken += (i + 1 == parts.size() ? w.lastJoin : ", ") + parts[i];
    return spoken;
}

std::string playbackLength(double seconds) {
    const auto whole = wholeSeconds(seconds);
    // Minutes are padded only behind an hour: 65 gives "1:05", 3723 gives "1:02:03".
    const auto minutesAndSeconds = std::to_string(whole % 3600 / 60) + ":" + twoDigits(static_cast<int>(whole % 60));
    if (whole < 3600) return minutesAndSeconds;
    return std::to_string(whole / 3600) + ":" + twoDigits(static_cast<int>(whole % 3600 / 60)) + ":" +
           twoDigits(static_cast<int>(whole % 60));
}

std::string describeMessage(const Message& message, Language language) {
    const auto& w = wordingFor(language);
    const auto when = replaced(replaced(w.dayAndTime, "%d", dayOfMonth(message.date, language)), "%t",
                               clockTime(message.date, language));
    std::string description;
    if (message.voiceNote) {
        description = lrm + (message.fromMe ? w.yourVoiceMessage : w.voiceMessage) + ", " + lrm + w.durationLabel + " " +
                      spokenDuration(wholeSeconds(message.duration), language) + ", " + when;
    } else {
        description = message.text + ", " + when;
    }
    if (message.fromMe) description += ", " + lrm + w.delivered;
    return description;
}

}  // namespace chatsim
