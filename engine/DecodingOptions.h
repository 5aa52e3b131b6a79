#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::engine {

enum class DecodingTask { transcribe, translate };
enum class ChunkingStrategy { none, voiceActivity };

// How a recording is decoded. The defaults are the transcriber's choice. The prompt is always
// prefilled (start of transcript, language, task, no timestamps), no timestamps are predicted and
// special tokens never reach the text.
struct DecodingOptions {
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;  // absent: detected from the audio
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    std::optional<int> sampleLength;  // absent: as many tokens as the text context allows
    int topK = 5;  // above temperature 0, sampled from the k likeliest tokens: at least 1, any larger k is all of them
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    // The model's own lists of tokens never to sample (non-speech symbols) and never to begin with
    // (a blank, end of text). The transcriber leaves both off.
    bool suppressTokens = false;
    bool suppressBlank = false;
    ChunkingStrategy chunking = ChunkingStrategy::none;
    std::uint64_t seed = 0;  // of the sampler used above temperature 0
};

// One 30-second window as it was finally decoded.
struct WindowResult {
    std::vector<int> tokens;
    std::string text;
    float temperature = 0;
    int attempts = 0;
    float averageLogProbability = 0;
    float firstTokenLogProbability = 0;
    float compressionRatio = 0;
    float noSpeechProbability = 0;
    std::string language;
    bool skipped = false;  // judged silent: its text is left out
};

// The text of one stretch of audio (the whole recording, or one voice-activity chunk).
struct TranscriptionResult {
    std::string text;
    std::string language;
    std::vector<WindowResult> windows;
};

}  // namespace quorvel::engine
