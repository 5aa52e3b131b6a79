#pragma once

#include "core/base/Outcome.h"
#include "engine/ModelCatalogue.h"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace quorvel::engine {

inline constexpr std::string_view defaultModelEndpoint = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr const char* modelEndpointVariable = "QUORVEL_MODEL_ENDPOINT";

// Completed fraction, 0 … 1; may be called from the transfer's thread.
using DownloadProgress = std::function<void(double)>;

// Fetches a catalogue model into downloadBase/<identifier>/<file name> over HTTP(S). The transfer
// goes into "<file name>.part" and resumes from it; the file gets its final name only once its
// checksum matches: the catalogue's SHA-1 from the public repository, or, when the endpoint is
// redirected by QUORVEL_MODEL_ENDPOINT, the SHA-256 that the endpoint lists in "<file name>.sha256".
// A file already in place is verified instead of downloaded again.
class ModelDownloader {
public:
    explicit ModelDownloader(std::string endpoint = currentEndpoint());

    static std::string currentEndpoint();

    // The model's folder, an error with a description for the user, or Cancelled.
    Outcome<std::filesystem::path> download(const CatalogueEntry& model, const std::filesystem::path& downloadBase,
                                            const DownloadProgress& progress, std::stop_token stop) const;

private:
    struct Expected {
        ChecksumAlgorithm algorithm;
        std::string digest;
    };

    Outcome<Expected> expectedChecksum(const CatalogueEntry& model, const std::stop_token& stop) const;
    Outcome<Done> transfer(const std::string& url, const std::filesystem::path& part, std::uint64_t expectedBytes,
                           const DownloadProgress& progress, const std::stop_token& stop) const;

    std::string endpoint_;
    bool redirected_;
};

}  // namespace quorvel::engine
