#include "core/chat/VoiceNote.h"

#include <functional>

namespace quorvel {

std::optional<std::filesystem::path> VoiceNote::audioFile() const {
    if (!mediaPath) return std::nullopt;
    const auto relative = mediaPath->find_first_not_of('/');
    if (relative == std::string::npos) return mediaRoot;
    return mediaRoot / mediaPath->substr(relative);
}

}  // namespace quorvel

std::size_t std::hash<quorvel::VoiceNote>::operator()(const quorvel::VoiceNote& note) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(note.id));
    mix(std::hash<std::string>{}(note.chat));
    mix(std::hash<bool>{}(note.fromMe));
    mix(std::hash<std::chrono::system_clock::rep>{}(note.date.time_since_epoch().count()));
    mix(std::hash<double>{}(note.duration));
    mix(std::hash<std::optional<std::string>>{}(note.mediaPath));
    mix(std::filesystem::hash_value(note.mediaRoot));
    return seed;
}
