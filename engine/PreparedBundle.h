#pragma once

#include "engine/WhisperModel.h"

#include <filesystem>
#include <string_view>

namespace quorvel::engine {

// The file extension of prepared bundles, which the cached-model lookup searches for.
inline constexpr std::string_view preparedBundleExtension = "qvmodel";

// A model prepared for this machine: one file holding the hyper-parameters, the vocabulary and
// every array of the engine's layout, each 64-byte aligned, so that loading reads it as it is, and
// a checksum of it all.
namespace preparedBundle {

// Writes through a temporary file and renames it, so a bundle is either whole or absent.
// Throws std::system_error when the file cannot be written.
void write(const WhisperModel& model, const std::filesystem::path& path);

// Reads the bundle into memory of its own (a file changed later cannot touch a loaded model) and
// checks it; throws ModelFormatError when it is not a complete, intact bundle.
WhisperModel map(const std::filesystem::path& path);

}  // namespace preparedBundle
}  // namespace quorvel::engine
