// The encoder on the audio a note holds (a shorter audio context: its positions and one second
// more) against the full 30-second window, on the real models, for the reference clips and the
// demo chat's notes of at most one window: the word error rate of each, the notes whose language
// or text differ, the notes that loop (a compression ratio above 2.4), and the time of both; and
// of a guarded choice: the shorter context decoded greedily alone, kept where that attempt passes
// the decoder's own checks, the full window as usual otherwise.
// Decoding as the product's: the language detected, temperature fallback on.
//
//   build/bench/AudioContextBench [--models=tiny,base] [--list=1]
//
// Downloads the models from the hub as the tests do; not part of the test suite.
#include "core/base/Paths.h"
#include "engine/AudioFileLoader.h"
#include "engine/Decoder.h"
#include "engine/Encoder.h"
#include "engine/HubCheckpoint.h"
#include "engine/LogitSource.h"
#include "engine/SpeechRecognizer.h"
#include "engine/WhisperEngine.h"
#include "engine/WindowDecoder.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WordErrorRate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

const fs::path clipsFolder = fs::path(QUORVEL_SOURCE_FOLDER) / "tools" / "reference" / "clips";
const fs::path workFolder = fs::path(QUORVEL_BUILD_FOLDER) / "audio-context-bench";
constexpr int samplesPerPosition = 320;  // two mel frames of 160 samples
constexpr int marginPositions = 50;      // one second
constexpr float loopingRatio = 2.4f;

struct Note {
    std::string name;
    std::string words;  // empty where nobody speaks
    std::vector<float> samples;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, separator);) items.push_back(item);
    return items;
}

// The clips and the demo notes that fit in one window.
std::vector<Note> notes() {
    std::vector<Note> all;
    std::ifstream table(clipsFolder / "clips.tsv");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        const auto fields = split(line, '\t');
        if (fields.size() < 6) continue;
        auto samples = engine::loadAudioFile(clipsFolder / (fields[0] + ".opus"));
        if (samples.hasValue()) all.push_back({"clip " + fields[0], fields[2], std::move(samples).value()});
    }
    const fs::path home = workFolder / "home";
    fixtures::buildDemoHome(home);
    const fs::path media = Paths::locations(home).mediaRoot / "Media";
    for (const auto& script : fixtures::demoNoteScripts()) {
        auto samples = engine::loadAudioFile(media / (script.id + ".opus"));
        if (samples.hasValue()) all.push_back({"note " + script.id, script.twoVoices ? "" : script.words, std::move(samples).value()});
    }
    std::erase_if(all, [](const Note& note) { return note.samples.size() > std::size_t(engine::windowSamples); });
    return all;
}

// The model's encoder on as many positions as asked.
class ContextSource : public engine::LogitSource {
public:
    explicit ContextSource(const engine::WhisperModel& model) : encoder_(model), decoder_(model) {}
    int positions = 1500;
    void beginWindow(std::span<const float> mel) override { decoder_.setAudio(encoder_.encode(mel, positions)); }
    std::span<const float> forward(std::span<const int> tokens, int position) override { return decoder_.forward(tokens, position); }

private:
    engine::Encoder encoder_;
    engine::Decoder decoder_;
};

// The checks after which the decoder keeps an attempt instead of trying a higher temperature.
bool passes(const engine::WindowResult& window) {
    const engine::DecodingOptions limits;
    return window.skipped || (window.compressionRatio <= *limits.compressionRatioThreshold &&
                              window.averageLogProbability >= *limits.logProbThreshold &&
                              window.firstTokenLogProbability >= *limits.firstTokenLogProbThreshold);
}

struct Outcome {
    std::string text, language;
    double seconds = 0;
    bool greedyPassed = true;  // every window's greedy attempt passed the decoder's checks
};

void run(const std::string& name, bool list) {
    const auto folder = engine::whisperEngine::download(name, workFolder / "models", {}, {});
    if (!folder.hasValue()) {
        std::printf("%s: not downloaded\n", name.c_str());
        return;
    }
    const engine::WhisperModel model = engine::WhisperModel::prepare(engine::hubCheckpoint::open(folder.value()));
    const engine::Tokenizer tokenizer(model.vocabulary(), model.specialTokens());
    ContextSource source(model);
    engine::SpeechRecognizer recognizer(source, tokenizer,
                                        engine::MelSpectrogram(std::vector<float>(model.melFilters().begin(), model.melFilters().end()),
                                                               model.hparams().nMels),
                                        model.hparams().nTextCtx);
    const auto transcribe = [&](const Note& note, int positions, bool greedyOnly = false) {
        source.positions = positions;
        engine::DecodingOptions options;
        if (greedyOnly) options.temperatureFallbackCount = 0;
        const auto start = std::chrono::steady_clock::now();
        auto result = recognizer.transcribe(note.samples, options, {});
        Outcome outcome;
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.hasValue()) {
            for (const auto& part : result.value()) {
                outcome.text += part.text, outcome.language = part.language;
                for (const auto& window : part.windows) outcome.greedyPassed &= passes(window);
            }
        }
        return outcome;
    };
    std::size_t words = 0, errorsFull = 0, errorsShort = 0, errorsGuarded = 0;
    int otherLanguage = 0, otherText = 0, loopsFull = 0, loopsShort = 0, loopsGuarded = 0, fellBack = 0, guardedOtherLanguage = 0;
    double secondsFull = 0, secondsShort = 0, secondsGuarded = 0;
    const auto all = notes();
    for (const Note& note : all) {
        const int positions = std::min(1500, int(note.samples.size() / samplesPerPosition) + 1 + marginPositions);
        // Alternately first, so neither always runs on the other's warm caches.
        const bool shortFirst = (&note - all.data()) % 2 == 1;
        Outcome shorter, greedy, full;
        if (shortFirst) shorter = transcribe(note, positions), greedy = transcribe(note, positions, true);
        full = transcribe(note, 1500);
        if (!shortFirst) shorter = transcribe(note, positions), greedy = transcribe(note, positions, true);
        const bool fallBack = !greedy.greedyPassed;
        const Outcome& guarded = fallBack ? full : greedy;
        fellBack += fallBack;
        secondsFull += full.seconds;
        secondsShort += shorter.seconds;
        secondsGuarded += greedy.seconds + (fallBack ? full.seconds : 0.0);
        guardedOtherLanguage += guarded.language != full.language;
        loopsGuarded += engine::WindowDecoder::compressionRatio(guarded.text) > loopingRatio;
        otherLanguage += full.language != shorter.language;
        otherText += full.text != shorter.text;
        loopsFull += engine::WindowDecoder::compressionRatio(full.text) > loopingRatio;
        loopsShort += engine::WindowDecoder::compressionRatio(shorter.text) > loopingRatio;
        if (!note.words.empty()) {
            const auto reference = fixtures::scoredWords(note.words);
            words += std::size_t(reference.size());
            errorsFull += fixtures::wordErrors(reference, fixtures::scoredWords(full.text));
            errorsShort += fixtures::wordErrors(reference, fixtures::scoredWords(shorter.text));
            errorsGuarded += fixtures::wordErrors(reference, fixtures::scoredWords(guarded.text));
        }
        if (list && full.text != shorter.text) {
            std::printf("%s %s (%.1f s, %d positions%s):\n  full  [%s] %s\n  short [%s] %s\n", name.c_str(), note.name.c_str(),
                        double(note.samples.size()) / 16000.0, positions, fallBack ? ", guard falls back" : "", full.language.c_str(),
                        full.text.c_str(), shorter.language.c_str(), shorter.text.c_str());
        }
    }
    std::printf("%s, %zu clips and notes: word error rate full window %.3f, audio present %.3f, guarded %.3f; language differs from "
                "the full window's on %d short, %d guarded; text on %d short; looping %d full, %d short, %d guarded; guard fell back on %d; "
                "seconds full %.2f, short %.2f, guarded %.2f (ratios short / full %.3f, guarded / full %.3f)\n",
                name.c_str(), all.size(), double(errorsFull) / double(words), double(errorsShort) / double(words),
                double(errorsGuarded) / double(words), otherLanguage, guardedOtherLanguage, otherText, loopsFull, loopsShort, loopsGuarded,
                fellBack, secondsFull, secondsShort, secondsGuarded, secondsShort / secondsFull, secondsGuarded / secondsFull);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string models = "tiny,base";
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--models=", 0) == 0) models = argument.substr(9);
        if (argument == "--list=1") list = true;
    }
    for (const auto& name : split(models, ',')) run(name, list);
    return 0;
}
