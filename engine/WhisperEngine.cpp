/*
 * Finds, fetches, prepares and loads speech models, and reports failures as outcomes. A model
 * source is resolved to an identifier and a folder; the prepared bundle in that folder is mapped
 * if it may be reused, and otherwise built from the model's files, written and then mapped. The
 * mapped model goes into a pipeline, which is warmed up after a preparation or on request. Stop
 * requests are checked between the costly steps, and a finished bundle stays on disk for the next
 * call.
 */
#include "engine/WhisperEngine.h"

#include "engine/BundledModelCopier.h"
#include "engine/EngineError.h"
#include "engine/HubCheckpoint.h"
#include "engine/ModelFile.h"
#include "engine/PreparedBundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>
#include <numbers>
#include <system_error>

namespace quorvel::engine::whisperEngine {
namespace {

// What a model source comes down to. The identifier also names the bundle file in the folder; the
// entry is empty for a model the catalogue does not know, which can then be loaded from files
// already present but not fetched.
struct Resolved {
    std::string identifier;
    std::filesystem::path folder;
    std::optional<CatalogueEntry> entry;
};

Resolved resolve(const ModelSource& source) {
    if (const auto* inBase = std::get_if<ModelInDownloadBase>(&source)) {
        auto entry = catalogue::find(inBase->model);
        // The catalogue's spelling wins; an unknown name gets the prefix unless it already has it,
        // so both forms lead to the same folder.
        std::string identifier = entry ? entry->identifier
                                 : inBase->model.starts_with(modelIdentifierPrefix) ? inBase->model
                                                                                   : std::string(modelIdentifierPrefix) + inBase->model;
        return {identifier, inBase->downloadBase / identifier, entry};
    }
    const auto& folder = std::get<ModelFolder>(source).folder;
    const std::string identifier = folder.filename().string();
    return {identifier, folder, catalogue::find(identifier)};
}

// Both callers pass the download base, not the model's own folder.
Outcome<std::filesystem::path> fetch(const CatalogueEntry& entry, const std::filesystem::path& downloadBase,
                                     const DownloadProgress& progress, const std::stop_token& stop) {
    if (entry.bundled) return BundledModelCopier().copy(entry, downloadBase, progress, stop);
    return ModelDownloader().download(entry, downloadBase, progress, stop);
}

// The catalogue's file name, or else the one ggml file in the folder.
std::optional<std::filesystem::path> sourceFile(const Resolved& model) {
    // A file with the catalogue's name is taken even when other .bin files lie beside it.
    if (model.entry && std::filesystem::exists(model.folder / model.entry->fileName)) return model.folder / model.entry->fileName;
    std::error_code error;
    std::optional<std::filesystem::path> found;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, and so no file.
    for (const auto& item : std::filesystem::directory_iterator(model.folder, error)) {
        if (item.path().extension() != ".bin") continue;
        // Two candidates are ambiguous, so neither is chosen.
        if (found) return std::nullopt;
        found = item.path();
    }
    return found;
}

// Whether a file can be made in the folder; where the file system cannot tell without making one
// that has a name, it is taken to be possible.
bool canCreateFilesIn(const std::filesystem::path& folder) {
    // O_TMPFILE makes a file without a name, which disappears on close, so the probe leaves
    // nothing in the folder. It has to be combined with a write mode.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Only a refusal of access or a read-only file system counts as no. Other errors, such as
    // ENOENT for a folder not downloaded yet, let the preparation go ahead.
    return errno != EACCES && errno != EPERM && errno != EROFS;
}

// One short pass through every part of the pipeline, so the first real note pays no start-up cost.
Outcome<std::vector<TranscriptionResult>> warmUp(WhisperPipeline& pipeline, const std::stop_token& stop) {
    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 2;
    options.temperatureFallbackCount = 0;
    // A quiet tone: silence would not be decoded at all.
    std::vector<float> tone(sampleRate);
    // One second of 440 Hz with an RMS of about 0.035, well above the 0.001 below which
    // isInaudible calls a frame inaudible.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.05f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / sampleRate));
    return pipeline.transcribe(tone, options, stop);
}

// Does the work of createPipeline. Format and system errors leave it as exceptions, which the
// caller turns into outcomes; cancellation and a missing model are returned directly.
Outcome<std::shared_ptr<WhisperPipeline>> create(const ModelSource& source, const PipelineOptions& options,
                                                 const std::stop_token& stop) {
    const Resolved model = resolve(source);
    const std::filesystem::path bundle =
        model.folder / (model.identifier + "." + std::string(preparedBundleExtension));
    if (stop.stop_requested()) return Cancelled{};

    std::optional<WhisperModel> loaded;
    // A folder that cannot take a new bundle (read-only, another user's) keeps the one it has.
    const bool reuse = !options.prewarm || !canCreateFilesIn(model.folder);
    if (reuse && std::filesystem::exists(bundle)) {
        try {
            loaded.emplace(preparedBundle::map(bundle));
        } catch (const ModelFormatError&) {
            // A damaged or outdated bundle is prepared again from the model file below.
        }
    }
    const bool prepare = !loaded;
    if (prepare) {
        const bool fromBase = std::holds_alternative<ModelInDownloadBase>(source);
        // A model given by its folder is never fetched, and neither is one without a catalogue
        // entry; their files must already be there.
        if (fromBase && options.download && model.entry) {
            // The folder is downloadBase / identifier, so its parent is the download base again.
            // No progress callback is passed.
            auto fetched = fetch(*model.entry, model.folder.parent_path(), {}, stop);
            if (fetched.isCancelled()) return Cancelled{};
            if (fetched.isError()) return fetched.error();
        }
        // A hub checkpoint's configuration file takes precedence over a ggml file in the same
        // folder.
        const bool checkpoint = std::filesystem::exists(model.folder / hubCheckpoint::configFile);
        const auto file = sourceFile(model);
        if (!checkpoint && !file) return EngineError::notDownloaded(model.identifier);
        if (stop.stop_requested()) return Cancelled{};
        // An empty result can only mean a stop request; a malformed model throws instead.
        auto prepared = WhisperModel::prepare(checkpoint ? hubCheckpoint::open(model.folder) : ModelFile::open(*file), stop);
        if (!prepared) return Cancelled{};
        // The order matters: the bundle is complete on disk before the copy in memory is released,
        // and that copy is gone before the bundle is mapped, so the two are not held together.
        preparedBundle::write(*prepared, bundle);
        prepared.reset();  // the mapped bundle replaces the copy in memory
        if (stop.stop_requested()) return Cancelled{};
        loaded.emplace(preparedBundle::map(bundle));
    }
    auto pipeline = std::make_shared<WhisperPipeline>(model.identifier, std::move(*loaded));
    // A reused bundle without prewarming skips the warm-up, leaving the start-up cost to the first
    // transcription.
    if (prepare || options.prewarm) {
        auto warm = warmUp(*pipeline, stop);
        // Only errors end the call here; a warm-up cancelled by the stop request is caught by the
        // check below.
        if (warm.isError()) return warm.error();
    }
    if (stop.stop_requested()) return Cancelled{};
    // The pipeline is dropped here and success is reported with a null pointer, so callers that
    // pass load = false must not dereference the result.
    if (!options.load) return std::shared_ptr<WhisperPipeline>();
    return pipeline;
}

}  // namespace

ModelRecommendation recommendedModels() { return catalogue::recommend(DeviceProfile::current()); }

Outcome<std::filesystem::path> download(const std::string& model, const std::filesystem::path& downloadBase,
                                        const DownloadProgress& progress, std::stop_token stop) {
    return guarded<std::filesystem::path>("to download the speech model " + model, [&]() -> Outcome<std::filesystem::path> {
        const auto entry = catalogue::find(model);
        // Only catalogue models can be downloaded; other names end in an error before anything is
        // fetched.
        if (!entry) return EngineError::unknownModel(model);
        return fetch(*entry, downloadBase, progress, stop);
    });
}

Outcome<std::shared_ptr<WhisperPipeline>> createPipeline(const ModelSource& source, const PipelineOptions& options,
                                                         std::stop_token stop) {
    using Created = Outcome<std::shared_ptr<WhisperPipeline>>;
    // The name as the caller gave it, for the description passed to guarded. The requires test
    // tells the two source types apart by their members.
    const std::string identifier = std::visit([](const auto& s) {
        if constexpr (requires { s.model; }) return s.model;
        else return s.folder.filename().string();
    }, source);
    return guarded<std::shared_ptr<WhisperPipeline>>("to load the speech model " + identifier, [&]() -> Created {
        const Resolved model = resolve(source);
        // A format error means the model's files are unusable, a system error (including
        // std::filesystem's) that preparing failed. Other exceptions pass on to guarded.
        try {
            return create(source, options, stop);
        } catch (const ModelFormatError& error) {
            return EngineError::unusableModel(model.identifier, error.what());
        } catch (const std::system_error& error) {
            return EngineError::preparationFailed(model.identifier, error.what());
        }
    });
}

bool hasPreparedBundle(const std::filesystem::path& downloadBase, std::string_view model) {
    // A repository id names its folder by the catalogue's identifier ("owner/name" lives in "owner_name").
    const auto entry = catalogue::isRepositoryId(model) ? catalogue::find(model) : std::nullopt;
    // The view now points into the entry, which therefore has to stay in scope until the search
    // ends.
    if (entry) model = entry->identifier;
    std::error_code error;
    const std::string extension = "." + std::string(preparedBundleExtension);
    // The error code replaces exceptions in opening and advancing: a missing download base, or an
    // error on the way, ends the search and the answer is false.
    for (std::filesystem::recursive_directory_iterator it(downloadBase, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != extension) continue;
        // Only the part below the download base counts: the user's home folder may have any name.
        if (it->path().lexically_relative(downloadBase).string().find(model) != std::string::npos) return true;
    }
    return false;
}

}  // namespace quorvel::engine::whisperEngine
