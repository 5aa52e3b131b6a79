#include "core/chat/VoiceNote.h"

#include <algorithm>
#include <functional>
#include <system_error>

namespace quorvel {

namespace {

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
    // Compares whole path components, so "/a/media2" is not within "/a/media" as a string prefix
    // test would claim; the root itself counts as within.
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace

std::optional<std::filesystem::path> VoiceNote::audioFile() const {
    auto found = findAudioFile();
    if (!found.hasValue()) return std::nullopt;
    return std::move(found).value();
}

Outcome<std::filesystem::path> VoiceNote::findAudioFile() const {
    if (!mediaPath) return Error{"wa", 3, "The voice note has not been downloaded"};
    const Error outside{"wa", 2, "The voice note's file lies outside WhatsApp's media folder"};
    const auto relative = mediaPath->find_first_not_of('/');
    if (relative == std::string::npos) return mediaRoot;
    const auto file = (mediaRoot / mediaPath->substr(relative)).lexically_normal();
    if (!isWithin(file, mediaRoot.lexically_normal())) return outside;
    // The database is another program's file: a path that climbs out through a link leads to no
    // file of ours.
    std::error_code error;
    const auto resolvedRoot = std::filesystem::weakly_canonical(mediaRoot, error);
    const auto resolvedFile = error ? file : std::filesystem::weakly_canonical(file, error);
    if (error) return Error{"POSIX", error.value(), "WhatsApp's media folder cannot be read: " + error.message()};
    if (!isWithin(resolvedFile, resolvedRoot)) return outside;
    return file;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::VoiceNote>::operator()(const quorvel::VoiceNote& note) const noexcept {
    std::size_t seed = 0;
    // Each step depends on the seed so far, so swapping the values of `id` and `chat` generally
    // changes the hash.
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
