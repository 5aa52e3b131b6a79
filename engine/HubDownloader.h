#pragma once

#include "core/base/Outcome.h"
#include "engine/HttpTransfer.h"
#include "engine/ModelCatalogue.h"

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvel::engine {

inline constexpr std::string_view defaultHubEndpoint = "https://huggingface.co";
inline constexpr const char* hubEndpointVariable = "QUORVEL_HUB_ENDPOINT";

// Fetches a Whisper checkpoint from the model hub into a folder: each file through "<name>.part",
// resumed from it, and given its name only once its size and checksum are the hub's. Files go in the
// repository's order (config.json last), so a config in place means a whole checkpoint.
class HubDownloader {
public:
    explicit HubDownloader(std::string endpoint = currentEndpoint(), DownloadLimits limits = {});

    static std::string currentEndpoint();
    bool redirected() const { return redirected_; }

    // The files of the repository that the engine reads, with the sizes and checksums the hub lists,
    // once its listing and config.json show a Whisper checkpoint in the safetensors format; else an
    // error that says what the repository is, before any weights are fetched.
    Outcome<HubRepository> inspect(const std::string& repository, const std::stop_token& stop) const;

    Outcome<Done> download(const HubRepository& repository, const std::filesystem::path& folder,
                           const DownloadProgress& progress, const std::stop_token& stop) const;

    // Whether every file of the repository is in the folder under its name, whole by its checksum.
    static bool isInPlace(const HubRepository& repository, const std::filesystem::path& folder);

private:
    std::string fileUrl(const std::string& repository, const std::string& name) const;

    std::string endpoint_;
    bool redirected_;
    HttpTransfer http_;
};

}  // namespace quorvel::engine
