#pragma once

#include "core/base/Outcome.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

// One voice-note message from WhatsApp's database, keyed everywhere by `id`.
struct VoiceNote {
    std::string id;
    std::string chat;
    bool fromMe = false;
    std::chrono::system_clock::time_point date;
    double duration = 0;
    // Relative to `mediaRoot`; absent while WhatsApp has not downloaded the audio.
    std::optional<std::string> mediaPath;
    std::filesystem::path mediaRoot;

    // `mediaRoot` with `mediaPath` appended, or absent when the note has no file. A stored path that
    // starts with "/" still stays inside `mediaRoot`; one that would lead outside it gives no file.
    std::optional<std::filesystem::path> audioFile() const;
    // The same, or why there is none: no file yet, a path that leads outside `mediaRoot`, or a media
    // folder this user cannot look into (then nothing says the file is not there).
    Outcome<std::filesystem::path> findAudioFile() const;

    bool operator==(const VoiceNote&) const = default;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::VoiceNote> {
    std::size_t operator()(const quorvel::VoiceNote& note) const noexcept;
};
