#include "engine/ModelCatalogue.h"

#include <algorithm>
#include <thread>

#include <unistd.h>

namespace quorvel::engine::catalogue {
namespace {

// Size and SHA-1 of tools/demo-model/ggml-quorvel-demo.bin as committed (stat -c %s, sha1sum); a
// retrained file comes with new ones.
constexpr std::uint64_t demoModelBytes = 38107039;
constexpr std::string_view demoModelSha1 = "4117d05b9fb37903cbf96d664609a358d6aa2a03";

// The figures the recommendation rests on, from a 2-core x86-64 machine with OpenBLAS: matrix
// products reach about 90 GFLOP/s per core on encoder-sized products, and the encoder pass as a
// whole keeps about two thirds of that (EncoderBench: the pass takes 1.1–1.2 times its products).
// A decoder step is bound by reading its f32 weights: about 200 MB per base-model step in 16 ms on
// two cores (DecoderStepBench), so about 5 GB/s per core, taken to scale up to 40 GB/s. A 30-second
// window holds at most about 150 tokens of fast speech, and a temperature fallback can decode it
// twice.
constexpr double encoderFlopsPerCore = 60e9;
constexpr double bandwidthPerCore = 5e9;
constexpr double maximumBandwidth = 40e9;
constexpr double tokensPerWindow = 150;
constexpr double decodesPerWindow = 2;
constexpr double audioContext = 1500;
constexpr double windowSeconds = 30;
// The transcriber works in the background, so a model must leave half the machine to the user.
constexpr double shareOfMachine = 0.5;
constexpr double shareOfMemory = 1.0 / 3.0;

double encoderFlops(const CatalogueEntry& e) {
    const double s = e.state;
    // Per position and layer: 12 s² multiply-adds of projections and MLP, 2 · 1500 · s of attention;
    // plus the two convolutions.
    const double perLayer = audioContext * (12 * s * s + 2 * audioContext * s);
    const double convolutions = 2 * audioContext * 80 * 3 * s + audioContext * 3 * s * s;
    return 2 * (e.encoderLayers * perLayer + convolutions);
}

double decoderBytesPerToken(const CatalogueEntry& e) {
    const double s = e.state;
    // Self-attention 4 s², cross-attention query and output 2 s², MLP 8 s² per layer, plus the
    // output projection over the vocabulary.
    return 4 * (e.decoderLayers * 14 * s * s + double(e.vocabulary) * s);
}

double weightBytes(const CatalogueEntry& e) {
    const double s = e.state;
    return 4 * (e.encoderLayers * 12 * s * s + e.decoderLayers * 16 * s * s + double(e.vocabulary) * s + (1500 + 448) * s);
}

// Seconds one 30-second window is expected to take on the device.
double expectedSecondsPerWindow(const CatalogueEntry& entry, const DeviceProfile& device) {
    const double cores = std::max(1u, device.cores);
    const double bandwidth = std::min(maximumBandwidth, bandwidthPerCore * cores);
    return encoderFlops(entry) / (encoderFlopsPerCore * cores) +
           decodesPerWindow * tokensPerWindow * decoderBytesPerToken(entry) / bandwidth;
}

}  // namespace

const std::vector<CatalogueEntry>& entries() {
    static const std::vector<CatalogueEntry> all = {
        {"openai_whisper-tiny", "ggml-tiny.bin", 77'691'713, "bd577a113a864445d4c299885e0cb97d4ba92b5f", 384, 4, 4, 51865, 1},
        {"openai_whisper-tiny.en", "ggml-tiny.en.bin", 77'704'715, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df", 384, 4, 4, 51864, 1},
        {"openai_whisper-base", "ggml-base.bin", 147'951'465, "465707469ff3a37a2b9b8d8f89f2f99de7299dac", 512, 6, 6, 51865, 2},
        {"openai_whisper-base.en", "ggml-base.en.bin", 147'964'211, "137c40403d78fd54d454da0f9bd998f78703390c", 512, 6, 6, 51864, 2},
        {"openai_whisper-small", "ggml-small.bin", 487'601'967, "55356645c2b361a969dfd0ef2c5a50d530afd8d5", 768, 12, 12, 51865, 3},
        {"openai_whisper-small.en", "ggml-small.en.bin", 487'614'201, "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022", 768, 12, 12, 51864, 3},
        {"openai_whisper-large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin", 1'624'555'275,
         "4af2b29d7ec73d781377bfd1758ca957a807e941", 1280, 32, 4, 51866, 4},
        {std::string(demoModelIdentifier), "ggml-quorvel-demo.bin", demoModelBytes, std::string(demoModelSha1), 256, 4, 1, 51865, 0,
         true},
    };
    return all;
}

std::optional<CatalogueEntry> find(std::string_view identifier) {
    for (const auto& entry : entries()) {
        const std::string_view full = entry.identifier;
        const bool prefixed = full.starts_with(modelIdentifierPrefix);
        if (full == identifier || (prefixed && full.substr(modelIdentifierPrefix.size()) == identifier)) return entry;
    }
    return std::nullopt;
}

ModelRecommendation recommend(const DeviceProfile& device) {
    ModelRecommendation recommendation;
    int bestQuality = -1;
    for (const auto& entry : entries()) {
        if (entry.bundled) continue;
        const bool fast = expectedSecondsPerWindow(entry, device) <= windowSeconds * shareOfMachine;
        const bool fits = weightBytes(entry) <= shareOfMemory * double(device.memoryBytes);
        if (!fast || !fits) continue;
        recommendation.supported.push_back(entry.identifier);
        const bool multilingual = entry.vocabulary >= 51865;
        if (multilingual && entry.quality > bestQuality) {
            bestQuality = entry.quality;
            recommendation.defaultModel = entry.identifier;
        }
    }
    // The smallest model is the fallback even for a machine slower than every estimate.
    if (recommendation.defaultModel.empty()) recommendation.defaultModel = entries().front().identifier;
    return recommendation;
}

}  // namespace quorvel::engine::catalogue

namespace quorvel::engine {

DeviceProfile DeviceProfile::current() {
    DeviceProfile device;
    device.cores = std::max(1u, std::thread::hardware_concurrency());
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) device.memoryBytes = std::uint64_t(pages) * std::uint64_t(pageSize);
    return device;
}

}  // namespace quorvel::engine
