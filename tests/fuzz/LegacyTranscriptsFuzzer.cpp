// libFuzzer target for the legacy transcript file: any text decodes to transcripts or to nothing,
// and every transcript it gives survives its own JSON form unchanged. Built and run by
// scripts/fuzz.sh.
#include "core/speech/Transcript.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto transcripts = quorvel::decodeLegacyTranscripts(std::string(reinterpret_cast<const char*>(data), size));
    if (!transcripts) return 0;
    for (const auto& [id, transcript] : *transcripts) {
        const auto again = quorvel::decodeLegacyTranscripts("{\"note\":" + transcript.toJson() + "}");
        if (!again || again->size() != 1 || !(again->begin()->second == transcript)) std::abort();
    }
    return 0;
}
