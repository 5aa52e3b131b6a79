#include "core/audio/AudioLoader.h"
#include "core/base/Paths.h"
#include "core/speech/Transcriber.h"
#include "engine/HubCheckpoint.h"
#include "engine/HubDownloader.h"
#include "engine/MelSpectrogram.h"
#include "engine/VoiceActivityChunker.h"
#include "engine/WhisperEngine.h"
#include "tests/support/Await.h"
#include "tests/support/HubGuard.h"
#include "tests/support/ReferenceVectors.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WordErrorRate.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Word error rates over the demo's notes of one voice, through the product's whole path. On espeak-ng
// speech in the same six languages (tools/reference) the reference implementation gets 0.41 (tiny)
// and 0.37 (base); these notes are harder (repetitions cut mid-sentence, whose last words count
// roughly), and the engine gets 0.44 and 0.39 on them (0.48 and 0.44 while a sampled fallback was
// still judged by its first token). The bounds catch a regression beyond that. The sanitizer build,
// many times slower, runs tiny alone.
#if defined(__SANITIZE_ADDRESS__)
const std::map<std::string, double> maximumWordErrorRate = {{"tiny", 0.50}};
constexpr bool plainSpeechClips = false;
#else
const std::map<std::string, double> maximumWordErrorRate = {{"tiny", 0.50}, {"base", 0.45}};
constexpr bool plainSpeechClips = true;
#endif

// The catalogue's pins are what the hub lists, and the published checkpoint reads as Whisper's tiny
// model: its special tokens from its own files, its vocabulary decoded, and every f32 weight an f16
// value (the checkpoint was published in f16), so holding its matrices in f16 costs nothing.
TEST(HubModelTest, ThePublishedTinyCheckpointAsTheEngineReadsIt) {
    REQUIRE_HUB();
    const auto listed = engine::HubDownloader().inspect("openai/whisper-tiny", {});
    ASSERT_TRUE(listed.hasValue());
    const auto pinned = *engine::catalogue::find("tiny")->hub;
    ASSERT_EQ(listed.value().files.size(), pinned.files.size());
    for (std::size_t i = 0; i < pinned.files.size(); ++i) {
        EXPECT_EQ(listed.value().files[i].name, pinned.files[i].name);
        EXPECT_EQ(listed.value().files[i].bytes, pinned.files[i].bytes) << pinned.files[i].name;
    }
    EXPECT_EQ(listed.value().files.front().sha256, pinned.files.front().sha256);

    const auto folder = engine::whisperEngine::download("tiny", Transcriber::modelFolder(), {}, {});
    ASSERT_TRUE(folder.hasValue()) << (folder.isError() ? folder.error().description : "cancelled");
    const engine::ModelFile half = engine::hubCheckpoint::open(folder.value());
    const engine::SpecialTokens& t = half.specialTokens();
    EXPECT_EQ(std::vector<int>({t.endOfText, t.startOfTranscript, t.firstLanguage, t.languageCount, t.translate, t.transcribe,
                                t.startOfLm, t.startOfPrevious, t.noSpeech, t.noTimestamps, t.firstTimestamp}),
              std::vector<int>({50257, 50258, 50259, 99, 50358, 50359, 50360, 50361, 50362, 50363, 50364}));
    EXPECT_EQ(t.suppressTokens.size(), 88u);
    EXPECT_EQ(t.beginSuppressTokens, std::vector<int>({220, 50257}));
    ASSERT_EQ(half.vocabulary().size(), 50257u);
    EXPECT_EQ(half.vocabulary()[220], " ");
    EXPECT_EQ(half.vocabulary()[2425], " Hello");

    const engine::ModelFile asStored = engine::hubCheckpoint::open(folder.value(), engine::MatrixPrecision::asStored);
    std::size_t matrices = 0;
    for (const auto& tensor : asStored.tensors()) {
        if (half.tensor(tensor.name).type != engine::TensorType::f16) continue;
        ++matrices;
        EXPECT_EQ(tensor.type, engine::TensorType::f32) << tensor.name;
        EXPECT_EQ(asStored.read(tensor.name), half.read(tensor.name)) << tensor.name;
    }
    EXPECT_GT(matrices, 30u);
}

// The demo chat's notes, made as the demo home makes them, transcribed by tiny and base from the hub
// as the service transcribes them; the word error rate of each note and of all printed.
TEST(HubModelTest, TinyAndBaseTranscribeTheDemoNotes) {
    REQUIRE_HUB();
    test::TempDir home;
    fixtures::buildDemoHome(home.path());
    const fs::path media = Paths::locations(home.path()).mediaRoot / "Media";
    const auto scripts = fixtures::demoNoteScripts();
    for (const auto& [model, bound] : maximumWordErrorRate) {
        Transcriber transcriber(model, nullptr);
        const auto started = test::await(transcriber.start());
        ASSERT_TRUE(started.hasValue()) << model << ": " << (started.isError() ? started.error().description : "cancelled");
        std::size_t words = 0, errors = 0;
        for (const auto& script : scripts) {
            const auto transcript = test::await(transcriber.transcribe(media / (script.id + ".opus"), script.seconds));
            ASSERT_TRUE(transcript.hasValue()) << script.id << ": " << (transcript.isError() ? transcript.error().description : "cancelled");
            const auto reference = fixtures::scoredWords(script.words);
            const std::size_t wrong = fixtures::wordErrors(reference, fixtures::scoredWords(transcript.value().text));
            std::printf("%s %s (%s%s): %.2f [%s] %s\n", model.c_str(), script.id.c_str(), script.language.c_str(),
                        script.twoVoices ? ", two voices at once" : "", double(wrong) / double(reference.size()),
                        transcript.value().language.value_or("?").c_str(), transcript.value().text.c_str());
            if (script.twoVoices) continue;
            words += std::size_t(reference.size());
            errors += wrong;
        }
        const double rate = double(errors) / double(words);
        std::printf("%s: word error rate %.3f over the notes of one voice (%zu words)\n", model.c_str(), rate, words);
        EXPECT_LE(rate, bound) << model;
    }
}

// A phrase of one to eight words said three or more times in a row; empty when there is none.
QString loopIn(const QStringList& words) {
    for (qsizetype size = 1; size <= 8; ++size) {
        for (qsizetype start = 0; start + 3 * size <= words.size(); ++start) {
            const QStringList phrase = words.mid(start, size);
            if (words.mid(start + size, size) == phrase && words.mid(start + 2 * size, size) == phrase) return phrase.join(' ');
        }
    }
    return {};
}

// Three words in a row that the transcript has more often than the words spoken (and more than once).
QString repeatedIn(const QStringList& transcript, const QStringList& spoken) {
    std::map<QString, int> counts, said;
    for (qsizetype i = 0; i + 3 <= spoken.size(); ++i) ++said[spoken.mid(i, 3).join(' ')];
    for (qsizetype i = 0; i + 3 <= transcript.size(); ++i) {
        const QString phrase = transcript.mid(i, 3).join(' ');
        if (++counts[phrase] > std::max(1, said[phrase])) return phrase;
    }
    return {};
}

// Whether at least half the words of `sentence` are in the transcript in their order.
bool kept(const QString& sentence, const QStringList& transcript) {
    const QStringList words = fixtures::scoredWords(sentence.toStdString());
    qsizetype found = 0, at = 0;
    for (const QString& word : words) {
        const qsizetype next = transcript.indexOf(word, at);
        if (next >= 0) ++found, at = next + 1;
    }
    return 2 * found >= words.size();
}

// The stretches of speech in a note whose sentences are parted by pauses: runs of loud 100 ms frames
// (a tenth of the 90th-percentile frame) joined across gaps under a second; [first, end) frames.
std::vector<std::pair<std::size_t, std::size_t>> speechStretches(const std::vector<float>& samples) {
    constexpr std::size_t frame = 1600, longestGap = 10;
    std::vector<float> rms;
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i) sum += double(samples[i]) * samples[i];
        rms.push_back(float(std::sqrt(sum / frame)));
    }
    std::vector<float> sorted = rms;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() * 9 / 10), sorted.end());
    const float threshold = 0.1f * sorted[sorted.size() * 9 / 10];
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    for (std::size_t f = 0; f < rms.size(); ++f) {
        if (rms[f] < threshold) continue;
        if (!stretches.empty() && f - stretches.back().second < longestGap) {
            stretches.back().second = f + 1;
        } else {
            stretches.push_back({f, f + 1});
        }
    }
    return stretches;
}

// The sentences on both sides of each border between the note's voice-activity chunks, as the
// engine cuts it.
QStringList sentencesAtChunkBorders(const test::ReferenceClip& clip) {
    const auto samples = AudioLoader::load16kMono(clip.file());
    EXPECT_TRUE(samples.hasValue());
    const auto stretches = speechStretches(samples.value());
    const QStringList sentences = QString::fromStdString(clip.words).split(QRegularExpression(R"((?<=[.?!])\s+)"));
    EXPECT_EQ(stretches.size(), std::size_t(sentences.size())) << "each sentence is said between pauses";
    QStringList atBorders;
    const auto chunks = engine::voiceActivityChunks(samples.value(), engine::windowSamples);
    for (std::size_t c = 1; c < chunks.size(); ++c) {
        const std::size_t cut = chunks[c].start / 1600;
        std::size_t after = 0;
        while (after < stretches.size() && stretches[after].first < cut) ++after;
        EXPECT_TRUE(after == 0 || stretches[after - 1].second <= cut) << clip.name << ": a chunk border inside a sentence";
        if (after > 0 && after < std::size_t(sentences.size())) atBorders << sentences[qsizetype(after - 1)] << sentences[qsizetype(after)];
    }
    EXPECT_FALSE(atBorders.isEmpty()) << clip.name << " is cut into chunks";
    return atBorders;
}

// The reference clips that are hard for a voice note, through the product's whole path (its decoder,
// chunking and options): nothing where nobody speaks, no phrase looping, a whispered note still
// transcribed, and a 90-second note, chunked by voice activity, with no word lost at a chunk border
// and none repeated. Plain speech that the model hears as another language may well come out empty;
// the sanitizer build leaves plain speech out.
TEST(HubModelTest, TheHardClipsBehaveAsAUserExpects) {
    REQUIRE_HUB();
    for (const auto& [model, bound] : maximumWordErrorRate) {
        Transcriber transcriber(model, nullptr);
        ASSERT_TRUE(test::await(transcriber.start()).hasValue()) << model;
        for (const auto& clip : test::referenceClips()) {
            if (clip.kind == "speech" && !plainSpeechClips) continue;
            const auto transcript = test::await(transcriber.transcribe(clip.file(), clip.seconds));
            ASSERT_TRUE(transcript.hasValue()) << clip.name;
            const std::string& text = transcript.value().text;
            const QStringList words = fixtures::scoredWords(text), spoken = fixtures::scoredWords(clip.words);
            const double errors = spoken.isEmpty() ? 0.0 : double(fixtures::wordErrors(spoken, words)) / double(spoken.size());
            std::printf("%s %s (%s): %.2f %s\n", model.c_str(), clip.name.c_str(), clip.kind.c_str(), errors, text.c_str());
            const std::string where = model + " " + clip.name + ": " + text;
            if (clip.words.empty()) {
                EXPECT_EQ(text, "") << where;
            }
            if (loopIn(spoken).isEmpty()) {
                EXPECT_EQ(loopIn(words), "") << where;
            }
            if (clip.kind == "quiet") {
                EXPECT_LE(errors, 0.5) << where;
            }
            if (clip.kind == "long") {
                EXPECT_EQ(repeatedIn(words, spoken), "") << where;
                for (const QString& sentence : sentencesAtChunkBorders(clip)) {
                    EXPECT_TRUE(kept(sentence, words)) << sentence.toStdString() << "\n" << where;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
