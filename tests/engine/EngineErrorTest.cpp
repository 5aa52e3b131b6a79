/*
 * Checks that failures inside the engine come back as error outcomes instead of escaping as
 * exceptions. The first test throws different kinds of exception inside guarded and examines the
 * case and description that result. The second checks that matching tells causes and error
 * families apart. The last places a named pipe where the prepared model would be and expects the
 * pipeline to report it.
 */
#include "engine/EngineError.h"
#include "engine/ModelFile.h"
#include "engine/PreparedBundle.h"
#include "engine/WhisperEngine.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;

// What each layer of the engine throws: the model file reader, the mapped bundle, the downloader's
// file-system calls, the decoder, the mel spectrogram, and allocation anywhere.
TEST(EngineErrorTest, EveryKindOfExceptionBecomesAnEngineError) {
    struct Case {
        const char* layer;
        std::function<void()> raise;
        EngineError::Case expected;
        // Text that must survive into the description, so that the original cause can still be
        // read there.
        const char* mentions;
    };
    const Case cases[] = {
        {"model file", [] { throw ModelFormatError("The model file is truncated."); }, EngineError::Case::unusableModel, "truncated"},
        {"mapped bundle", [] { throw std::system_error(EACCES, std::generic_category(), "cannot open x"); },
         EngineError::Case::internal, "cannot open x"},
        {"downloader", [] { throw fs::filesystem_error("status", fs::path("m.part"), std::make_error_code(std::errc::too_many_symbolic_link_levels)); },
         EngineError::Case::internal, "m.part"},
        {"decoder", [] { throw std::out_of_range("token outside the vocabulary"); }, EngineError::Case::internal, "vocabulary"},
        {"mel spectrogram", [] { throw std::runtime_error("FFTW could not plan"); }, EngineError::Case::internal, "FFTW"},
        {"allocation", [] { throw std::bad_alloc(); }, EngineError::Case::outOfMemory, "not enough memory to transcribe"},
        {"anything else", [] { throw 42; }, EngineError::Case::internal, "unknown failure"},
    };
    for (const auto& c : cases) {
        // The phrase ends up in the message: the allocation case expects it after "not enough
        // memory".
        const auto outcome = guarded<int>("to transcribe this recording", [&]() -> Outcome<int> {
            c.raise();
            // Not reached, as each case throws, but the lambda has to return an outcome. Were an
            // exception lost, this success would fail the assertion below.
            return 1;
        });
        ASSERT_TRUE(outcome.isError()) << c.layer;
        EXPECT_TRUE(EngineError::matches(outcome.error(), c.expected)) << c.layer << ": " << outcome.error().code;
        EXPECT_NE(outcome.error().description.find(c.mentions), std::string::npos) << c.layer << ": " << outcome.error().description;
    }
}

TEST(EngineErrorTest, CodesAreDistinctPerCause) {
    EXPECT_FALSE(EngineError::matches(EngineError::unknownLanguage("xx"), EngineError::Case::notDownloaded));
    EXPECT_TRUE(EngineError::matches(EngineError::notDownloaded("tiny"), EngineError::Case::notDownloaded));
    // The error belongs to another family, so it must not match a download case.
    EXPECT_FALSE(DownloadError::matches(EngineError::notDownloaded("tiny"), DownloadError::Case::folderUnavailable));
}

TEST(EngineErrorTest, ANamedPipeInPlaceOfThePreparedModelIsRefusedWithoutWaiting) {
    test::TempDir base;
    const auto folder = base / "openai_whisper-tiny";
    fs::create_directories(folder);
    const auto bundle = folder / ("openai_whisper-tiny." + std::string(preparedBundleExtension));
    // Opening a pipe for reading normally blocks until a writer appears. None ever does here, so
    // the engine has to notice the file's kind without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo(bundle.c_str(), 0600), 0);
    const auto outcome = whisperEngine::createPipeline(ModelInDownloadBase{"tiny", base.path()},
                                                       PipelineOptions{.prewarm = false, .load = true, .download = false}, {});
    ASSERT_TRUE(outcome.isError());
    EXPECT_NE(outcome.error().description.find("not a regular file"), std::string::npos) << outcome.error().description;
}

}  // namespace
}  // namespace quorvel::engine
