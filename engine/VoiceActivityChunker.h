#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::engine {

struct AudioChunk {
    std::size_t start = 0;  // first sample
    std::size_t end = 0;    // one past the last sample
};

// Cuts a recording at quiet points into chunks of at most `maxSamples`, covering every sample.
// The detector is energy-based: the RMS of 100 ms frames, where a frame is quiet below a tenth of
// the 90th-percentile frame (and always below −54 dBFS). Each cut lies in the middle of the longest
// quiet run in the second half of the chunk being cut, or at its quietest frame when none is quiet.
std::vector<AudioChunk> voiceActivityChunks(std::span<const float> samples, std::size_t maxSamples);

// True when no 100 ms frame reaches −60 dBFS: a muted or unplugged microphone, where the model would
// only guess a word ("you") at what it cannot hear. A whisper is some 20 dB above that.
bool isInaudible(std::span<const float> samples);

}  // namespace quorvel::engine
