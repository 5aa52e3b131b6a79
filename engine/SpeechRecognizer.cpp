/*
 * Runs a recording through the model: it settles the language, splits the samples into chunks, and
 * for each chunk computes a mel spectrogram that is decoded window by window. The log-mel buffer,
 * the logit source and the window decoder are shared by all windows, so each window must be loaded
 * into the source before it is decoded, and one object handles one transcription at a time. A stop
 * request ends the run without partial results.
 */
#include "engine/SpeechRecognizer.h"

#include "engine/EngineError.h"
#include "engine/VoiceActivityChunker.h"

#include <algorithm>

namespace quorvel::engine {

// The source and tokenizer are kept by reference and must outlive this object. The buffer size is
// taken from mel_, not from the parameter, which has been moved from by then.
SpeechRecognizer::SpeechRecognizer(LogitSource& source, const Tokenizer& tokenizer, MelSpectrogram mel, int textContext)
    : source_(source),
      tokenizer_(tokenizer),
      mel_(std::move(mel)),
      windowDecoder_(source, tokenizer, textContext),
      window_(std::size_t(mel_.bins()) * windowFrames) {}

Outcome<std::vector<TranscriptionResult>> SpeechRecognizer::transcribe(std::span<const float> samples,
                                                                        const DecodingOptions& options,
                                                                        std::stop_token stop) {
    std::optional<int> languageToken;
    // For a model that is not multilingual the token stays empty, whatever language was asked for.
    if (options.language && tokenizer_.special().multilingual) {
        languageToken = tokenizer_.languageToken(*options.language);
        if (!languageToken) return EngineError::unknownLanguage(*options.language);
    }
    std::vector<AudioChunk> chunks = {{0, samples.size()}};
    if (options.chunking == ChunkingStrategy::voiceActivity) chunks = voiceActivityChunks(samples, windowSamples);

    // One generator serves all chunks in turn, so the draws made in one chunk affect those of the
    // next.
    std::mt19937_64 random(options.seed);
    std::vector<TranscriptionResult> results;
    for (const AudioChunk& chunk : chunks) {
        auto result = transcribeStretch(samples.subspan(chunk.start, chunk.end - chunk.start), options, languageToken, random, stop);
        // Drops the chunks already finished as well.
        if (!result) return Cancelled{};
        results.push_back(std::move(*result));
    }
    return results;
}

// The language token is a copy, so a language found in one chunk does not carry over to the next.
// An empty return means cancelled.
std::optional<TranscriptionResult> SpeechRecognizer::transcribeStretch(std::span<const float> samples,
                                                                       const DecodingOptions& options,
                                                                       std::optional<int> languageToken,
                                                                       std::mt19937_64& random, const std::stop_token& stop) {
    TranscriptionResult result;
    result.language = options.language.value_or("en");
    if (stop.stop_requested()) return std::nullopt;
    // Silence gives a result with no text and no windows, in the requested language or "en".
    if (isInaudible(samples)) return result;
    const Mel mel = mel_.compute(samples);
    // With windows of 3000 frames, 7000 content frames are decoded at 0, 3000 and 6000.
    for (int seek = 0; seek < mel.contentFrames; seek += windowFrames) {
        if (stop.stop_requested()) return std::nullopt;
        mel.window(seek, window_);
        source_.beginWindow(window_);
        auto window = windowDecoder_.decode(options, languageToken, random, stop);
        if (!window) return std::nullopt;
        if (seek == 0) {
            // The first window's language holds for the rest of the stretch.
            result.language = window->language;
            if (tokenizer_.special().multilingual) languageToken = tokenizer_.languageToken(window->language);
        }
        // A skipped window adds no text but is still listed among the windows.
        if (!window->skipped) result.text += window->text;
        result.windows.push_back(std::move(*window));
    }
    return result;
}

}  // namespace quorvel::engine
