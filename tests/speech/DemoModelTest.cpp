/*
 * Measures how well the bundled demo model transcribes synthesised speech that it wasn't trained
 * on. Sentences are read from a tab-separated list, spoken into Opus notes and run through one
 * Transcriber, and each result becomes a Tally of words, errors and detected language. The tallies
 * are summed by language for the printout and then over all clips for the two bounds that decide
 * the test. The model file is checked against its catalogue entry first, so that a mismatch is
 * reported as such and not as poor recognition.
 */
#include "core/speech/Transcriber.h"
#include "engine/BundledModelCopier.h"
#include "tests/support/Await.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/OggOpusWriter.h"
#include "tools/fixtures/SpeechFixture.h"
#include "tools/fixtures/WordErrorRate.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Both bounds apply to the sum over all languages. With 100 words spoken, 20 errors pass and 21
// fail.
constexpr double maximumWordErrorRate = 0.20;
constexpr double minimumLanguageRight = 0.90;

// One line of tools/demo-model/held-out.tsv, which the trainer writes: sentences and voices that
// training never used.
struct Clip {
    // Compared as text with the language the transcriber detects, so the list must use the same
    // codes.
    std::string language;
    std::string voice;
    int wordsPerMinute = 0;
    std::string sentence;
};

// A file that can't be opened gives an empty list, which the test checks for. Each line needs a
// number in its third field: std::stoi throws on an empty line.
std::vector<Clip> heldOutClips() {
    std::ifstream in(fs::path(QUORVEL_SOURCE_DIR) / "tools/demo-model/held-out.tsv");
    std::vector<Clip> clips;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Clip clip;
        std::string speed;
        std::getline(fields, clip.language, '\t');
        std::getline(fields, clip.voice, '\t');
        std::getline(fields, speed, '\t');
        // Read without a delimiter, so the sentence is all that remains of the line.
        std::getline(fields, clip.sentence);
        clip.wordsPerMinute = std::stoi(speed);
        clips.push_back(clip);
    }
    return clips;
}

// Holds sums, not rates, so that long sentences weigh more than short ones: 1 error in 2 words and
// none in 8 give 1/10 = 0.10, not the mean of 0.50 and 0.
struct Tally {
    std::size_t clips = 0, languageRight = 0, words = 0, errors = 0;

    void add(const Tally& other) {
        clips += other.clips;
        languageRight += other.languageRight;
        words += other.words;
        errors += other.errors;
    }
    // With nothing counted, both rates take their worst value, so an empty tally misses the bounds
    // instead of meeting them.
    double wordErrorRate() const { return words ? double(errors) / double(words) : 1.0; }
    double languageRightShare() const { return clips ? double(languageRight) / double(clips) : 0.0; }
};

// The committed demo model on the held-out clips, each spoken by espeak-ng into an Ogg/Opus voice
// note and transcribed as the service does it: the transcriber copies the bundled model into the
// models folder, prepares it, decodes the note and recognises the speech.
TEST(DemoModelTest, RecognisesHeldOutSpeechAndItsLanguage) {
    const auto entry = engine::catalogue::find(engine::demoModelIdentifier);
    ASSERT_TRUE(entry);
    const fs::path bundled = engine::BundledModelCopier().sourceOf(*entry);
    ASSERT_TRUE(fs::exists(bundled)) << bundled.string() << " does not exist: tools/demo-model/train.py writes it, "
                                     << "and it is committed together with its size and SHA-1 in engine/ModelCatalogue.cpp.";
    // Catches a retrained model whose catalogue entry wasn't updated, before any time is spent on
    // transcribing.
    ASSERT_EQ(entry->bytes, fs::file_size(bundled)) << "the size and SHA-1 in engine/ModelCatalogue.cpp must be those of " << bundled.string();
    const auto clips = heldOutClips();
    ASSERT_FALSE(clips.empty()) << "tools/demo-model/held-out.tsv holds no clips";

    Transcriber transcriber(std::string(engine::demoModelIdentifier), nullptr);
    const auto started = test::await(transcriber.start());
    ASSERT_TRUE(started.hasValue()) << (started.isError() ? started.error().description : "cancelled");

    test::TempDir notes;
    // Keeps the languages in the order of the list for printing; the map alone would sort them by
    // code.
    std::vector<std::string> languages;
    std::map<std::string, Tally> byLanguage;
    for (std::size_t n = 0; n < clips.size(); ++n) {
        const Clip& clip = clips[n];
        const auto opus = fixtures::encodeOggOpus(fixtures::spokenOnce(clip.sentence, clip.voice, clip.wordsPerMinute));
        const fs::path note = notes / ("note-" + std::to_string(n) + ".opus");
        test::writeFile(note, std::string(opus.begin(), opus.end()));
        const auto transcript = test::await(transcriber.transcribe(note, 0));
        ASSERT_TRUE(transcript.hasValue()) << clip.sentence << ": " << (transcript.isError() ? transcript.error().description : "cancelled");

        const auto reference = fixtures::scoredWords(clip.sentence);
        // A missing language becomes "?", which matches no code in the list and so counts as
        // wrong.
        const std::string detected = transcript.value().language.value_or("?");
        // Both texts go through scoredWords, so they are compared in the same form.
        const Tally one{1, detected == clip.language ? 1u : 0u, std::size_t(reference.size()),
                        fixtures::wordErrors(reference, fixtures::scoredWords(transcript.value().text))};
        if (one.errors > 0 || one.languageRight == 0) {
            std::printf("  %s %-22s \"%s\" -> [%s] \"%s\"\n", clip.language.c_str(), clip.voice.c_str(), clip.sentence.c_str(),
                        detected.c_str(), transcript.value().text.c_str());
        }
        // Has to come before the next line, where operator[] creates the entry and contains()
        // would then be true.
        if (!byLanguage.contains(clip.language)) languages.push_back(clip.language);
        byLanguage[clip.language].add(one);
    }

    Tally all;
    for (const auto& language : languages) {
        const Tally& tally = byLanguage[language];
        all.add(tally);
        std::printf("%s: %zu clips, word error rate %.3f, language right %.2f\n", language.c_str(), tally.clips,
                    tally.wordErrorRate(), tally.languageRightShare());
    }
    std::printf("all: %zu clips, word error rate %.3f, language right %.2f\n", all.clips, all.wordErrorRate(),
                all.languageRightShare());
    // A single language may miss a bound as long as the total holds; that shows only in the
    // printed lines.
    EXPECT_LE(all.wordErrorRate(), maximumWordErrorRate);
    EXPECT_GE(all.languageRightShare(), minimumLanguageRight);
}

}  // namespace
}  // namespace quorvel
