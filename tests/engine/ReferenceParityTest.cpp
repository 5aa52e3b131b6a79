#include "core/audio/AudioLoader.h"
#include "core/speech/Transcriber.h"
#include "engine/HubCheckpoint.h"
#include "engine/LogitSource.h"
#include "engine/MelSpectrogram.h"
#include "engine/Tokenizer.h"
#include "engine/WhisperEngine.h"
#include "engine/WhisperModel.h"
#include "engine/WhisperPipeline.h"
#include "engine/WindowDecoder.h"
#include "tests/support/HubGuard.h"
#include "tests/support/ReferenceVectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

// The engine against openai-whisper's own numbers on the committed clips (tools/reference), for
// tiny and base from the hub: the mel, the language probabilities, the logits and the greedy tokens
// of the first window, then whole transcripts with the product's decoding options, with the
// temperature fallback and without it.
namespace quorvel {
namespace {

namespace fs = std::filesystem;
using engine::MatrixPrecision;

// The sanitizer build, many times slower, runs tiny alone on every fifth clip.
#if defined(__SANITIZE_ADDRESS__)
const std::vector<std::string> models = {"tiny"};
constexpr std::size_t clipStep = 5;
#else
const std::vector<std::string> models = {"tiny", "base"};
constexpr std::size_t clipStep = 1;
#endif

std::vector<test::ReferenceClip> parityClips() {
    std::vector<test::ReferenceClip> clips;
    const auto all = test::referenceClips();
    for (std::size_t i = 0; i < all.size(); i += clipStep) clips.push_back(all[i]);
    return clips;
}

struct Loaded {
    std::shared_ptr<engine::WhisperPipeline> pipeline;
    std::unique_ptr<engine::Tokenizer> tokenizer;
    std::unique_ptr<engine::ModelLogitSource> source;
    std::unique_ptr<engine::MelSpectrogram> mel;
};

// Each model and precision is read once for the whole program.
Loaded& load(const std::string& model, MatrixPrecision precision) {
    static std::map<std::pair<std::string, MatrixPrecision>, Loaded> cache;
    auto found = cache.find({model, precision});
    if (found != cache.end()) return found->second;
    const auto folder = engine::whisperEngine::download(model, Transcriber::modelFolder(), {}, {});
    if (!folder.hasValue()) throw std::runtime_error(model + ": " + (folder.isError() ? folder.error().description : "cancelled"));
    Loaded loaded;
    loaded.pipeline = std::make_shared<engine::WhisperPipeline>(
        model, engine::WhisperModel::prepare(engine::hubCheckpoint::open(folder.value(), precision)));
    const engine::WhisperModel& m = loaded.pipeline->model();
    loaded.tokenizer = std::make_unique<engine::Tokenizer>(m.vocabulary(), m.specialTokens());
    loaded.source = std::make_unique<engine::ModelLogitSource>(m);
    loaded.mel = std::make_unique<engine::MelSpectrogram>(std::vector<float>(m.melFilters().begin(), m.melFilters().end()),
                                                          m.hparams().nMels);
    return cache.emplace(std::pair{model, precision}, std::move(loaded)).first->second;
}

std::vector<float> productSamples(const test::ReferenceClip& clip) {
    auto samples = AudioLoader::load16kMono(clip.file());
    if (!samples.hasValue()) throw std::runtime_error(clip.name + ": not decoded");
    return std::move(samples).value();
}

fs::path vectors() { return test::referenceFolder() / "vectors"; }

// The greatest difference of each measure over the clips, and on how many clips the greedy tokens
// are the same.
struct Differences {
    double samples = 0, mel = 0, languageProbability = 0, promptLogit = 0, stepLogit = 0;
    int clips = 0, sameGreedy = 0, sameLanguage = 0;
    std::vector<std::string> greedyDiffers;
};

void raise(double& maximum, double value) { maximum = std::max(maximum, value); }

// Window 0 of one clip, as the reference computed it.
void measure(const std::string& model, MatrixPrecision precision, const test::ReferenceClip& clip, Differences& d) {
    Loaded& loaded = load(model, precision);
    const engine::SpecialTokens& special = loaded.tokenizer->special();
    const test::ReferenceRecord audio(vectors() / "audio" / (clip.name + ".txt"));
    const test::ReferenceRecord record(vectors() / model / (clip.name + ".txt"));

    const std::vector<float> samples = productSamples(clip);
    const std::vector<float> storedSamples = test::readFloats(vectors() / "audio" / (clip.name + ".samples.f32"));
    EXPECT_EQ(samples.size(), std::stoul(audio.value("samples"))) << clip.name;
    for (std::size_t i = 0; i < storedSamples.size() && i * 160 < samples.size(); ++i) {
        raise(d.samples, std::abs(samples[i * 160] - storedSamples[i]));
    }

    const engine::Mel mel = loaded.mel->compute(samples);
    std::vector<float> window(std::size_t(mel.bins) * engine::windowFrames);
    mel.window(0, window);
    const std::vector<float> storedMel = test::readFloats(vectors() / "audio" / (clip.name + ".mel.f32"));
    const std::size_t stored = std::stoul(audio.value("mel_stored_frames")), step = std::stoul(audio.value("mel_stored_step"));
    for (std::size_t b = 0; b < std::size_t(mel.bins); ++b) {
        for (std::size_t s = 0; s < stored; ++s) {
            raise(d.mel, std::abs(window[b * engine::windowFrames + s * step] - storedMel[b * stored + s]));
        }
    }

    loaded.source->beginWindow(window);
    const int start = special.startOfTranscript;
    const auto first = loaded.source->forward(std::span(&start, 1), 0);
    double total = 0;
    for (int l = 0; l < special.languageCount; ++l) total += std::exp(double(first[std::size_t(special.firstLanguage + l)]));
    int best = 0;
    for (const std::string& pair : test::splitWords(record.value("language_probabilities"))) {
        const auto equals = pair.find('=');
        const auto token = loaded.tokenizer->languageToken(pair.substr(0, equals));
        ASSERT_TRUE(token) << pair;
        raise(d.languageProbability, std::abs(std::exp(double(first[std::size_t(*token)])) / total - std::stod(pair.substr(equals + 1))));
        if (first[std::size_t(*token)] > first[std::size_t(special.firstLanguage + best)]) best = *token - special.firstLanguage;
    }
    if (loaded.tokenizer->languageCode(special.firstLanguage + best) == record.value("language")) ++d.sameLanguage;

    // The prompt with the reference's language, then its first greedy tokens.
    std::vector<int> prompt;
    for (const std::string& id : test::splitWords(record.value("prompt_tokens"))) prompt.push_back(std::stoi(id));
    std::vector<int> greedy;
    for (const std::string& id : test::splitWords(record.value("greedy_tokens"))) greedy.push_back(std::stoi(id));
    const auto sampleIds = test::readInts(vectors() / "sample_ids.i32");
    const auto records = test::readLogitRecords(vectors() / model / (clip.name + ".logits.f32"));
    const auto compare = [&](std::span<const float> logits, const test::ReferenceLogits& reference, double& maximum) {
        for (std::size_t i = 0; i < sampleIds.size(); ++i) raise(maximum, std::abs(logits[std::size_t(sampleIds[i])] - reference.sampled[i]));
        for (std::size_t i = 0; i < reference.topIds.size(); ++i) {
            raise(maximum, std::abs(logits[std::size_t(reference.topIds[i])] - reference.topLogits[i]));
        }
    };
    const auto atPrompt = loaded.source->forward(std::span(prompt).subspan(1), 1);
    compare(atPrompt, records.at(0), d.promptLogit);
    const std::size_t steps = std::stoul(record.value("greedy_steps_for_logits"));
    if (steps > 0) {
        const auto atSteps = loaded.source->forward(std::span(greedy).first(steps), int(prompt.size()));
        compare(atSteps, records.at(1), d.stepLogit);
    }

    // Greedy as the reference decoded it: its default filters, no fallback, no thresholds.
    engine::DecodingOptions options;
    options.suppressTokens = options.suppressBlank = true;
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold = options.logProbThreshold = options.firstTokenLogProbThreshold = options.noSpeechThreshold =
        std::nullopt;
    engine::WindowDecoder decoder(*loaded.source, *loaded.tokenizer, loaded.pipeline->model().hparams().nTextCtx);
    std::mt19937_64 random(0);
    const auto decoded = decoder.decode(options, prompt.at(1), random, {});
    ASSERT_TRUE(decoded);
    ++d.clips;
    if (decoded->tokens == greedy) {
        ++d.sameGreedy;
    } else {
        const auto differ = std::mismatch(greedy.begin(), greedy.end(), decoded->tokens.begin(), decoded->tokens.end());
        d.greedyDiffers.push_back(clip.name + " (from token " + std::to_string(differ.first - greedy.begin()) + " of " +
                                  std::to_string(greedy.size()) + ": " + decoded->text + ")");
    }
}

Differences measureAll(const std::string& model, MatrixPrecision precision) {
    Differences d;
    for (const auto& clip : parityClips()) measure(model, precision, clip, d);
    std::printf("%s %s: samples %.3g, mel %.3g, language probabilities %.3g, prompt logits %.3g, logits after %s %.3g; "
                "greedy tokens the same on %d of %d clips, language on %d\n",
                model.c_str(), precision == MatrixPrecision::asStored ? "f32" : "f16 matrices", d.samples, d.mel,
                d.languageProbability, d.promptLogit, "8 greedy tokens", d.stepLogit, d.sameGreedy, d.clips, d.sameLanguage);
    for (const auto& clip : d.greedyDiffers) std::printf("  greedy differs: %s\n", clip.c_str());
    return d;
}

// With the checkpoints' own f32 weights the engine computes what the reference computes.
TEST(ReferenceParityTest, WithF32WeightsTheFirstWindowMatchesTheReference) {
    REQUIRE_HUB();
    for (const std::string& model : models) {
        const Differences d = measureAll(model, MatrixPrecision::asStored);
        EXPECT_LE(d.samples, 1e-5) << model;
        EXPECT_LE(d.mel, 1e-3) << model;
        EXPECT_LE(d.languageProbability, 1e-3) << model;
        EXPECT_LE(d.promptLogit, 1e-3) << model;
        EXPECT_LE(d.stepLogit, 1e-3) << model;
        EXPECT_EQ(d.sameGreedy, d.clips) << model;
        EXPECT_EQ(d.sameLanguage, d.clips) << model;
    }
}

// The product holds the matrices in f16: the logits move by the rounding of the weights. Measured on
// these clips at most: language probabilities 1.1e-4 (tiny) and 6.1e-5 (base), logits at the prompt
// 2.3e-3 and 2.1e-3, after 8 greedy tokens 6.4e-3 and 2.9e-3; the greedy tokens were the same on
// every clip. The bounds leave about twice that, and ask for the same tokens on 95 % of the clips.
TEST(ReferenceParityTest, WithHalfMatricesTheFirstWindowStaysCloseToTheReference) {
    REQUIRE_HUB();
    for (const std::string& model : models) {
        const Differences d = measureAll(model, MatrixPrecision::half);
        EXPECT_LE(d.mel, 1e-3) << model;
        EXPECT_LE(d.languageProbability, 3e-4) << model;
        EXPECT_LE(d.promptLogit, 5e-3) << model;
        EXPECT_LE(d.stepLogit, 1.5e-2) << model;
        EXPECT_GE(double(d.sameGreedy), 0.95 * d.clips) << model;
    }
}

// What a transcription did, in the classes a user tells apart: text, nothing (no speech), or text
// only after a fallback to sampling.
std::string behaviourOf(const std::vector<engine::TranscriptionResult>& results) {
    bool fallback = false, text = false;
    for (const auto& result : results) {
        for (const auto& window : result.windows) fallback = fallback || window.attempts > 1;
        text = text || result.text.find_first_not_of(' ') != std::string::npos;
    }
    return fallback ? "fallback" : text ? "text" : "empty";
}

std::string referenceBehaviour(const test::ReferenceRecord& record, const std::string& prefix) {
    for (const std::string& window : record.values(prefix + "window")) {
        if (test::splitWords(window).at(3) == "1") return "fallback";
    }
    return record.value(prefix + "transcript").empty() ? "empty" : "text";
}

// The reference's transcripts made with the product's options, windows filled past the note as the
// engine fills them (vectors/README.md), with the temperature fallback and without it.
constexpr const char* referenceTranscript = "product_floor_";
constexpr const char* referenceGreedyTranscript = "product_floor_greedy_";

struct TranscriptComparison {
    int clips = 0, identical = 0, matching = 0, sameBehaviour = 0;
    int referenceInvents = 0;  // clips where nobody speaks, the reference gives text and we none
};

// Whether each window did what the reference's did: the same text where neither fell back, a
// fallback where the reference fell back (its text is a sample), the same skip as no speech.
bool windowsMatch(const engine::TranscriptionResult& ours, const test::ReferenceRecord& record, const std::string& prefix) {
    const auto windows = record.values(prefix + "window");
    const auto texts = record.values(prefix + "window_text");
    if (windows.size() != ours.windows.size()) return false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto fields = test::splitWords(windows[i]);
        const engine::WindowResult& window = ours.windows[i];
        const bool fellBack = fields.at(3) == "1", skipped = fields.at(4) == "1";
        if ((window.attempts > 1) != fellBack || window.skipped != skipped) return false;
        if (!fellBack && !skipped && joinTranscriptTexts({{window.text, {}, {}}}) != texts.at(i)) return false;
    }
    return true;
}

// The whole decoding loop, fallbacks included where the options allow them, as the reference's
// transcribe() runs it: fixed 30-second windows, each decoded on its own, the language detected on
// the first.
TranscriptComparison compareTranscripts(const std::string& model, MatrixPrecision precision,
                                       const engine::DecodingOptions& options, const std::string& prefix) {
    Loaded& loaded = load(model, precision);
    TranscriptComparison c;
    for (const auto& clip : parityClips()) {
        const test::ReferenceRecord record(vectors() / model / (clip.name + ".txt"));
        const auto results = loaded.pipeline->transcribe(productSamples(clip), options, {});
        if (!results.hasValue() || results.value().size() != 1) throw std::runtime_error(clip.name + ": not transcribed");
        const std::string ours = joinTranscriptTexts(results.value()), behaviour = behaviourOf(results.value());
        const std::string theirs = joinTranscriptTexts({{record.value(prefix + "transcript"), {}, {}}});
        const std::string theirBehaviour = referenceBehaviour(record, prefix);
        const bool matching = windowsMatch(results.value().front(), record, prefix);
        ++c.clips;
        c.identical += ours == theirs;
        c.matching += matching;
        c.sameBehaviour += behaviour == theirBehaviour;
        // The engine does not decode a stretch it cannot hear; the reference guesses at it.
        const bool invented = clip.words.empty() && !theirs.empty() && ours.empty();
        c.referenceInvents += invented && behaviour != theirBehaviour;
        EXPECT_TRUE(!clip.words.empty() || ours.empty()) << model << " " << clip.name << ": " << ours;
        if (ours != theirs || !matching) {
            std::printf("  %s %s (%s): ours (%s) \"%s\"\n  %*s reference (%s) \"%s\"\n", model.c_str(), clip.name.c_str(),
                        matching ? "its windows match" : "its windows differ", behaviour.c_str(), ours.c_str(),
                        int(model.size() + clip.name.size()), "", theirBehaviour.c_str(), theirs.c_str());
        }
    }
    std::printf("%s %s%s: transcripts identical on %d of %d clips, windows matching on %d, behaviour the same on %d "
                "(and on %d where nobody speaks the reference invents text)\n",
                model.c_str(), precision == MatrixPrecision::asStored ? "f32" : "f16 matrices",
                options.temperatureFallbackCount == 0 ? ", fallback off" : "", c.identical, c.clips,
                c.matching, c.sameBehaviour, c.referenceInvents);
    return c;
}

// Above temperature 0 the fallback samples, and no two samplers draw the same tokens: a window
// that fell back is compared by what it did, the others by their text. Where nobody speaks and the
// reference still writes something (tools/reference/vectors/differences.txt), ours stays empty.
TEST(ReferenceParityTest, TranscriptsMatchTheReferenceWithTheProductsOptions) {
    REQUIRE_HUB();
    for (const std::string& model : models) {
        for (const MatrixPrecision precision : {MatrixPrecision::asStored, MatrixPrecision::half}) {
            const TranscriptComparison c = compareTranscripts(model, precision, engine::DecodingOptions{}, referenceTranscript);
            EXPECT_GE(double(c.matching), 0.95 * c.clips) << model;
            EXPECT_EQ(c.sameBehaviour + c.referenceInvents, c.clips) << model;
        }
    }
}

// With the fallback off nothing is left to chance: every window is greedy, and the whole transcript,
// thresholds and no-speech skips included, is the reference's.
TEST(ReferenceParityTest, WithoutTheFallbackTranscriptsAreTheReferences) {
    REQUIRE_HUB();
    engine::DecodingOptions greedy;
    greedy.temperatureFallbackCount = 0;
    for (const std::string& model : models) {
        for (const MatrixPrecision precision : {MatrixPrecision::asStored, MatrixPrecision::half}) {
            const TranscriptComparison c = compareTranscripts(model, precision, greedy, referenceGreedyTranscript);
            EXPECT_GE(double(c.identical), 0.95 * c.clips) << model;
            EXPECT_EQ(c.sameBehaviour + c.referenceInvents, c.clips) << model;
            // With the checkpoints' own weights a clip may differ only where nobody speaks.
            if (precision == MatrixPrecision::asStored) {
                EXPECT_EQ(c.identical + c.referenceInvents, c.clips) << model;
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
