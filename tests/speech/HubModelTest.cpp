#include "core/base/Paths.h"
#include "core/speech/Transcriber.h"
#include "engine/HubCheckpoint.h"
#include "engine/HubDownloader.h"
#include "engine/WhisperEngine.h"
#include "tests/support/Await.h"
#include "tests/support/HubGuard.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WordErrorRate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Word error rates over the demo's notes of one voice, through the product's whole path. On espeak-ng
// speech in the same six languages (tools/reference) the reference implementation gets 0.41 (tiny)
// and 0.37 (base); these notes are harder (repetitions cut mid-sentence, whose last words count
// roughly), and the engine gets 0.48 and 0.44 on them. The bounds catch a regression beyond that.
// The sanitizer build, many times slower, runs tiny alone.
#if defined(__SANITIZE_ADDRESS__)
const std::map<std::string, double> maximumWordErrorRate = {{"tiny", 0.55}};
#else
const std::map<std::string, double> maximumWordErrorRate = {{"tiny", 0.55}, {"base", 0.50}};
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

}  // namespace
}  // namespace quorvel
