/*
 * Turns the window held by the logit source into text: the prompt goes in first, then tokens are
 * picked one by one from the logits that come back. decode() runs the prompt once and keeps the
 * resulting logits; attempt() starts from a copy of them at each temperature, and choose() picks a
 * token from the current logits. A retry goes back to the position right after the prompt, so the
 * source must accept positions it has already been given. The member buffers are shared, so a
 * decoder serves one call at a time.
 */
#include "engine/WindowDecoder.h"

#include "core/base/Precondition.h"
#include "engine/Kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <zlib.h>

namespace quorvel::engine {

WindowDecoder::WindowDecoder(LogitSource& source, const Tokenizer& tokenizer, int textContext)
    : source_(source), tokenizer_(tokenizer), textContext_(textContext) {}

// Text size over zlib size, so repetition scores high: 1000 bytes packed into 250 give 4.0. Empty
// text and a failed compression give 0.
float WindowDecoder::compressionRatio(const std::string& text) {
    if (text.empty()) return 0.0f;
    // The worst-case size for the buffer; compress2 then replaces it with the length really
    // written, which the ratio uses.
    uLongf size = compressBound(uLong(text.size()));
    std::vector<Bytef> compressed(size);
    if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return 0.0f;
    }
    return float(text.size()) / float(size);
}

int WindowDecoder::choose(float temperature, int topK, std::mt19937_64& random) {
    // Greedy: the first maximum wins, so the lower id is taken among equals, and neither topK nor
    // random plays a part.
    if (temperature <= 0.0f) return int(std::max_element(logits_.begin(), logits_.end()) - logits_.begin());
    // The k most likely tokens (the lower id first among equals), then one of them in proportion
    // to exp(logit / temperature). The k so far are a heap whose top is the least likely of them,
    // so most tokens cost one comparison.
    const std::size_t k = std::min(std::size_t(topK), logits_.size());
    const auto likelier = [this](int a, int b) {
        const float la = logits_[std::size_t(a)], lb = logits_[std::size_t(b)];
        return la > lb || (la == lb && a < b);
    };
    ranked_.clear();
    for (int i = 0; i < int(logits_.size()); ++i) {
        if (ranked_.size() == k) {
            // With k = 2 and logits 1, 3, 2, token 2 beats token 0 at the front and takes its
            // place, leaving tokens 1 and 2.
            if (!likelier(i, ranked_.front())) continue;
            std::pop_heap(ranked_.begin(), ranked_.end(), likelier);
            ranked_.pop_back();
        }
        ranked_.push_back(i);
        std::push_heap(ranked_.begin(), ranked_.end(), likelier);
    }
    std::sort_heap(ranked_.begin(), ranked_.end(), likelier);
    weights_.resize(k);
    const float top = logits_[std::size_t(ranked_[0])];
    // Measured from the top logit, the largest weight is exp(0) = 1, so a low temperature cannot
    // overflow. Logits 2 and 1 at temperature 0.5 weigh 1 and 0.135, about 88% and 12%.
    for (std::size_t j = 0; j < k; ++j) weights_[j] = std::exp((logits_[std::size_t(ranked_[j])] - top) / temperature);
    std::discrete_distribution<int> pick(weights_.begin(), weights_.end());
    return ranked_[std::size_t(pick(random))];
}

std::optional<WindowDecoder::Attempt> WindowDecoder::attempt(float temperature, int promptLength, int sampleLength,
                                                             const DecodingOptions& options, std::mt19937_64& random,
                                                             const std::stop_token& stop) {
    const int topK = options.topK;
    const bool suppress = options.suppressTokens;
    const bool suppressBlank = options.suppressBlank;
    const SpecialTokens& special = tokenizer_.special();
    const float negativeInfinity = -std::numeric_limits<float>::infinity();
    Attempt result;
    logits_ = promptLogits_;
    scratch_.resize(logits_.size());
    for (int step = 0; step < sampleLength; ++step) {
        if (stop.stop_requested()) return std::nullopt;
        // Control tokens never belong in the text; only end of text may follow.
        std::fill(logits_.begin() + special.endOfText + 1, logits_.end(), negativeInfinity);
        if (suppress) {
            for (int id : special.suppressTokens) logits_[std::size_t(id)] = negativeInfinity;
        }
        // These ids are barred from the first token alone; the next step brings fresh logits in
        // which they are allowed again.
        if (step == 0 && suppressBlank) {
            for (int id : special.beginSuppressTokens) logits_[std::size_t(id)] = negativeInfinity;
        }
        // Log-softmax in two steps: with the maximum moved to 0 the exponentials cannot overflow
        // and their sum is about 1 or more. Logits 2 and 1 become 0 and -1, the sum is 1.368, and
        // the log probabilities are -0.313 and -1.313.
        const float maximum = *std::max_element(logits_.begin(), logits_.end());
        for (float& v : logits_) v -= maximum;
        kernels::exp(logits_.data(), scratch_.data(), logits_.size());
        float sum = 0;
        for (float v : scratch_) sum += v;
        const float logNormaliser = std::log(sum);

        const int token = choose(temperature, topK, random);
        // Taken at temperature 1 whatever temperature the token was drawn at, so different
        // attempts can be held against the same threshold.
        const float logProbability = logits_[std::size_t(token)] - logNormaliser;
        if (step == 0) result.firstTokenLogProbability = logProbability;
        result.sumLogProbability += logProbability;
        // End of text has been counted in the sum but is not kept as a token.
        if (token == special.endOfText) break;
        result.tokens.push_back(token);
        if (step + 1 == sampleLength) break;
        // Positions go on from the prompt: after a prompt at 0 to 3, the token of step 0 goes in
        // at position 4.
        const auto next = source_.forward(std::span(&token, 1), promptLength + step);
        logits_.assign(next.begin(), next.end());
    }
    return result;
}

std::optional<WindowResult> WindowDecoder::decode(const DecodingOptions& options, std::optional<int> languageToken,
                                                  std::mt19937_64& random, std::stop_token stop) {
    // choose() reads the best of its k candidates, so there must be at least one.
    QUORVEL_EXPECTS(options.topK >= 1);
    const SpecialTokens& special = tokenizer_.special();
    WindowResult window;

    // The first position alone gives the language and the chance that the window holds no speech.
    const int start = special.startOfTranscript;
    const auto first = source_.forward(std::span(&start, 1), 0);
    scratch_.resize(first.size());
    const float firstMax = *std::max_element(first.begin(), first.end());
    for (std::size_t i = 0; i < first.size(); ++i) scratch_[i] = first[i] - firstMax;
    kernels::exp(scratch_.data(), scratch_.data(), scratch_.size());
    float total = 0;
    for (float v : scratch_) total += v;
    window.noSpeechProbability = scratch_[std::size_t(special.noSpeech)] / total;
    // Language tokens have consecutive ids from firstLanguage, so the likeliest is found within
    // that range. A language given by the caller is not overruled.
    if (!languageToken && special.multilingual) {
        const auto begin = first.begin() + special.firstLanguage;
        languageToken = special.firstLanguage + int(std::max_element(begin, begin + special.languageCount) - begin);
    }
    window.language = special.multilingual ? std::string(tokenizer_.languageCode(*languageToken)) : "en";

    std::vector<int> prompt;
    if (special.multilingual) {
        prompt.push_back(*languageToken);
        prompt.push_back(options.task == DecodingTask::translate ? special.translate : special.transcribe);
    }
    prompt.push_back(special.noTimestamps);
    const auto after = source_.forward(prompt, 1);
    promptLogits_.assign(after.begin(), after.end());
    const int promptLength = 1 + int(prompt.size());
    // With a text context of 448 and a prompt of 4, the default is 224 tokens and a request for
    // 1000 is cut to 444.
    const int sampleLength =
        std::max(1, std::min(options.sampleLength.value_or(textContext_ / 2), textContext_ - promptLength));

    // A fallback count of 0 still gives one attempt. Each round overwrites the window, so if every
    // attempt fails the last one is returned.
    for (int i = 0; i <= options.temperatureFallbackCount; ++i) {
        const float temperature = options.temperature + float(i) * options.temperatureIncrementOnFallback;
        auto result = attempt(temperature, promptLength, sampleLength, options, random, stop);
        if (!result) return std::nullopt;
        window.tokens = std::move(result->tokens);
        window.text = tokenizer_.decode(window.tokens);
        window.temperature = temperature;
        window.attempts = i + 1;
        // The one added stands for end of text, and keeps the divisor above zero when there are no
        // tokens.
        window.averageLogProbability = result->sumLogProbability / float(window.tokens.size() + 1);
        window.firstTokenLogProbability = result->firstTokenLogProbability;
        window.compressionRatio = compressionRatio(window.text);

        // A silent window is not retried: its text is dropped below.
        const bool silent = options.noSpeechThreshold && window.noSpeechProbability > *options.noSpeechThreshold &&
                            !(options.logProbThreshold && window.averageLogProbability > *options.logProbThreshold);
        // A likely silence is overruled by text whose average beats the log probability threshold.
        // The flag leaves tokens and text in place, so a reader of the window has to check it.
        window.skipped = silent;
        bool needsFallback = false;
        if (options.compressionRatioThreshold && window.compressionRatio > *options.compressionRatioThreshold) needsFallback = true;
        if (options.logProbThreshold && window.averageLogProbability < *options.logProbThreshold) needsFallback = true;
        // Only the first attempt answers to its first token: greedy took the likeliest, so no sampled
        // first token is likelier, and the rule would reject every fallback and keep the last, most
        // random one.
        if (i == 0 && options.firstTokenLogProbThreshold &&
            window.firstTokenLogProbability < *options.firstTokenLogProbThreshold) {
            needsFallback = true;
        }
        if (silent || !needsFallback) break;
    }
    return window;
}

}  // namespace quorvel::engine
