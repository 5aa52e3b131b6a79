#include "engine/ModelCatalogue.h"

#include "engine/CpuBudget.h"

#include <algorithm>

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

// The hub's checkpoints, pinned on 2027-01-02 from the hub's own listing (api/models/<id>/tree/main):
// sizes and the LFS SHA-256 of the weights as listed; the small files' SHA-256 computed from the
// bytes served, whose git blob SHA-1 matched the listing.
HubFile file(std::string name, std::uint64_t bytes, std::string sha256) { return {std::move(name), bytes, std::move(sha256), {}}; }

const std::string tokenizerVocab = "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9";
const std::string tokenizerAdded = "9715fd2243b6f06a5858b5e32950d2853f73dd5bc201aafcf76f5082a2d8acd1";

// Weights first and config.json last, so that a config in place means a whole checkpoint.
HubRepository repository(std::string id, HubFile weights, HubFile generation, HubFile config, HubFile vocab, HubFile added) {
    return {std::move(id), {std::move(weights), std::move(vocab), std::move(added), std::move(generation), std::move(config)}};
}

HubRepository standardTokenizer(std::string id, HubFile weights, HubFile generation, HubFile config) {
    return repository(std::move(id), std::move(weights), std::move(generation), std::move(config),
                      file("vocab.json", 835'550, tokenizerVocab), file("added_tokens.json", 34'604, tokenizerAdded));
}

bool isNamePart(std::string_view part) {
    if (part.empty() || part.size() > 96 || part.front() == '.' || part.find("..") != std::string_view::npos) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

const std::vector<CatalogueEntry>& entries() {
    static const std::vector<CatalogueEntry> all = {
        {"openai_whisper-tiny", "ggml-tiny.bin", 77'691'713, "bd577a113a864445d4c299885e0cb97d4ba92b5f", 384, 4, 4, 51865, 1, false,
         standardTokenizer("openai/whisper-tiny",
                           file("model.safetensors", 151'061'672, "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"),
                           file("generation_config.json", 3'747, "a5d5325911f16e74001a72fa13d6e208eee51548f994646de1f4b4cc8b35b512"),
                           file("config.json", 1'983, "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98"))},
        {"openai_whisper-tiny.en", "ggml-tiny.en.bin", 77'704'715, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df", 384, 4, 4, 51864, 1, false, std::nullopt},
        {"openai_whisper-base", "ggml-base.bin", 147'951'465, "465707469ff3a37a2b9b8d8f89f2f99de7299dac", 512, 6, 6, 51865, 2, false,
         standardTokenizer("openai/whisper-base",
                           file("model.safetensors", 290'403'936, "07cadb9f25677c8d50df603e66a98fbd842cce45047139baeb16e6219a1e807b"),
                           file("generation_config.json", 3'807, "444b3f636d2fff89dd9ecf549e2a085b61f7ff0fa0246d4628bac6a3b8cc9ba4"),
                           file("config.json", 1'983, "a153c53883a6799b6f056b4a8d1a515c9926d03994682ba88a7616618d7da0c1"))},
        {"openai_whisper-base.en", "ggml-base.en.bin", 147'964'211, "137c40403d78fd54d454da0f9bd998f78703390c", 512, 6, 6, 51864, 2, false, std::nullopt},
        {"openai_whisper-small", "ggml-small.bin", 487'601'967, "55356645c2b361a969dfd0ef2c5a50d530afd8d5", 768, 12, 12, 51865, 3, false,
         standardTokenizer("openai/whisper-small",
                           file("model.safetensors", 966'995'080, "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b"),
                           file("generation_config.json", 3'868, "71565b8ef50d0bf7a1193ed4bbed195b94e70c18894d81bba2f1233dcec3ab53"),
                           file("config.json", 1'967, "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4"))},
        {"openai_whisper-small.en", "ggml-small.en.bin", 487'614'201, "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022", 768, 12, 12, 51864, 3, false, std::nullopt},
        {"openai_whisper-medium", "", 0, "", 1024, 24, 24, 51865, 4, false,
         standardTokenizer("openai/whisper-medium",
                           file("model.safetensors", 3'055'544'304, "62f73550fa6db24b0c6f6c5962bd0dae80fa644e93cde9cd9c3792971b47fd28"),
                           file("generation_config.json", 3'755, "503290bc2da3923915d96a96ab96ddaa76e7ea18fbd4c5c1822a2947c82c86db"),
                           file("config.json", 1'991, "18706810eb740d1dc54d1db181358d5f8578600d0f449e51dfd4798c0223a1f5"))},
        {"openai_whisper-large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin", 1'624'555'275,
         "4af2b29d7ec73d781377bfd1758ca957a807e941", 1280, 32, 4, 51866, 5, false,
         repository("openai/whisper-large-v3-turbo",
                    file("model.safetensors", 1'617'824'864, "542566a422ae4f3fd23f1ba11add198fca01bbf82e66e6a2857b3f608b1eb9d1"),
                    file("generation_config.json", 3'772, "cce11bfe3aaa6ae9e072ea2637caaec8795e68d9b67e655a5af16ee509681a4c"),
                    file("config.json", 1'256, "c5b526b3e3cd64cd8940dabb45e8ba726629e22d8ed389c29b552f9140daf04a"),
                    file("vocab.json", 1'036'558, "e2aa043ef015641d363d8288e7c241c85e36a5c761fb303598e0710233344387"),
                    file("added_tokens.json", 34'648, "3c51f66c4c21f9e126970078f11ae77a78c74aee8df606ee9daba86e467108e0"))},
        {std::string(demoModelIdentifier), "ggml-quorvel-demo.bin", demoModelBytes, std::string(demoModelSha1), 256, 4, 1, 51865, 0,
         true, std::nullopt},
    };
    return all;
}

bool isRepositoryId(std::string_view text) {
    const auto slash = text.find('/');
    return slash != std::string_view::npos && isNamePart(text.substr(0, slash)) && isNamePart(text.substr(slash + 1));
}

std::optional<CatalogueEntry> find(std::string_view identifier) {
    for (const auto& entry : entries()) {
        const std::string_view full = entry.identifier;
        const bool prefixed = full.starts_with(modelIdentifierPrefix);
        if (full == identifier || (prefixed && full.substr(modelIdentifierPrefix.size()) == identifier)) return entry;
        if (entry.hub && entry.hub->id == identifier) return entry;
    }
    if (!isRepositoryId(identifier)) return std::nullopt;
    CatalogueEntry entry;
    entry.identifier = std::string(identifier);
    entry.identifier[identifier.find('/')] = '_';
    entry.hub = HubRepository{std::string(identifier), {}};
    return entry;
}

ModelRecommendation recommend(const DeviceProfile& device) {
    ModelRecommendation recommendation;
    int bestQuality = -1;
    for (const auto& entry : entries()) {
        if (entry.bundled || entry.state == 0) continue;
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
    // The cores the engine will be given, not the machine's: the estimate is of its own speed.
    device.cores = cpuBudget::engineThreads();
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) device.memoryBytes = std::uint64_t(pages) * std::uint64_t(pageSize);
    return device;
}

}  // namespace quorvel::engine

namespace quorvel::engine {

std::uint64_t HubRepository::totalBytes() const {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.bytes;
    return total;
}

}  // namespace quorvel::engine
