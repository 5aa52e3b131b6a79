/*
 * Installs a speech model from a local folder into the download folder, under a subfolder named
 * after the model's identifier. copy() writes to a ".part" file while hashing the same bytes, and
 * renames it to the final name only once the SHA-1 matches the catalogue's. A target that already
 * matches is kept and nothing is copied. Success returns the model's folder, not the file.
 */
#include "engine/BundledModelCopier.h"

#include "core/base/ReadOnlyFile.h"
#include "engine/Checksum.h"
#include "engine/EngineError.h"
#include "engine/PrivateFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

using Failure = DownloadError::Case;

Error copyError(Failure kind, std::string description) { return DownloadError::make(kind, std::move(description)); }

}  // namespace

BundledModelCopier::BundledModelCopier(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path BundledModelCopier::defaultFolder() { return QUORVEL_BUNDLED_MODEL_FOLDER; }

std::filesystem::path BundledModelCopier::sourceOf(const CatalogueEntry& model) const { return folder_ / model.fileName; }

Outcome<std::filesystem::path> BundledModelCopier::copy(const CatalogueEntry& model, const std::filesystem::path& downloadBase,
                                                        const DownloadProgress& progress, std::stop_token stop) const {
    const std::filesystem::path source = sourceOf(model);
    const std::filesystem::path folder = downloadBase / model.identifier;
    const std::filesystem::path target = folder / model.fileName;
    const std::filesystem::path part = folder / (model.fileName + ".part");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return copyError(Failure::folderUnavailable, "The model folder " + folder.string() + " could not be created: " + error.message() + ".");
    if (stop.stop_requested()) return Cancelled{};

    // Hashes the whole existing file, so a damaged or outdated target is replaced instead of being
    // accepted for its name.
    if (Checksum::ofFile(ChecksumAlgorithm::sha1, target) == model.sha1) {
        if (progress) progress(1.0);
        return folder;
    }
    ReadOnlyFile in(source);
    if (!in.isOpen()) {
        return copyError(Failure::sourceMissing, "The bundled speech model " + source.string() + " cannot be read: " + in.failure() + ".");
    }
    std::FILE* out = createFresh(part);
    if (!out) return copyError(Failure::savingFailed, "The model could not be saved to " + part.string() + ": " + std::strerror(errno) + ".");

    Checksum sum(ChecksumAlgorithm::sha1);
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    // Whatever ends the copy early takes the part with it.
    const auto abandon = [&](Outcome<std::filesystem::path> outcome) {
        // Closes out, so it may be used only while the stream is open. A failed removal is
        // ignored, as the outcome is already decided.
        std::fclose(out);
        std::filesystem::remove(part, error);
        return outcome;
    };
    for (std::size_t got = 0;;) {
        if (stop.stop_requested()) return abandon(Cancelled{});
        // A false return is a read error, while true with got at 0 is the end of the file.
        if (!in.read(buffer.data(), buffer.size(), got)) {
            return abandon(copyError(Failure::sourceMissing, "The bundled speech model " + source.string() +
                                                                 " cannot be read: " + std::strerror(in.error()) + "."));
        }
        if (got == 0) break;
        if (std::fwrite(buffer.data(), 1, got, out) != got) {
            // The message is built before abandon() runs, so closing and removing the part cannot
            // overwrite errno first.
            return abandon(copyError(Failure::savingFailed, "The model could not be saved to " + part.string() + ": " + std::strerror(errno) + "."));
        }
        sum.update(std::as_bytes(std::span(buffer.data(), got)));
        copied += got;
        // After 1 MiB of 4 this reports 0.25. The cap holds if the file grows while being read,
        // and an empty size is never divided by. 1.0 can be reported here before the checksum and
        // the rename, so it does not prove success.
        if (progress && in.size() > 0) progress(std::min(1.0, double(copied) / double(in.size())));
    }
    if (sum.hex() != model.sha1) {
        return abandon(copyError(Failure::checksumMismatch, "The bundled speech model " + source.string() +
                                                                " is damaged or not the one the catalogue lists (its SHA-1 does not match); it was not copied."));
    }
    // Buffered bytes may reach the disk only now, so a full disk can show up here. The stream is
    // gone even when fclose fails, which rules out abandon(), as it would close it twice.
    if (std::fclose(out) != 0) {
        std::filesystem::remove(part, error);
        return copyError(Failure::savingFailed, "The model could not be saved to " + part.string() + ".");
    }
    // Both names lie in one folder, so this moves no data, and the final name appears only with
    // complete, verified content.
    std::filesystem::rename(part, target, error);
    if (error) return copyError(Failure::savingFailed, "The model could not be saved to " + target.string() + ": " + error.message() + ".");
    if (progress) progress(1.0);
    return folder;
}

}  // namespace quorvel::engine
