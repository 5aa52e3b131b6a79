/*
 * Brings one model into its own folder under a download base, from a ggml file or a hub
 * checkpoint. The download method creates the folder, asks for the order of sources and runs the
 * matching fetch; only a source that does not serve the model hands over to the next, while other
 * failures end the attempt. The redirect flag, set once at construction, decides which checksum
 * counts, how large the file may grow and which sources qualify.
 */
#include "engine/ModelDownloader.h"

#include "engine/Checksum.h"
#include "engine/EngineError.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxChecksumFileBytes = 4096;

using Failure = DownloadError::Case;

Error downloadError(Failure kind, std::string description) { return DownloadError::make(kind, std::move(description)); }

}  // namespace

// redirected_ reads the member endpoint_, not the parameter, which has been moved from by then;
// this relies on endpoint_ being declared first. Trailing slashes go because the file name is
// later joined with its own "/": "base//" becomes "base", then "base/ggml-base.bin".
ModelDownloader::ModelDownloader(std::string endpoint, DownloadLimits limits, std::string hubEndpoint)
    : endpoint_(std::move(endpoint)), redirected_(endpoint_ != defaultModelEndpoint), http_(limits), hub_(std::move(hubEndpoint), limits) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// A variable that is set but empty counts as unset.
std::string ModelDownloader::currentEndpoint() {
    const char* value = std::getenv(modelEndpointVariable);
    return value && *value ? std::string(value) : std::string(defaultModelEndpoint);
}

Outcome<ModelDownloader::Expected> ModelDownloader::expectedChecksum(const CatalogueEntry& model,
                                                                     const std::stop_token& stop) const {
    // The catalogue's digest needs no request, so a file already in place is verified offline.
    if (!redirected_) return Expected{ChecksumAlgorithm::sha1, model.sha1};
    const std::string name = model.fileName + ".sha256";
    auto text = http_.text(endpoint_ + "/" + name, maxChecksumFileBytes, stop);
    if (text.isCancelled()) return Cancelled{};
    if (text.isError()) {
        auto error = text.error();
        // notServed keeps its kind because download() reads it as the signal to try the other
        // source; other errors become checksumUnavailable and keep their description.
        if (!DownloadError::matches(error, Failure::notServed)) error = downloadError(Failure::checksumUnavailable, error.description);
        return error;
    }
    // "<hex digest>" optionally followed by a file name, as sha256sum writes it.
    std::string digest;
    // Stops at the first character that is no hex digit, so "AB12  ggml-base.bin" yields "ab12".
    // Lower case matters because fetchGgml compares digests as plain strings.
    for (char c : text.value()) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) break;
        digest += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // 256 bits make 64 hex digits. An empty file, an HTML page or a 40-digit SHA-1 is refused
    // here, before the model is downloaded.
    if (digest.size() != 64) return downloadError(Failure::checksumUnreadable, "The model server's checksum file " + name + " holds no SHA-256 digest.");
    return Expected{ChecksumAlgorithm::sha256, digest};
}

// For a redirected endpoint and a catalogue size of 100 MB, an announced 150 MB gives a limit of
// 200 MB and an announced 300 MB gives 300 MB, each cut to the hard maximum if that is lower.
std::uint64_t ModelDownloader::maximumBytes(std::uint64_t catalogueBytes, std::uint64_t announcedBytes) const {
    if (!redirected_) return catalogueBytes;
    return std::min(http_.limits().hardMaximumBytes, std::max(2 * catalogueBytes, announcedBytes));
}

// With both endpoints redirected, or neither, both kinds qualify. The result can be empty, for
// instance for a hub-only model when only the ggml endpoint is redirected.
std::vector<ModelDownloader::Source> ModelDownloader::sources(const CatalogueEntry& model, const fs::path& folder) const {
    const bool ggml = !model.fileName.empty() && (redirected_ || !hub_.redirected());
    const bool hub = model.hub && (hub_.redirected() || !redirected_);
    std::vector<Source> order;
    if (ggml) order.push_back(Source::ggml);
    if (hub) order.push_back(Source::hub);
    std::error_code error;
    // ggml is tested first because an empty file name would make the path the folder itself, which
    // exists. Only presence is checked here; the contents are verified by the fetch.
    const bool ggmlInPlace = ggml && fs::exists(folder / model.fileName, error);
    const bool hubInPlace = hub && fs::exists(folder / "config.json", error);
    // Without a file list the hub's size is unknown, so it cannot count as smaller.
    const bool hubSmaller = hub && !model.hub->files.empty() && model.hub->totalBytes() < model.bytes;
    // A hub copy in place wins even over a ggml file in place. With neither there, a 100 MB
    // checkpoint goes before a 140 MB ggml file.
    if (order.size() == 2 && (hubInPlace || (hubSmaller && !ggmlInPlace))) std::swap(order[0], order[1]);
    return order;
}

Outcome<Done> ModelDownloader::fetchGgml(const CatalogueEntry& model, const fs::path& folder, const DownloadProgress& progress,
                                         const std::stop_token& stop) const {
    const fs::path target = folder / model.fileName;
    const fs::path part = folder / (model.fileName + ".part");
    auto expected = expectedChecksum(model, stop);
    if (expected.isCancelled()) return Cancelled{};
    if (expected.isError()) return expected.error();
    // Hashes the whole file from disk, so bytes kept from an earlier, interrupted run are covered
    // too.
    const auto matches = [&](const fs::path& file) { return Checksum::ofFile(expected.value().algorithm, file) == expected.value().digest; };

    std::error_code error;
    std::string placedNote;
    if (fs::exists(target, error)) {
        if (matches(target)) {
            if (progress) progress(1.0);
            return Done{};
        }
        // Not the model it claims to be, but perhaps the user's own file: kept under another name.
        const auto aside = renameAside(target);
        // Going on would let the final rename replace the user's file.
        if (!aside) return downloadError(Failure::savingFailed, "The model file " + target.string() + " does not match the model and cannot be moved aside.");
        placedNote = "The model file " + model.fileName + " in " + folder.string() + " does not match the model " +
                     model.identifier + "; it was kept as " + aside->filename().string() + ". ";
    }
    const auto maximum = [this, bytes = model.bytes](std::uint64_t announced) { return maximumBytes(bytes, announced); };
    // Cancelling or failing here leaves the part file alone, so that a later call can resume from
    // it.
    auto done = http_.toFile(endpoint_ + "/" + model.fileName, part, model.bytes, maximum, progress, stop);
    if (done.isCancelled()) return Cancelled{};
    if (done.isError()) {
        auto failure = done.error();
        failure.description = placedNote + failure.description;
        return failure;
    }
    if (!matches(part)) {
        // A damaged part must go, or the next call would resume from it.
        fs::remove(part, error);
        return downloadError(Failure::checksumMismatch, "The downloaded model " + model.fileName + " is damaged (its checksum does not match) and was removed.");
    }
    // The final name is given only after the checksum matched, and within the same folder, so a
    // half-written file never carries it.
    fs::rename(part, target, error);
    if (error) return downloadError(Failure::savingFailed, "The model could not be saved to " + target.string() + ": " + error.message() + ".");
    return Done{};
}

Outcome<Done> ModelDownloader::fetchHub(const CatalogueEntry& model, const fs::path& folder, const DownloadProgress& progress,
                                        const std::stop_token& stop) const {
    // Needs model.hub to be set, which sources() ensures before it offers the hub.
    HubRepository repository = *model.hub;
    // The pinned files stand unless they are missing (a repository by id) or the hub is another server.
    if (repository.files.empty() || hub_.redirected()) {
        // Files that already match the pinned list are accepted without asking the redirected
        // server.
        if (!repository.files.empty() && HubDownloader::isInPlace(repository, folder)) return Done{};
        auto inspected = hub_.inspect(repository.id, stop);
        if (inspected.isCancelled()) return Cancelled{};
        if (inspected.isError()) return inspected.error();
        repository = std::move(inspected).value();
    }
    return hub_.download(repository, folder, progress, stop);
}

Outcome<fs::path> ModelDownloader::download(const CatalogueEntry& model, const fs::path& downloadBase,
                                            const DownloadProgress& progress, std::stop_token stop) const {
    const fs::path folder = downloadBase / model.identifier;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return downloadError(Failure::folderUnavailable, "The model folder " + folder.string() + " could not be created: " + error.message() + ".");
    if (stop.stop_requested()) return Cancelled{};

    const auto order = sources(model, folder);
    if (order.empty()) return EngineError::unknownModel(model.identifier);
    // Collects the descriptions of sources that did not serve the model, so that the final error
    // names each attempt.
    std::string earlier;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Source source = order[i];
        auto fetched = source == Source::ggml ? fetchGgml(model, folder, progress, stop) : fetchHub(model, folder, progress, stop);
        if (fetched.isCancelled()) return Cancelled{};
        if (fetched.hasValue()) return folder;
        auto failure = fetched.error();
        const bool last = i + 1 == order.size();
        if (!last && DownloadError::matches(failure, Failure::notServed)) {
            earlier += failure.description + " ";
            continue;
        }
        failure.description = earlier + failure.description;
        // When the servers cannot provide the model the user still can; say how. A local failure to
        // save (a full disk), a damaged transfer or a repository that is no model needs no such advice.
        const bool local = DownloadError::matches(failure, Failure::savingFailed) || DownloadError::matches(failure, Failure::checksumMismatch);
        if (!local && failure.domain == std::string(DownloadError::domain)) {
            // An empty file name means the source tried was the hub, so model.hub is set.
            const std::string what = model.fileName.empty() ? "the files of " + model.hub->id : model.fileName;
            failure.description += " To use a copy you already have, place " + what + " in " + folder.string() +
                                   ", or set " + (model.fileName.empty() ? hubEndpointVariable : modelEndpointVariable) +
                                   " to a server that offers it.";
        }
        return failure;
    }
    return EngineError::unknownModel(model.identifier);
}

}  // namespace quorvel::engine
