#pragma once

#include "engine/DecodingOptions.h"
#include "engine/LogitSource.h"
#include "engine/Tokenizer.h"

#include <optional>
#include <random>
#include <stop_token>
#include <vector>

namespace quorvel::engine {

// Decodes the window the logit source has just encoded: the prefilled prompt, then tokens until
// end of text, retried at rising temperatures while the result looks like a failure (too
// repetitive, too unlikely, or an unlikely first token) and the window is not silent.
class WindowDecoder {
public:
    WindowDecoder(LogitSource& source, const Tokenizer& tokenizer, int textContext);

    // `languageToken` absent: detected from the window. Empty when `stop` was requested.
    std::optional<WindowResult> decode(const DecodingOptions& options, std::optional<int> languageToken,
                                       std::mt19937_64& random, std::stop_token stop);

    static float compressionRatio(const std::string& text);

private:
    struct Attempt {
        std::vector<int> tokens;
        float sumLogProbability = 0;
        float firstTokenLogProbability = 0;
    };

    std::optional<Attempt> attempt(float temperature, int promptLength, int sampleLength, const DecodingOptions& options,
                                   std::mt19937_64& random, const std::stop_token& stop);
    int choose(float temperature, int topK, std::mt19937_64& random);

    LogitSource& source_;
    const Tokenizer& tokenizer_;
    int textContext_;
    std::vector<float> promptLogits_, logits_, scratch_;
    std::vector<int> ranked_;
    std::vector<double> weights_;
};

}  // namespace quorvel::engine
