#pragma once

#include "core/base/Outcome.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

// A voice note read window by window, so that only one window of samples is in memory however long
// the note is: an Ogg/Opus note keeps its packets and decodes each window from them. Files that go
// through the general audio-file loader are read whole (within `maxSamples`) and handed out in
// windows. Open and read on one thread at a time.
class AudioWindows {
public:
    // The same routes, errors and bound as `AudioLoader::load16kMono`.
    static Outcome<std::shared_ptr<AudioWindows>> open(const std::filesystem::path& path,
                                                       std::optional<std::size_t> maxSamples = std::nullopt);
    virtual ~AudioWindows() = default;

    // The note's length in 16 kHz samples as its stream declares it; the decoded length may differ slightly.
    virtual std::size_t expectedSamples() const = 0;
    // Samples [from, from + count), fewer at the end, none past it.
    virtual Outcome<std::vector<float>> read(std::size_t from, std::size_t count) = 0;
};

}  // namespace quorvel
