#pragma once

#include "core/base/Outcome.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace quorvel::engine {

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

// HTTP(S) GETs for model downloads within the limits. Errors are DownloadErrors; a 401, 403 or 404
// is `notServed`, which lets a caller try another source.
class HttpTransfer {
public:
    explicit HttpTransfer(DownloadLimits limits = {}) : limits_(limits) {}

    const DownloadLimits& limits() const { return limits_; }

    // A small body, refused beyond `maximumBytes`.
    Outcome<std::string> text(const std::string& url, std::size_t maximumBytes, const std::stop_token& stop) const;

    // The body into `part`, resumed from what it holds; a server that cannot resume starts over.
    // `maximumFor` gives the most the whole file may have from what the server announces (0: nothing).
    Outcome<Done> toFile(const std::string& url, const std::filesystem::path& part, std::uint64_t expectedBytes,
                         const std::function<std::uint64_t(std::uint64_t announced)>& maximumFor,
                         const DownloadProgress& progress, const std::stop_token& stop) const;

private:
    DownloadLimits limits_;
};

// Renames a file that failed its checksum to the first free "<file>.unverified", "….unverified-2", …
std::optional<std::filesystem::path> renameAside(const std::filesystem::path& file);

}  // namespace quorvel::engine
