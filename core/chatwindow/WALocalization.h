#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel {

// The phrase "voice message" in every language WhatsApp speaks, read from WhatsApp's own
// translation files.
class WALocalization {
public:
    static constexpr const char* valuesFileName = "Localizable.localite.values";
    static const std::vector<std::string> fallbackWords;

    // Lower-cased phrases, longest first. Computed once per process on first use; callers that
    // arrive while it runs wait for it.
    static const std::vector<std::string>& voiceMessageWords();

    // Starts the computation on a background thread and returns at once.
    static void preload();

    // WhatsApp's resources folder, as the workspace knows it.
    static std::filesystem::path resourcesFolder();

    // The computation itself, for a given resources folder.
    static std::vector<std::string> loadVoiceMessageWords(const std::filesystem::path& resources);

    // The zero-separated pieces of a values file, leading zero bytes skipped.
    static std::vector<std::string> splitPieces(const std::string& bytes);
};

}  // namespace quorvel
