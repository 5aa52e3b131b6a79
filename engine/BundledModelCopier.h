#pragma once

#include "core/base/Outcome.h"
#include "engine/ModelCatalogue.h"
#include "engine/ModelDownloader.h"

#include <filesystem>
#include <stop_token>

namespace quorvel::engine {

// Provides a bundled catalogue model (one that ships with the sources instead of a model server) in
// the layout of downloads: downloadBase/<identifier>/<file name>. The copy goes into
// "<file name>.part" and gets its final name only once it matches the catalogue's SHA-1, so a
// damaged source leaves nothing behind. A matching file already in place is kept; any other file
// there is an earlier copy and is replaced.
class BundledModelCopier {
public:
    // `folder` holds the bundled models under their catalogue file names.
    explicit BundledModelCopier(std::filesystem::path folder = defaultFolder());

    // The demo model's folder in the sources this program was built from.
    static std::filesystem::path defaultFolder();

    std::filesystem::path sourceOf(const CatalogueEntry& model) const;

    // The model's folder, an error that names the bundled file, or Cancelled.
    Outcome<std::filesystem::path> copy(const CatalogueEntry& model, const std::filesystem::path& downloadBase,
                                        const DownloadProgress& progress, std::stop_token stop) const;

private:
    std::filesystem::path folder_;
};

}  // namespace quorvel::engine
