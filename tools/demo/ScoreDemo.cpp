// quorvel-demo-score: for every voice note of the demo home (HOME) that Quorvel has transcribed, the
// words spoken, the transcript and their word error rate; then the rate over all of them.

#include "core/base/Paths.h"
#include "core/chat/SqliteConnection.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WordErrorRate.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>

#include <sqlite3.h>

namespace {

// Measures transcription against known scripts by joining two sources on the note id. The
// transcripts are first loaded whole into a map; main then walks the scripts, looks each one up
// and counts its word errors. The counts are summed and divided only at the end, so long notes
// weigh more than short ones.
struct Row {
    std::string text, language;
};

std::map<std::string, Row> transcripts() {
    std::map<std::string, Row> rows;
    // Opened read-only, so scoring cannot change the store. If opening fails, the empty map makes
    // main report that there are no transcripts and return 1.
    auto db = quorvel::SqliteConnection::open(quorvel::Paths::storeDB(), SQLITE_OPEN_READONLY);
    if (!db) return rows;
    auto select = db->prepare("SELECT id, text, language FROM transcripts");
    while (select && select->step() == SQLITE_ROW) rows[select->text(0)] = {select->text(1), select->text(2)};
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const auto rows = transcripts();
    std::size_t words = 0, errors = 0, notes = 0;
    std::size_t soloWords = 0, soloErrors = 0;
    for (const auto& script : quorvel::fixtures::demoNoteScripts()) {
        const auto found = rows.find(script.id);
        // A script without a transcript is left out of the totals, rather than counted as all
        // wrong.
        if (found == rows.end()) continue;
        const auto reference = quorvel::fixtures::scoredWords(script.words);
        const std::size_t wrong = quorvel::fixtures::wordErrors(reference, quorvel::fixtures::scoredWords(found->second.text));
        std::printf("%s (%s, %s): word error rate %.2f\n  spoken:     %s\n  transcript: [%s] %s\n", script.id.c_str(),
                    script.language.c_str(), script.twoVoices ? "two voices at once" : "one voice",
                    reference.isEmpty() ? 0.0 : double(wrong) / double(reference.size()), script.words.c_str(),
                    found->second.language.c_str(), found->second.text.c_str());
        ++notes;
        words += std::size_t(reference.size());
        errors += wrong;
        // Notes with two voices count only towards the overall rate.
        if (!script.twoVoices) {
            soloWords += std::size_t(reference.size());
            soloErrors += wrong;
        }
    }
    if (notes == 0) {
        std::printf("No demo note has a transcript.\n");
        return 1;
    }
    // Pooled, not averaged: 1 error in 2 words and 1 in 8 give 2/10 = 0.200, not the mean of 0.500
    // and 0.125.
    std::printf("Word error rate over %zu notes (%zu words): %.3f; over the notes of one voice: %.3f\n", notes, words,
                double(errors) / double(words), soloWords ? double(soloErrors) / double(soloWords) : 0.0);
    return 0;
}
