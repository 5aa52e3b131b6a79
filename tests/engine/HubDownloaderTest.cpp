/*
 * Runs ModelDownloader against a loopback server that plays the hub, so listing, transfer,
 * checksum checks and clean-up are exercised together. The fixture builds a small random
 * checkpoint on disk and loads it into a map of file names to bodies; tests may edit that map, and
 * publish then turns it into served files plus a matching listing. Edits to the map therefore have
 * to come before publish, while a body that should contradict the listing is served after it.
 * Downloads land in a temporary folder of their own, and the server's request log shows what was
 * asked for.
 */
#include "engine/Checksum.h"
#include "engine/EngineError.h"
#include "engine/HubCheckpoint.h"
#include "engine/HubDownloader.h"
#include "engine/ModelDownloader.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/HubCheckpointWriter.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;

// A hub on loopback serving one repository: its files, and the listing with the sizes and checksums
// the hub gives (the SHA-256 of large files, the git blob SHA-1 of small ones).
class HubDownloaderTest : public ::testing::Test {
protected:
    // The hub checkpoint is converted from a random ggml model, then held in memory, so a test can
    // drop or replace a file without touching the disk.
    HubDownloaderTest() {
        fixtures::writeRandomModel(scratch / "model.bin", {});
        fixtures::writeHubCheckpoint(ModelFile::open(scratch / "model.bin"), scratch / "hub", {});
        for (const auto& item : fs::directory_iterator(scratch / "hub")) files[item.path().filename().string()] = test::readFile(item.path());
    }

    // Serves what the map holds at the time of the call. It only adds or replaces routes and
    // withdraws none, so a file erased from the map stays reachable under a repository published
    // earlier.
    void publish(const std::string& repository) {
        QJsonArray listing;
        for (const auto& [name, body] : files) {
            server.serve("/" + repository + "/resolve/main/" + name, body);
            QJsonObject entry{{"type", "file"}, {"path", QString::fromStdString(name)}, {"size", qint64(body.size())}};
            const bool large = name.ends_with(".safetensors");
            if (large) {
                entry.insert("lfs", QJsonObject{{"oid", QString::fromStdString(Checksum::ofBytes(ChecksumAlgorithm::sha256, body))},
                                                {"size", qint64(body.size())}});
            } else {
                // Git hashes a header before the content: a 5-byte file is hashed as "blob 5", a
                // zero byte, then the 5 bytes. The zero byte is built as a one-character string
                // because appending the literal "\0" would add nothing.
                entry.insert("oid", QString::fromStdString(Checksum::ofBytes(ChecksumAlgorithm::sha1, "blob " + std::to_string(body.size()) +
                                                                                                     std::string(1, '\0') + body)));
            }
            listing.append(entry);
        }
        server.serve("/api/models/" + repository + "/tree/main", QJsonDocument(listing).toJson().toStdString());
    }

    // The hub address is the loopback server in each call; the ggml endpoint is a separate
    // argument so that a test can make that route fail first.
    Outcome<fs::path> download(const std::string& model, const std::string& ggmlEndpoint = std::string(defaultModelEndpoint)) {
        return ModelDownloader(ggmlEndpoint, {}, server.url()).download(*catalogue::find(model), base.path(), {}, {});
    }

    bool requested(const std::string& suffix) const {
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.path.ends_with(suffix); });
    }

    test::TempDir scratch, base;
    std::map<std::string, std::string> files;
    test::LoopbackServer server;
};

TEST_F(HubDownloaderTest, FetchesAnyRepositoryByItsIdVerifiedByTheListing) {
    publish("someone/whisper-test");
    std::vector<double> reported;
    auto folder = ModelDownloader(std::string(defaultModelEndpoint), {}, server.url())
                      .download(*catalogue::find("someone/whisper-test"), base.path(), [&](double f) { reported.push_back(f); }, {});
    ASSERT_TRUE(folder.hasValue()) << folder.error().description;
    // The slash of the repository id becomes an underscore, which gives one folder directly under
    // the base instead of two nested ones.
    EXPECT_EQ(folder.value(), base / "someone_whisper-test");
    EXPECT_NO_THROW(hubCheckpoint::open(folder.value()));
    ASSERT_FALSE(reported.empty());
    // Progress covers several files but has to read as one run: it never falls back when the next
    // file starts, and it ends at exactly 1.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), 1.0);
    for (const auto& item : fs::directory_iterator(folder.value())) EXPECT_FALSE(item.path().string().ends_with(".part")) << item.path();
}

// What is not a Whisper checkpoint in safetensors is told apart before any weights are requested.
TEST_F(HubDownloaderTest, RefusesWhatIsNotAWhisperCheckpointBeforeFetchingWeights) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"another model type", [&] { files["config.json"] = R"({"model_type": "bert"})"; }, "names the model type \"bert\""},
        {"pickle weights only",
         [&] {
             files["pytorch_model.bin"] = files["model.safetensors"];
             files.erase("model.safetensors");
         },
         "PyTorch's pickle format"},
        {"no tokenizer", [&] { files.erase("vocab.json"); }, "no tokenizer"},
    };
    // Each case edits the shared map, so it is put back from this copy before the next change.
    const auto original = files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files = original;
        c.change();
        // The first letter of the case name picks the repository: "another model type" gives
        // someone/bert, "pickle weights only" someone/pickle, and the remaining case
        // someone/untokenised. Separate names keep the routes of one case out of the next.
        const std::string repository = std::string("someone/") + (c.name[0] == 'a' ? "bert" : c.name[0] == 'p' ? "pickle" : "untokenised");
        publish(repository);
        auto outcome = download(repository);
        ASSERT_TRUE(outcome.isError());
        EXPECT_NE(outcome.error().description.find(c.message), std::string::npos) << outcome.error().description;
        EXPECT_FALSE(requested(".safetensors"));
        EXPECT_FALSE(requested(".bin"));
    }
    // This repository was never published, so the server has no listing for it.
    auto missing = download("someone/absent");
    ASSERT_TRUE(missing.isError());
    EXPECT_NE(missing.error().description.find("does not offer the repository someone/absent"), std::string::npos) << missing.error().description;
}

TEST_F(HubDownloaderTest, AFileThatIsNotTheListedOneIsRemoved) {
    publish("someone/whisper-test");
    auto damaged = files["model.safetensors"];
    // Flipping one bit keeps the size as listed, so only the checksum can give the damage away.
    damaged[damaged.size() / 2] ^= 1;
    // Served after publish, so the listing still carries the digest of the undamaged file.
    server.serve("/someone/whisper-test/resolve/main/model.safetensors", damaged);
    auto outcome = download("someone/whisper-test");
    ASSERT_TRUE(outcome.isError());
    EXPECT_TRUE(DownloadError::matches(outcome.error(), DownloadError::Case::checksumMismatch)) << outcome.error().description;
    EXPECT_FALSE(fs::exists(base / "someone_whisper-test" / "model.safetensors"));
    EXPECT_FALSE(fs::exists(base / "someone_whisper-test" / "model.safetensors.part"));
    // The small files go too, although they matched the listing: a failed download leaves no
    // partial checkpoint behind.
    EXPECT_FALSE(fs::exists(base / "someone_whisper-test" / "config.json"));
}

// A catalogue model whose ggml file is not served comes from its hub checkpoint instead.
TEST_F(HubDownloaderTest, ACatalogueModelFallsBackToTheHubWhenItsFileIsNotServed) {
    publish("openai/whisper-tiny");
    // Nothing is served below /ggml, so the first source fails and the hub has to step in. The
    // request checked below proves that the ggml route was tried at all.
    auto folder = download("tiny", server.url() + "/ggml");
    ASSERT_TRUE(folder.hasValue()) << folder.error().description;
    EXPECT_TRUE(requested("/ggml/ggml-tiny.bin.sha256"));
    EXPECT_TRUE(fs::exists(folder.value() / "config.json"));
    EXPECT_FALSE(fs::exists(folder.value() / "ggml-tiny.bin"));
}

}  // namespace
}  // namespace quorvel::engine
