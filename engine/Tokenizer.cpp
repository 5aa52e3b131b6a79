/*
 * Derives the special-token ids from a vocabulary size, turns token ids back into text, and maps
 * language codes to tokens and back. The special tokens a tokenizer is built with decide which ids
 * decode to text and how much of the language table applies.
 */
#include "engine/Tokenizer.h"

#include <algorithm>

namespace quorvel::engine {

SpecialTokens SpecialTokens::forVocabularySize(int nVocab) {
    SpecialTokens t;
    t.multilingual = nVocab >= 51865;
    t.endOfText = t.multilingual ? 50257 : 50256;
    t.startOfTranscript = t.endOfText + 1;
    t.firstLanguage = t.startOfTranscript + 1;
    // 51865 gives 99 languages, so translate becomes 50259 + 99 = 50358; 51866 gives 100 and
    // 50359. The table's length caps the count.
    t.languageCount = t.multilingual ? std::min<int>(nVocab - 51765 - 1, int(languageCodes.size())) : 0;
    // English-only files keep the ids of a 99-language model for the tokens after the languages.
    t.translate = t.multilingual ? t.firstLanguage + t.languageCount : 50357;
    t.transcribe = t.translate + 1;
    t.startOfLm = t.translate + 2;
    t.startOfPrevious = t.translate + 3;
    t.noSpeech = t.translate + 4;
    t.noTimestamps = t.translate + 5;
    t.firstTimestamp = t.translate + 6;
    return t;
}

Tokenizer::Tokenizer(std::span<const std::string> vocabulary, SpecialTokens special)
    : vocabulary_(vocabulary), special_(std::move(special)) {}

std::string Tokenizer::decode(std::span<const int> tokens) const {
    std::string text;
    for (int token : tokens) {
        // Ids from end-of-text upwards give no text, and ids outside the vocabulary are skipped.
        if (token < 0 || token >= special_.endOfText || std::size_t(token) >= vocabulary_.size()) continue;
        text += vocabulary_[std::size_t(token)];
    }
    return text;
}

std::optional<int> Tokenizer::languageToken(std::string_view code) const {
    // Only the model's own languages are searched: with 99 of them "yue" is not found, and an
    // English-only model finds none, not even "en".
    const auto found = std::find(languageCodes.begin(), languageCodes.begin() + special_.languageCount, code);
    if (found == languageCodes.begin() + special_.languageCount) return std::nullopt;
    return special_.firstLanguage + int(found - languageCodes.begin());
}

std::string_view Tokenizer::languageCode(int token) const {
    return special_.isLanguage(token) ? languageCodes[std::size_t(token - special_.firstLanguage)] : std::string_view("en");
}

}  // namespace quorvel::engine
