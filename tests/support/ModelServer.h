#pragma once

#include "tests/support/LoopbackServer.h"

#include <filesystem>

namespace quorvel::test {

// Writes a random-weight model into `scratch` and serves it as the public tiny model, with the
// SHA-256 file a redirected endpoint offers beside it.
void serveRandomTinyModel(LoopbackServer& server, const std::filesystem::path& scratch);

}  // namespace quorvel::test
