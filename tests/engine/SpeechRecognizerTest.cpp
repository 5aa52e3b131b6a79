/*
 * Drives the speech recognizer with scripted logits instead of a model, so a test decides which
 * tokens look likely at which position and checks the text, attempts, temperature and language
 * that come out. A test sets source.script and then transcribes; the recognizer calls beginWindow
 * and forward, and forward hands the script a zeroed logit vector and records the call. The window
 * counter and the recorded calls build up over all runs within one test, so a count holds for a
 * fresh fixture unless it is reset. The chunker is tested directly on synthetic tone bursts, and
 * once through the recognizer.
 */
#include "engine/MelFilterBank.h"
#include "engine/SpeechRecognizer.h"
#include "engine/VoiceActivityChunker.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <set>

namespace quorvel::engine {
namespace {

constexpr int vocabularySize = 51865;
const SpecialTokens special = SpecialTokens::forVocabularySize(vocabularySize);
// One token is fed alone at position 0 and three more (language, transcribe, no timestamps) at
// position 1, so the first generated token is handed in at position 1 + 3 = 4.
constexpr int promptLength = 4;

// What a scripted step sees: the window, the decoding attempt (counted from the first generated
// token's call), the position and the tokens handed in.
struct Step {
    int window = 0;
    int attempt = 0;
    int position = 0;
    std::vector<int> tokens;
};

// A logit source driven by a script instead of a model; it records every call.
class ScriptedSource : public LogitSource {
public:
    // Must be set before anything is decoded, since calling an empty std::function throws.
    std::function<void(const Step&, std::vector<float>&)> script;
    std::vector<Step> calls;
    int windows = 0;

    void beginWindow(std::span<const float>) override {
        ++windows;
        // Starts below zero because the first call at promptLength raises it to 0.
        attempt_ = -1;
    }

    std::span<const float> forward(std::span<const int> tokens, int position) override {
        if (position == promptLength) ++attempt_;
        // The prompt calls of a window come while attempt_ is still -1; the clamp reports them as
        // attempt 0.
        Step step{windows - 1, std::max(attempt_, 0), position, {tokens.begin(), tokens.end()}};
        // Equal logits mean a uniform distribution, so a script that writes nothing makes every
        // token equally unlikely.
        logits_.assign(vocabularySize, 0.0f);
        script(step, logits_);
        calls.push_back(std::move(step));
        // The span points into logits_, which the next call overwrites, so it has to be consumed
        // before then.
        return logits_;
    }

private:
    int attempt_ = -1;
    std::vector<float> logits_;
};

// Helpers for scripts: a near-certain token, or the chance of no speech at the first position.
void certain(std::vector<float>& logits, int token) { logits[std::size_t(token)] = 30.0f; }
// Gives the last generated token, or -1 at position 1, where the tokens handed in are the rest of
// the prompt and nothing has been generated yet.
int next(const Step& step) { return step.position == 1 ? -1 : step.tokens.back(); }

class SpeechRecognizerTest : public ::testing::Test {
protected:
    SpeechRecognizerTest()
        : vocabulary(fixtures::syntheticVocabulary(50257, 1)),
          tokenizer(vocabulary, SpecialTokens::forVocabularySize(vocabularySize)),
          recognizer(source, tokenizer, MelSpectrogram(slaneyMelFilters(80), 80), 448) {}

    // The constant level 0.01 is loud enough to be decoded; a much quieter recording would give
    // empty text without consulting the script.
    TranscriptionResult run(std::size_t seconds, DecodingOptions options = {}) {
        auto outcome = recognizer.transcribe(std::vector<float>(seconds * 16000, 0.01f), options, {});
        EXPECT_TRUE(outcome.hasValue());
        EXPECT_EQ(outcome.value().size(), 1u);
        return outcome.value().front();
    }

    // Declared first because members are built in this order and the recognizer's construction
    // uses source and tokenizer. It works on this very object, so scripts set later take effect.
    ScriptedSource source;
    std::vector<std::string> vocabulary;
    Tokenizer tokenizer;
    SpeechRecognizer recognizer;
};

// A B C then end of text, confidently.
void sayABC(const Step& step, std::vector<float>& logits) {
    // Position 0 stays flat, which keeps the no-speech chance negligible. Position 1 then yields
    // 300, token 300 yields 301, 301 yields 302, and 302 yields end of text.
    if (step.position == 0) return;
    const int last = next(step);
    certain(logits, last == -1 ? 300 : last == 302 ? special.endOfText : last + 1);
}

TEST_F(SpeechRecognizerTest, EachFallbackTriggerRaisesTheTemperature) {
    struct Case {
        std::string what;
        std::function<void(const Step&, std::vector<float>&)> script;
        int attempts;
    };
    // Scripts misbehave for the first attempts and then turn into sayABC, so the expected count is
    // one more than the number of bad attempts. Both bad scripts still let position 1 choose 300
    // and go wrong from promptLength on.
    const std::vector<Case> cases = {
        {"confident", sayABC, 1},
        {"repetitive until the second attempt",
         [](const Step& s, std::vector<float>& l) {
             if (s.attempt == 0 && s.position >= promptLength) return certain(l, 300);
             sayABC(s, l);
         },
         2},
        {"unlikely until the fourth attempt",
         [](const Step& s, std::vector<float>& l) {
             if (s.attempt < 3 && s.position >= promptLength) return;  // flat: every token equally unlikely
             sayABC(s, l);
         },
         4},
        // Sampling cannot find a likelier first token than greedy took: only greedy's is judged, so
        // the window is not decoded on to the most random attempt.
        {"an unlikely first token every time",
         [](const Step& s, std::vector<float>& l) {
             // e^8.97 is about 7,864; against the 50,257 other allowed tokens at e^0 that is 7,864
             // / 58,121, or 0.135, whose logarithm is -2.0.
             if (s.position == 1) return void(l[300] = 8.97f);  // about e^-2
             if (s.position == 0) return;
             const int last = s.tokens.back();
             // Climbing from 300 to 320 gives 21 different tokens, which neither reach the sample
             // length of 40 nor look repetitive, so the first token is the one thing left to
             // object to.
             certain(l, last >= 320 ? special.endOfText : last + 1);
         },
         2},
    };
    for (const auto& c : cases) {
        source.script = c.script;
        DecodingOptions options;
        // Bounds the repetitive and flat attempts, which never make end of text likely.
        options.sampleLength = 40;
        const auto result = run(5, options);
        ASSERT_EQ(result.windows.size(), 1u) << c.what;
        const WindowResult& window = result.windows[0];
        EXPECT_EQ(window.attempts, c.attempts) << c.what;
        // The first attempt is at 0 and each further one adds 0.2, so four attempts end at 0.6.
        EXPECT_NEAR(window.temperature, 0.2f * float(c.attempts - 1), 1e-6) << c.what;
        EXPECT_FALSE(window.skipped) << c.what;
        EXPECT_LE(window.compressionRatio, 2.4f) << c.what;
    }
    // The source still holds the last case's script, so this reads the log probability of its
    // unlikely first token.
    EXPECT_NEAR(run(5).windows[0].firstTokenLogProbability, -2.0f, 0.05f);
}

// Above temperature 0 a token is drawn from the k likeliest: forty tokens share the chance, any k
// up to forty is seen in full, and a k beyond the vocabulary is the whole of it.
TEST_F(SpeechRecognizerTest, SamplingDrawsFromTheTopKTokensForAnyK) {
    constexpr int likely = 40, first = 300;
    source.script = [](const Step&, std::vector<float>& logits) {
        // End of text is pushed down with the rest, so a decode runs to the full sample length and
        // yields exactly 400 tokens to count.
        std::fill(logits.begin(), logits.end(), -100.0f);
        std::fill(logits.begin() + first, logits.begin() + first + likely, 0.0f);
    };
    struct Case {
        int topK;
        int distinct;
    };
    // 400 draws from forty equal tokens miss a given one with chance (39/40)^400, about 4 in
    // 100,000, so seeing all k of them is a fair expectation.
    for (const Case c : {Case{1, 1}, Case{16, 16}, Case{17, 17}, Case{likely, likely}, Case{10 * vocabularySize, likely}}) {
        DecodingOptions options;
        options.temperature = 1.0f;
        // Without fallbacks the single attempt runs at temperature 1, and its tokens are the ones
        // inspected.
        options.temperatureFallbackCount = 0;
        options.sampleLength = 400;
        options.topK = c.topK;
        const auto window = run(5, options).windows[0];
        ASSERT_EQ(window.tokens.size(), 400u) << c.topK;
        const std::set<int> seen(window.tokens.begin(), window.tokens.end());
        EXPECT_EQ(int(seen.size()), c.distinct) << c.topK;
        EXPECT_GE(*seen.begin(), first) << c.topK;
        EXPECT_LT(*seen.rbegin(), first + std::min(c.topK, likely)) << c.topK << ": the lower ids first among equals";
    }
}

TEST_F(SpeechRecognizerTest, ATopKOfNoTokensStopsTheProgram) {
    // This style runs the dying statement in a freshly started copy of the test program, which
    // stays reliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    source.script = sayABC;
    DecodingOptions none;
    none.topK = 0;
    EXPECT_DEATH(run(5, none), "precondition failed: options.topK >= 1");
}

TEST_F(SpeechRecognizerTest, AFailedLastAttemptIsKept) {
    source.script = [](const Step&, std::vector<float>&) {};
    DecodingOptions options;
    options.sampleLength = 10;
    const auto window = run(5, options).windows[0];
    // Temperatures 0, 0.2, 0.4, 0.6, 0.8 and 1.0 all fail on flat logits, and the sixth result is
    // returned instead of an error.
    EXPECT_EQ(window.attempts, 6);
    EXPECT_NEAR(window.temperature, 1.0f, 1e-6);
    EXPECT_EQ(window.tokens.size(), 10u);  // the sample length ends a decode without end of text
    // Ten tokens from 50,258 allowed ones, averaged over the tokens plus the missing end of text.
    EXPECT_NEAR(window.averageLogProbability, -10.0 * std::log(50258.0) / 11.0, 1e-3);
    EXPECT_TRUE(std::all_of(window.tokens.begin(), window.tokens.end(), [](int t) { return t < special.endOfText; }));
}

TEST_F(SpeechRecognizerTest, SilentWindowsAreSkippedUnlessTheTextIsLikely) {
    const auto silence = [](bool confident) {
        return [confident](const Step& s, std::vector<float>& l) {
            // e^12 is about 162,755, which against 51,864 zeros gives a no-speech chance near
            // 0.76, above the 0.6 checked below.
            if (s.position == 0) return void(l[std::size_t(special.noSpeech)] = 12.0f);
            if (confident) sayABC(s, l);
        };
    };
    source.script = silence(false);
    auto result = run(5);
    EXPECT_TRUE(result.windows[0].skipped);
    // The flat text would normally trigger fallbacks; a window taken for silence is given up after
    // its first attempt.
    EXPECT_EQ(result.windows[0].attempts, 1);
    EXPECT_GT(result.windows[0].noSpeechProbability, 0.6f);
    EXPECT_EQ(result.text, "");

    source.script = silence(true);
    result = run(5);
    EXPECT_FALSE(result.windows[0].skipped);
    EXPECT_EQ(result.text, tokenizer.decode(std::vector<int>{300, 301, 302}));

}

// A muted microphone is not decoded: the model would guess a word at it. A whisper is.
TEST_F(SpeechRecognizerTest, AnInaudibleRecordingIsNotDecoded) {
    source.script = sayABC;
    for (const auto& [level, decoded] : {std::pair{0.0f, false}, {0.0005f, false}, {0.003f, true}}) {
        // The counter runs on across transcriptions, so it is cleared to count this level alone.
        source.windows = 0;
        const auto outcome = recognizer.transcribe(std::vector<float>(5 * 16000, level), {}, {});
        ASSERT_TRUE(outcome.hasValue());
        EXPECT_EQ(source.windows, decoded ? 1 : 0) << level;
        EXPECT_EQ(outcome.value().front().text.empty(), !decoded) << level;
    }
}

TEST_F(SpeechRecognizerTest, DetectsTheLanguageOnTheFirstWindowAndKeepsIt) {
    const int german = *tokenizer.languageToken("de");
    const int french = *tokenizer.languageToken("fr");
    source.script = [&](const Step& s, std::vector<float>& l) {
        // Later windows would answer French if asked again, so German in their prompts shows that
        // the first answer was kept.
        if (s.position == 0) return void(l[std::size_t(s.window == 0 ? german : french)] = 5.0f);
        sayABC(s, l);
    };
    const auto result = run(65);
    // 65 seconds split into windows of 30, 30 and 5 seconds.
    EXPECT_EQ(source.windows, 3);
    EXPECT_EQ(result.language, "de");
    const std::string abc = tokenizer.decode(std::vector<int>{300, 301, 302});
    EXPECT_EQ(result.text, abc + abc + abc);
    int prompts = 0;
    for (const auto& call : source.calls) {
        if (call.position != 1) continue;
        ++prompts;
        EXPECT_EQ(call.tokens, (std::vector<int>{german, special.transcribe, special.noTimestamps}));
    }
    EXPECT_EQ(prompts, 3);

    DecodingOptions options;
    options.language = "fr";
    EXPECT_EQ(run(5, options).language, "fr");
    options.language = "xx";
    // The samples are all zero, yet the unknown language is still reported as an error rather than
    // passed over as silence.
    const auto refused = recognizer.transcribe(std::vector<float>(16000), options, {});
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().description, "The speech model does not know the language \"xx\".");
}

TEST_F(SpeechRecognizerTest, StopsWhenAsked) {
    std::stop_source stop;
    source.script = [&](const Step& s, std::vector<float>& l) {
        // Asks to stop in the middle of a decode whose script never offers end of text.
        if (s.position == promptLength + 2) stop.request_stop();
        if (s.position > 0) certain(l, 300 + s.position);
    };
    EXPECT_TRUE(recognizer.transcribe(std::vector<float>(80000, 0.01f), {}, stop.get_token()).isCancelled());
    const auto calls = source.calls.size();
    EXPECT_TRUE(recognizer.transcribe(std::vector<float>(80000, 0.01f), {}, stop.get_token()).isCancelled());
    // A token already stopped on entry must end the transcription before any logits are computed.
    EXPECT_EQ(source.calls.size(), calls);
}

// Tone bursts with pauses at known places.
std::vector<float> speechWithPauses(double seconds, const std::vector<std::pair<double, double>>& pauses) {
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        const bool quiet = std::any_of(pauses.begin(), pauses.end(), [&](auto p) { return t >= p.first && t < p.second; });
        samples[i] = quiet ? 0.0005f * float(std::sin(i * 0.3)) : 0.3f * float(std::sin(2 * std::numbers::pi * 220 * t));
    }
    return samples;
}

TEST(VoiceActivityChunkerTest, CutsInPausesIntoChunksOfAtMostThirtySeconds) {
    struct Case {
        std::string what;
        double seconds;
        std::vector<std::pair<double, double>> pauses;
        std::vector<double> cuts;  // where the chunks should end, in seconds (±0.1)
    };
    // A cut falls in the middle of the chosen pause: 25 to 27 gives 26. In the last case 25.5 is
    // cut first, then 50.5, and the remaining 29.5 seconds fit one chunk, so the pause at 70 goes
    // unused.
    const std::vector<Case> cases = {
        {"short", 12, {{5, 6}}, {}},
        {"exactly thirty", 30, {{10, 11}}, {}},
        {"one pause in reach", 50, {{20, 22}}, {21}},
        {"the longest pause wins", 50, {{16, 16.4}, {25, 27}}, {26}},
        {"a pause too early is ignored", 50, {{5, 8}, {18, 18.6}}, {18.3}},
        {"no pause: the quietest frame", 45, {}, {}},
        {"several chunks", 80, {{25, 26}, {50, 51}, {70, 71}}, {25.5, 50.5}},
    };
    for (const auto& c : cases) {
        const auto samples = speechWithPauses(c.seconds, c.pauses);
        const auto chunks = voiceActivityChunks(samples, windowSamples);
        ASSERT_FALSE(chunks.empty()) << c.what;
        EXPECT_EQ(chunks.front().start, 0u) << c.what;
        EXPECT_EQ(chunks.back().end, samples.size()) << c.what;
        // Together with the checks on the first start and last end, this shows that the chunks
        // cover the recording without gap or overlap.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_LE(chunks[i].end - chunks[i].start, std::size_t(windowSamples)) << c.what;
            EXPECT_LT(chunks[i].start, chunks[i].end) << c.what;
            if (i > 0) {
                EXPECT_EQ(chunks[i].start, chunks[i - 1].end) << c.what;
            }
        }
        // A steady tone has no predictable quietest place, so just the number of chunks is
        // checked: 45 seconds need two.
        if (c.pauses.empty()) {
            EXPECT_EQ(chunks.size(), c.seconds > 30 ? 2u : 1u) << c.what;
            continue;
        }
        ASSERT_GE(chunks.size(), c.cuts.size() + 1) << c.what;
        for (std::size_t i = 0; i < c.cuts.size(); ++i) {
            EXPECT_NEAR(double(chunks[i].end) / 16000, c.cuts[i], 0.15) << c.what << " cut " << i;
        }
    }
}

TEST_F(SpeechRecognizerTest, VoiceActivityChunkingGivesOneResultPerChunk) {
    source.script = sayABC;
    DecodingOptions options;
    options.chunking = ChunkingStrategy::voiceActivity;
    const auto outcome = recognizer.transcribe(speechWithPauses(50, {{20, 22}}), options, {});
    ASSERT_TRUE(outcome.hasValue());
    // The cut at 21 seconds leaves chunks of 21 and 29 seconds, each fitting a single window.
    EXPECT_EQ(outcome.value().size(), 2u);
    EXPECT_EQ(source.windows, 2);
}

}  // namespace
}  // namespace quorvel::engine
