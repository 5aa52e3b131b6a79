/*
 * Brings note text and typed queries to the same folded words, so that a query matches whatever
 * its case or accents. A query passes through searchTerms, whose terms go to matchExpression for
 * the index and to markedText for display. Both cut words with wordsOf and fold with folded, so
 * what is marked follows the same rules as what is searched.
 */
#include "core/voicenotes/SearchText.h"

#include "core/base/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace quorvel {

namespace {

// What the index's tokenizer (unicode61) takes as part of a word: letters, numbers, private use.
bool isWordCharacter(UChar32 c) {
    // Combining marks count too, so a letter stored as "e" plus a separate accent stays inside one
    // word when markedText cuts the unfolded text.
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK | U_GC_MN_MASK | U_GC_MC_MASK)) != 0;
}

icu::UnicodeString folded(const icu::UnicodeString& text) {
    // The order matters: "É" folds to "é", decomposes to "e" and an accent, and loses the accent.
    // If the normalizer fails, the text is only case-folded and keeps its accents.
    icu::UnicodeString caseFolded(text);
    caseFolded.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return caseFolded;
    const auto decomposed = nfd->normalize(caseFolded, status);
    if (U_FAILURE(status)) return caseFolded;
    icu::UnicodeString bare;
    for (int32_t at = 0; at < decomposed.length();) {
        const UChar32 c = decomposed.char32At(at);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        at += U16_LENGTH(c);
    }
    return bare;
}

struct Word {
    // A half-open range of UTF-16 offsets, valid only for the string given to wordsOf.
    int32_t start;
    int32_t end;
};

std::vector<Word> wordsOf(const icu::UnicodeString& text) {
    std::vector<Word> words;
    int32_t at = 0;
    while (at < text.length()) {
        const UChar32 c = text.char32At(at);
        if (!isWordCharacter(c)) {
            at += U16_LENGTH(c);
            continue;
        }
        const int32_t start = at;
        while (at < text.length() && isWordCharacter(text.char32At(at))) at += U16_LENGTH(text.char32At(at));
        words.push_back({start, at});
    }
    return words;
}

QString escaped(const icu::UnicodeString& text) {
    return QString::fromUtf16(text.getBuffer(), text.length()).toHtmlEscaped();
}

}  // namespace

std::string foldedForSearch(std::string_view text) { return unicode::toUtf8(folded(unicode::fromUtf8(text))); }

std::vector<std::string> searchTerms(std::string_view query) {
    const auto text = folded(unicode::fromUtf8(query));
    std::vector<std::string> terms;
    for (const auto& word : wordsOf(text)) {
        auto term = unicode::toUtf8(text.tempSubStringBetween(word.start, word.end));
        // Repeats are dropped and the first place kept: "The cat the" gives "the", "cat".
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    }
    return terms;
}

std::string matchExpression(const std::vector<std::string>& terms) {
    std::string expression;
    for (const auto& term : terms) {
        if (!expression.empty()) expression += ' ';
        // Quoted, a term is never read as an operator ("and", "near"); words hold no quote.
        expression += '"' + term + "\"*";
    }
    return expression;
}

QString markedText(std::string_view text, const std::vector<std::string>& terms) {
    const auto original = unicode::fromUtf8(text);
    QString marked;
    int32_t written = 0;
    for (const auto& word : wordsOf(original)) {
        // Folded one word at a time, because folding can change the length ("ß" becomes "ss") and
        // offsets in folded text would not fit the original.
        const auto foldedWord = unicode::toUtf8(folded(original.tempSubStringBetween(word.start, word.end)));
        const bool matches = std::any_of(terms.begin(), terms.end(),
                                         [&](const std::string& term) { return foldedWord.starts_with(term); });
        if (!matches) continue;
        // Everything since the last mark, unmatched words included, goes out escaped before this
        // one.
        marked += escaped(original.tempSubStringBetween(written, word.start));
        marked += QStringLiteral("<span style=\"background-color:#ffe27a; color:#000000\">") +
                  escaped(original.tempSubStringBetween(word.start, word.end)) + QStringLiteral("</span>");
        written = word.end;
    }
    marked += escaped(original.tempSubStringBetween(written));
    // Done after escaping, so that the inserted tags stay tags.
    return marked.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

}  // namespace quorvel
