/*
 * Measures loudness in fixed frames and uses it to judge whether a recording can be heard and
 * where to split it. Chunking first derives a quietness threshold from the whole recording, then
 * walks forward, choosing one cut at a time; each cut starts the next chunk, so chunks adjoin
 * without gap or overlap. Cuts fall on frame boundaries.
 */
#include "engine/VoiceActivityChunker.h"

#include <algorithm>
#include <cmath>

namespace quorvel::engine {
namespace {

constexpr std::size_t frameSamples = 1600;  // 100 ms at 16 kHz
constexpr float silenceFloor = 0.002f;      // −54 dBFS
constexpr float relativeThreshold = 0.1f;
constexpr float inaudible = 0.001f;         // −60 dBFS

std::vector<float> frameEnergies(std::span<const float> samples) {
    // Rounds up, so 4000 samples make three frames; the last holds 800 and is averaged over its
    // own length.
    std::vector<float> energies((samples.size() + frameSamples - 1) / frameSamples);
    for (std::size_t f = 0; f < energies.size(); ++f) {
        const std::size_t begin = f * frameSamples, end = std::min(samples.size(), begin + frameSamples);
        double sum = 0;
        for (std::size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
        energies[f] = float(std::sqrt(sum / double(end - begin)));
    }
    return energies;
}

}  // namespace

bool isInaudible(std::span<const float> samples) {
    const std::vector<float> energies = frameEnergies(samples);
    // An empty recording has no frames and counts as inaudible.
    return std::all_of(energies.begin(), energies.end(), [](float e) { return e < inaudible; });
}

std::vector<AudioChunk> voiceActivityChunks(std::span<const float> samples, std::size_t maxSamples) {
    // At least two frames, so that the second half searched below holds at least one.
    const std::size_t maxFrames = std::max<std::size_t>(2, maxSamples / frameSamples);
    const std::vector<float> energies = frameEnergies(samples);
    std::vector<float> sorted = energies;
    float threshold = silenceFloor;
    if (!sorted.empty()) {
        // Works on a copy because nth_element reorders it, while the search needs the energies in
        // time order. For 300 frames the index is 270.
        const auto percentile = sorted.begin() + std::ptrdiff_t(sorted.size() * 9 / 10);
        std::nth_element(sorted.begin(), percentile, sorted.end());
        // A percentile of 0.05 gives a threshold of 0.005; one of 0.01 would give 0.001 and is
        // raised to 0.002.
        threshold = std::max(threshold, relativeThreshold * *percentile);
    }

    std::vector<AudioChunk> chunks;
    std::size_t startFrame = 0;
    while (samples.size() - startFrame * frameSamples > maxSamples) {
        // Search the second half of the longest chunk allowed from here.
        const std::size_t first = startFrame + maxFrames / 2, last = startFrame + maxFrames;  // cut before frame `last` at most
        std::size_t bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
        for (std::size_t f = first; f < last; ++f) {
            if (energies[f] < threshold) {
                if (runLength++ == 0) runStart = f;
                // The strict comparison keeps the earlier of two equally long runs.
                if (runLength > bestLength) bestStart = runStart, bestLength = runLength;
            } else {
                runLength = 0;
            }
        }
        std::size_t cut;
        if (bestLength > 0) {
            // A run of 11 frames from frame 200 is cut before frame 205.
            cut = bestStart + bestLength / 2;
        } else {
            cut = std::size_t(std::min_element(energies.begin() + std::ptrdiff_t(first), energies.begin() + std::ptrdiff_t(last)) -
                              energies.begin());
        }
        // Every pass must advance by a frame, or the loop would not end.
        cut = std::max(cut, startFrame + 1);
        chunks.push_back({startFrame * frameSamples, cut * frameSamples});
        startFrame = cut;
    }
    // The rest fits in one chunk; an empty recording yields a single empty one.
    chunks.push_back({startFrame * frameSamples, samples.size()});
    return chunks;
}

}  // namespace quorvel::engine
