#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The form in which transcripts are indexed and queries compared: full case folding ("Straße" and
// "STRASSE" both become "strasse"), then without combining marks ("ç" → "c", "é" → "e").
std::string foldedForSearch(std::string_view text);

// The words of a query as the index compares them, folded; empty for a query of no words.
std::vector<std::string> searchTerms(std::string_view query);

// An FTS5 query that finds every note holding a word that starts with each term; empty for none.
std::string matchExpression(const std::vector<std::string>& terms);

// `text` as rich text, escaped, with every word that starts with one of the terms marked.
QString markedText(std::string_view text, const std::vector<std::string>& terms);

}  // namespace quorvel
