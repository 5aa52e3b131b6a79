#pragma once

#include <filesystem>

namespace quorvel {

// Every file location the program reads or writes, built from the home directory once per process.
class Paths {
public:
    struct Locations {
        std::filesystem::path home;
        std::filesystem::path waContainer;
        std::filesystem::path chatDB;
        std::filesystem::path mediaRoot;
        std::filesystem::path support;
        std::filesystem::path legacySupport;
        std::filesystem::path store;
        std::filesystem::path storeDB;
        std::filesystem::path logURL;
    };

    static Locations locations(const std::filesystem::path& home);

    static const std::filesystem::path& home();
    static const std::filesystem::path& waContainer();
    static const std::filesystem::path& chatDB();
    static const std::filesystem::path& mediaRoot();
    static const std::filesystem::path& support();
    static const std::filesystem::path& legacySupport();
    static const std::filesystem::path& store();
    static const std::filesystem::path& storeDB();
    static const std::filesystem::path& logURL();

    // Moves an earlier release's data folder into place unless something is there already. Every
    // outcome is logged; nothing is reported to the caller.
    static void migrateLegacySupportIfNeeded(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

private:
    static const Locations& current();
};

}  // namespace quorvel
