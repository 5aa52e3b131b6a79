#pragma once

#include <QRectF>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A voice-note row of the open chat, as read from its spoken description.
struct VoiceBubble {
    enum class Meridiem { am, pm };

    QRectF frame;
    bool fromMe = false;
    std::vector<std::int64_t> numbers;  // digit runs between the voice-message words and the time
    int hour = 0;                       // as written, not converted by the meridiem
    int minute = 0;
    std::optional<Meridiem> meridiem;
    std::string restBeforeTime;  // lower-cased

    bool operator==(const VoiceBubble&) const = default;
};

// The bubble a row description describes, or nothing when it is not a voice note.
std::optional<VoiceBubble> parseBubble(std::string_view description, const QRectF& rowFrame, const QRectF& tableFrame);

// The a.m./p.m. marker around a time, from the lower-cased texts before and after it.
std::optional<VoiceBubble::Meridiem> detectMeridiem(std::string_view before, std::string_view after);

bool containsNonASCII(std::string_view text);

}  // namespace quorvel
