#pragma once

#include "engine/Checksum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

inline constexpr std::string_view modelIdentifierPrefix = "openai_whisper-";
inline constexpr std::string_view demoModelIdentifier = "quorvel-demo";

// One file of a model hub repository, with the checksum the hub lists for it: the SHA-256 of a
// large (LFS) file, the git blob SHA-1 of a small one.
struct HubFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string gitBlobSha1;
};

// A Whisper checkpoint in the hub's layout, and the files of it that the engine reads.
struct HubRepository {
    std::string id;  // "openai/whisper-base"
    std::vector<HubFile> files;

    std::uint64_t totalBytes() const;
};

// A speech model the program offers: a ggml file of the public whisper.cpp repository, a checkpoint
// of the model hub, or both (the smaller download is tried first), or our own demo model that ships
// with the sources.
struct CatalogueEntry {
    std::string identifier;  // "openai_whisper-base", "quorvel-demo"
    std::string fileName;    // "ggml-base.bin"; empty for a model only the hub has
    std::uint64_t bytes = 0;
    std::string sha1;  // as the repository lists it
    int state = 0;     // the dimensions that decide the cost of running it
    int encoderLayers = 0;
    int decoderLayers = 0;
    int vocabulary = 0;
    int quality = 0;  // higher is better; orders the choice of a default
    // Copied from the sources instead of downloaded: the demo model, which knows only synthetic
    // speech, so it is never recommended and runs only when chosen by name.
    bool bundled = false;
    std::optional<HubRepository> hub;
};

struct DeviceProfile {
    unsigned cores = 1;  // those the engine may use: affinity, cgroup quota and cap
    std::uint64_t memoryBytes = 0;

    static DeviceProfile current();
};

struct ModelRecommendation {
    std::vector<std::string> supported;
    std::string defaultModel;
};

namespace catalogue {

const std::vector<CatalogueEntry>& entries();

// Finds an entry by identifier; the public repository's models also without the "openai_whisper-"
// prefix. A hub repository id ("owner/name") is an entry of its own, named "owner_name", whose files
// the hub lists when it is fetched; a catalogue model's repository id finds that model.
std::optional<CatalogueEntry> find(std::string_view identifier);

// Whether `text` has the form of a hub repository id: two names of letters, digits, '-', '_' and
// '.' joined by one '/'.
bool isRepositoryId(std::string_view text);

// Supported: every model expected to run in at most half of real time with its f32 weights
// fitting in a third of the memory. Default: the best multilingual one of those. Bundled models are
// neither.
ModelRecommendation recommend(const DeviceProfile& device);

}  // namespace catalogue
}  // namespace quorvel::engine
