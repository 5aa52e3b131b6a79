#pragma once

#include "core/base/Outcome.h"
#include "engine/ModelCatalogue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace quorvel::engine {

inline constexpr std::string_view defaultModelEndpoint = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr const char* modelEndpointVariable = "QUORVEL_MODEL_ENDPOINT";

// Completed fraction, 0 … 1; may be called from the transfer's thread.
using DownloadProgress = std::function<void(double)>;

// Bounds on what a server can make the download do.
struct DownloadLimits {
    // No model of the catalogue comes near this; a body that keeps coming is cut off here.
    std::uint64_t hardMaximumBytes = 4'000'000'000;
    // At this pace the base model would take over four hours: the server is stuck or hostile.
    long lowSpeedBytesPerSecond = 10'000;
    long lowSpeedSeconds = 60;
    long maxRedirects = 10;
};


// Fetches a catalogue model into downloadBase/<identifier>/<file name> over HTTP(S). The transfer
// goes into "<file name>.part" and resumes from it; the file gets its final name only once its
// checksum matches: the catalogue's SHA-1 from the public repository, or, when the endpoint is
// redirected by QUORVEL_MODEL_ENDPOINT, the SHA-256 that the endpoint lists in "<file name>.sha256".
// A file already in place is verified instead of downloaded again; one that does not match is
// renamed aside, never deleted, as the user may have put it there.
class ModelDownloader {
public:
    explicit ModelDownloader(std::string endpoint = currentEndpoint(), DownloadLimits limits = {});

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
    // The most bytes the model's file may have: the catalogue's size from the public repository;
    // from a redirected endpoint, which may serve another build of the model, up to twice that or
    // what the server announces, within the hard maximum.
    std::uint64_t maximumBytes(std::uint64_t catalogueBytes, std::uint64_t announcedBytes) const;

    std::string endpoint_;
    bool redirected_;
    DownloadLimits limits_;
};

}  // namespace quorvel::engine
