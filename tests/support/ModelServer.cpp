/*
 * Writes a generated model to disk, reads it back once, and publishes both those bytes and their
 * SHA-256, so the served digest matches the served body.
 */
#include "tests/support/ModelServer.h"

#include "engine/Checksum.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/RandomModelWriter.h"

namespace quorvel::test {

void serveRandomTinyModel(LoopbackServer& server, const std::filesystem::path& scratch) {
    fixtures::writeRandomModel(scratch / "model.bin", {});
    const auto model = readFile(scratch / "model.bin");
    server.serve("/ggml-tiny.bin.sha256", engine::Checksum::ofBytes(engine::ChecksumAlgorithm::sha256, model));
    server.serve("/ggml-tiny.bin", model);
}

}  // namespace quorvel::test
