/*
 * Finds out whether a repository on the model hub is a Whisper checkpoint the engine can read, and
 * fetches its files with their checksums verified. inspect() reads the listing and the small
 * config.json and returns the chosen files with sizes and hashes, before any weights are
 * transferred. download() takes that result and brings each file in through a ".part" file that is
 * renamed only once it matches. isInPlace() applies the same match to a folder without using the
 * network.
 */
#include "engine/HubDownloader.h"

#include "engine/Checksum.h"
#include "engine/EngineError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdlib>
#include <map>

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;
using Failure = DownloadError::Case;

// A listing of a repository with a few hundred files, and a config.json, stay far below these.
constexpr std::size_t maxListingBytes = 4 << 20;
constexpr std::size_t maxConfigBytes = 1 << 20;

Error downloadError(Failure kind, std::string description) { return DownloadError::make(kind, std::move(description)); }

// The size is compared first, so a file of the wrong length is turned down without being read.
// SHA-256 is used where the listing gave one, otherwise the Git blob hash; a file with neither
// does not match.
bool matches(const HubFile& file, const fs::path& path) {
    std::error_code error;
    if (fs::file_size(path, error) != file.bytes || error) return false;
    if (!file.sha256.empty()) return Checksum::ofFile(ChecksumAlgorithm::sha256, path) == file.sha256;
    return !file.gitBlobSha1.empty() && Checksum::gitBlobOfFile(path) == file.gitBlobSha1;
}

// Accepts any well-formed document, so callers still check whether the root is the array or object
// they need.
std::optional<QJsonDocument> parse(const std::string& text) {
    QJsonParseError error{};
    auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    return document;
}

// The files of a listing that the engine reads, in download order; empty when a part is missing,
// with the reason in `why`.
std::vector<HubFile> choose(const std::map<std::string, HubFile>& listed, std::string& why) {
    const auto has = [&](const char* name) { return listed.contains(name); };
    std::vector<std::string> names;
    if (has("model.safetensors")) {
        names.push_back("model.safetensors");
    } else if (has("model.safetensors.index.json")) {
        // Takes numbered shards such as "model-00001-of-00002.safetensors". The map is sorted by
        // name, so they are added in shard order.
        static const QRegularExpression shard("^model-\\d{5}-of-\\d{5}\\.safetensors$");
        for (const auto& [name, file] : listed) {
            if (shard.match(QString::fromStdString(name)).hasMatch()) names.push_back(name);
        }
        names.push_back("model.safetensors.index.json");
    } else {
        why = has("pytorch_model.bin") ? "its weights are only in PyTorch's pickle format, which is not read (it can run code)"
                                       : "it has no weights in the safetensors format";
        return {};
    }
    if (has("vocab.json")) {
        names.push_back("vocab.json");
        if (has("added_tokens.json")) names.push_back("added_tokens.json");
    } else if (has("tokenizer.json")) {
        names.push_back("tokenizer.json");
    } else {
        why = "it has no tokenizer (vocab.json or tokenizer.json)";
        return {};
    }
    if (has("generation_config.json")) names.push_back("generation_config.json");
    // Last on purpose: config.json is what marks a checkpoint folder, and download() keeps this
    // order, so a first download that breaks off does not leave a folder that looks complete.
    names.push_back("config.json");
    std::vector<HubFile> files;
    // at() needs each name to be listed; the others were checked above, and inspect() makes sure
    // of config.json before it calls this.
    for (const auto& name : names) files.push_back(listed.at(name));
    return files;
}

}  // namespace

// Trailing slashes are dropped because the URLs are built by appending "/" and a path.
HubDownloader::HubDownloader(std::string endpoint, DownloadLimits limits)
    : endpoint_(std::move(endpoint)), redirected_(endpoint_ != defaultHubEndpoint), http_(limits) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// A variable that is set but empty counts as unset.
std::string HubDownloader::currentEndpoint() {
    const char* value = std::getenv(hubEndpointVariable);
    return value && *value ? std::string(value) : std::string(defaultHubEndpoint);
}

std::string HubDownloader::fileUrl(const std::string& repository, const std::string& name) const {
    return endpoint_ + "/" + repository + "/resolve/main/" + name;
}

Outcome<HubRepository> HubDownloader::inspect(const std::string& repository, const std::stop_token& stop) const {
    auto listing = http_.text(endpoint_ + "/api/models/" + repository + "/tree/main", maxListingBytes, stop);
    if (listing.isCancelled()) return Cancelled{};
    if (listing.isError()) {
        auto error = listing.error();
        // Only the description changes; the error keeps its kind, so a caller can still recognise
        // `notServed` and try another source.
        if (DownloadError::matches(error, Failure::notServed)) {
            error.description = "The model hub does not offer the repository " + repository + " (" + error.description + ")";
        }
        return error;
    }
    const auto document = parse(listing.value());
    if (!document || !document->isArray()) {
        return downloadError(Failure::checksumUnreadable, "The model hub's listing of " + repository + " cannot be read.");
    }
    std::map<std::string, HubFile> listed;
    for (const auto item : document->array()) {
        const QJsonObject entry = item.toObject();
        if (entry.value("type").toString() != QLatin1String("file")) continue;
        HubFile file;
        file.name = entry.value("path").toString().toStdString();
        // Read as a double because weights can exceed the range of int; whole numbers are exact up
        // to 2^53.
        file.bytes = std::uint64_t(entry.value("size").toDouble());
        const QJsonObject lfs = entry.value("lfs").toObject();
        // For a file in Git LFS, the entry's own oid is the hash of the small pointer file, so the
        // hash of the content has to come from the lfs object.
        if (!lfs.isEmpty()) file.sha256 = lfs.value("oid").toString().toStdString();
        else file.gitBlobSha1 = entry.value("oid").toString().toStdString();
        // The key is copied from file.name before the value is moved from, as a pair builds its
        // first member first. If a path is listed twice, the first entry stays.
        listed.emplace(file.name, std::move(file));
    }
    const auto notWhisper = [&](const std::string& why) {
        return EngineError::unusableModel(repository, "it is not a Whisper checkpoint that this program reads: " + why + ".");
    };
    if (!listed.contains("config.json")) return notWhisper("it has no config.json");
    auto config = http_.text(fileUrl(repository, "config.json"), maxConfigBytes, stop);
    if (config.isCancelled()) return Cancelled{};
    if (config.isError()) return config.error();
    const auto parsed = parse(config.value());
    // A config that cannot be parsed gives an empty type and is reported like one that names none.
    const QString type = parsed ? parsed->object().value("model_type").toString() : QString();
    if (type != QLatin1String("whisper")) {
        return notWhisper(type.isEmpty() ? "its config.json names no model type"
                                         : "its config.json names the model type \"" + type.toStdString() + "\"");
    }
    std::string why;
    auto files = choose(listed, why);
    if (files.empty()) return notWhisper(why);
    return HubRepository{repository, std::move(files)};
}

bool HubDownloader::isInPlace(const HubRepository& repository, const fs::path& folder) {
    // Without this, the loop would find nothing wrong with an empty list and report it as in
    // place.
    if (repository.files.empty()) return false;
    for (const auto& file : repository.files) {
        if (!matches(file, folder / file.name)) return false;
    }
    return true;
}

Outcome<Done> HubDownloader::download(const HubRepository& repository, const fs::path& folder, const DownloadProgress& progress,
                                      const std::stop_token& stop) const {
    // At least 1, so that a total of zero bytes does not lead to a division by zero.
    const double total = std::max<double>(1, double(repository.totalBytes()));
    double done = 0;
    for (const auto& file : repository.files) {
        const fs::path target = folder / file.name;
        const fs::path part = folder / (file.name + ".part");
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as something in the way;
        // it then fails to match and is moved aside.
        if (fs::exists(fs::symlink_status(target, error))) {
            if (matches(file, target)) {
                // A file that already matches is not fetched again but counts as done, so a
                // repeated download carries on after the files it has.
                done += double(file.bytes);
                if (progress) progress(done / total);
                continue;
            }
            if (!renameAside(target)) return downloadError(Failure::savingFailed, "The model file " + target.string() + " does not match the model and cannot be moved aside.");
        }
        // Scales one file's fraction to the whole: with 300 of 1000 bytes done, a 200-byte file at
        // one half reports (300 + 100) / 1000 = 0.4.
        const auto fileProgress = [&](double fraction) {
            if (progress) progress((done + fraction * double(file.bytes)) / total);
        };
        // The limit is the size from the listing, whatever the server announces for this transfer.
        const auto exactly = [bytes = file.bytes](std::uint64_t) { return bytes; };
        auto fetched = http_.toFile(fileUrl(repository.id, file.name), part, file.bytes, exactly, fileProgress, stop);
        // Neither this return nor the next removes the part file, so a later call can resume from
        // it.
        if (fetched.isCancelled()) return Cancelled{};
        if (fetched.isError()) return fetched.error();
        if (!matches(file, part)) {
            // A part that fails must go, because toFile() would otherwise resume from its bad
            // bytes next time.
            fs::remove(part, error);
            return downloadError(Failure::checksumMismatch, "The downloaded file " + file.name + " of " + repository.id +
                                                                " is damaged (its size or checksum is not the hub's) and was removed.");
        }
        // The target gets its final name only after the check, and the name is free by now, as
        // whatever held it was kept or moved aside above.
        fs::rename(part, target, error);
        if (error) return downloadError(Failure::savingFailed, "The model could not be saved to " + target.string() + ": " + error.message() + ".");
        done += double(file.bytes);
    }
    // Reports exactly 1, whatever the rounding of the sums, and also when there were no files to
    // fetch.
    if (progress) progress(1.0);
    return Done{};
}

}  // namespace quorvel::engine
