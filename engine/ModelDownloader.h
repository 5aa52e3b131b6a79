#pragma once

#include "core/base/Outcome.h"
#include "engine/HttpTransfer.h"
#include "engine/HubDownloader.h"
#include "engine/ModelCatalogue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace quorvel::engine {

inline constexpr std::string_view defaultModelEndpoint = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr const char* modelEndpointVariable = "QUORVEL_MODEL_ENDPOINT";

// Fetches a catalogue model into downloadBase/<identifier>/ over HTTP(S), from one of its sources:
// - its ggml file ("<file name>", through "<file name>.part", resumed from it), verified against the
//   catalogue's SHA-1 from the public repository or, when QUORVEL_MODEL_ENDPOINT redirects it, the
//   SHA-256 that the endpoint lists in "<file name>.sha256";
// - its hub checkpoint (HubDownloader), verified against the catalogue's pinned SHA-256s or, for a
//   repository the catalogue does not pin or a hub redirected by QUORVEL_HUB_ENDPOINT, the hub's
//   own listing.
// A source already in place is used first; otherwise the smaller download, and the other when the
// first does not serve the model (HTTP 401, 403 or 404). A redirected endpoint is the only source of
// its kind: with only one redirected, the other kind is not tried. A file in place that does not
// match is renamed aside, never deleted, as the user may have put it there.
class ModelDownloader {
public:
    explicit ModelDownloader(std::string endpoint = currentEndpoint(), DownloadLimits limits = {},
                             std::string hubEndpoint = HubDownloader::currentEndpoint());

    static std::string currentEndpoint();

    // The model's folder, an error with a description for the user, or Cancelled.
    Outcome<std::filesystem::path> download(const CatalogueEntry& model, const std::filesystem::path& downloadBase,
                                            const DownloadProgress& progress, std::stop_token stop) const;

private:
    enum class Source { ggml, hub };

    std::vector<Source> sources(const CatalogueEntry& model, const std::filesystem::path& folder) const;
    Outcome<Done> fetchGgml(const CatalogueEntry& model, const std::filesystem::path& folder, const DownloadProgress& progress,
                            const std::stop_token& stop) const;
    Outcome<Done> fetchHub(const CatalogueEntry& model, const std::filesystem::path& folder, const DownloadProgress& progress,
                           const std::stop_token& stop) const;

    struct Expected {
        ChecksumAlgorithm algorithm;
        std::string digest;
    };

    Outcome<Expected> expectedChecksum(const CatalogueEntry& model, const std::stop_token& stop) const;
    // The most bytes the model's file may have: the catalogue's size from the public repository;
    // from a redirected endpoint, which may serve another build of the model, up to twice that or
    // what the server announces, within the hard maximum.
    std::uint64_t maximumBytes(std::uint64_t catalogueBytes, std::uint64_t announcedBytes) const;

    std::string endpoint_;
    bool redirected_;
    HttpTransfer http_;
    HubDownloader hub_;
};

}  // namespace quorvel::engine
