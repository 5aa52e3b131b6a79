#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quorvel {

// Every file location the program reads or writes, built once per process from the home directory
// and the XDG base folders. WhatsApp's container keeps the path WhatsApp gives it.
class Paths {
public:
    // The XDG base folders: $XDG_DATA_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME, each defaulting
    // under the home folder when unset or not absolute.
    struct BaseFolders {
        std::filesystem::path data;
        std::filesystem::path state;
        std::filesystem::path cache;
    };
    using Environment = std::function<std::string(const char* name)>;

    struct Locations {
        std::filesystem::path home;
        std::filesystem::path waContainer;
        std::filesystem::path chatDB;
        std::filesystem::path mediaRoot;
        std::filesystem::path support;
        // Downloaded and prepared speech models: large, verified by checksum and fetched again
        // when missing, so they live in the cache folder that backups skip.
        std::filesystem::path models;
        std::filesystem::path legacySupport;
        std::filesystem::path store;
        std::filesystem::path storeDB;
        std::filesystem::path logURL;
        // Where earlier versions kept the data folder and the log, moved once into the above.
        std::filesystem::path librarySupport;
        std::filesystem::path libraryLog;
    };

    static BaseFolders baseFolders(const std::filesystem::path& home, const Environment& environment);
    static Locations locations(const std::filesystem::path& home, const BaseFolders& base);
    // With the base folders' defaults.
    static Locations locations(const std::filesystem::path& home);

    static const std::filesystem::path& home();
    static const std::filesystem::path& waContainer();
    static const std::filesystem::path& chatDB();
    static const std::filesystem::path& mediaRoot();
    static const std::filesystem::path& support();
    static const std::filesystem::path& models();
    static const std::filesystem::path& legacySupport();
    static const std::filesystem::path& store();
    static const std::filesystem::path& storeDB();
    static const std::filesystem::path& logURL();
    static const Locations& current();

    // Moves an earlier release's data folder into place unless something is there already. Every
    // outcome is logged; nothing is reported to the caller.
    static void migrateLegacySupportIfNeeded(const std::filesystem::path& from,
                                             const std::filesystem::path& to);
    // The one-time move out of the ~/Library folders of earlier versions: the log (with its
    // backup), the data folder (or the earlier release's, when there is no other), and the models
    // out of the moved data folder into the cache. Each move happens only into an empty place, so
    // nothing is overwritten; a move that fails leaves its source for the next launch and logs
    // why. Emptied ~/Library folders are removed.
    static void migrateLegacyFoldersIfNeeded(const Locations& locations);
};

}  // namespace quorvel
