#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// Whisper's language codes in token order.
inline constexpr std::array<std::string_view, 100> languageCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// The special tokens, and the ordinary ones never to be sampled. A ggml file implies them by its
// vocabulary size (multilingual models have n_vocab − 51765 − 1 language tokens after
// start-of-transcript, English-only ones have none and every id one lower); a hub checkpoint names
// them in its files.
struct SpecialTokens {
    bool multilingual = false;
    int endOfText = 0;
    int startOfTranscript = 0;
    int firstLanguage = 0;
    int languageCount = 0;
    int translate = 0;
    int transcribe = 0;
    int startOfLm = 0;
    int startOfPrevious = 0;
    int noSpeech = 0;
    int noTimestamps = 0;
    int firstTimestamp = 0;
    std::vector<int> suppressTokens;       // at every step
    std::vector<int> beginSuppressTokens;  // at the first step of the text

    static SpecialTokens forVocabularySize(int nVocab);
    bool operator==(const SpecialTokens&) const = default;
    bool isLanguage(int token) const { return token >= firstLanguage && token < firstLanguage + languageCount; }
};

// Turns token ids into text: the model's byte strings concatenated, special tokens left out. The
// vocabulary is the model's own and must outlive the tokenizer.
class Tokenizer {
public:
    Tokenizer(std::span<const std::string> vocabulary, SpecialTokens special);

    const SpecialTokens& special() const { return special_; }
    std::string decode(std::span<const int> tokens) const;
    std::optional<int> languageToken(std::string_view code) const;
    std::string_view languageCode(int token) const;

private:
    std::span<const std::string> vocabulary_;
    SpecialTokens special_;
};

}  // namespace quorvel::engine
