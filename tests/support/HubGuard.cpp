/*
 * Settles whether hub-backed tests can run, from an environment switch and a live listing request.
 */
#include "tests/support/HubGuard.h"

#include "engine/HubDownloader.h"

#include <cstdlib>

namespace quorvel::test {

bool hubRequired() {
    const char* value = std::getenv("QUORVEL_REQUIRE_HUB");
    // Only exactly "1" counts; unset, empty or "true" leaves the hub optional.
    return value != nullptr && std::string(value) == "1";
}

std::string hubUnavailable() {
    auto listing = engine::HubDownloader().inspect("openai/whisper-tiny", {});
    if (listing.hasValue()) return {};
    return "the model hub does not answer here (" + (listing.isError() ? listing.error().description : "cancelled") + ")";
}

}  // namespace quorvel::test
