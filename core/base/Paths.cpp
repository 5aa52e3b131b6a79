#include "core/base/Paths.h"

#include "core/base/Logger.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

fs::path userHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

bool somethingExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// "/a/b/" and "/a/b" name the same folder.
fs::path withoutTrailingSeparator(const fs::path& path) {
    return path.has_filename() ? path : path.parent_path();
}

std::string lastComponent(const fs::path& path) { return withoutTrailingSeparator(path).filename().string(); }

std::string quoted(const fs::path& path) { return "\u201C" + lastComponent(path) + "\u201D"; }

// What became of a move: `moved` says whether the destination holds everything; `leftover` is set
// when a move across volumes could not remove the whole source afterwards.
struct MoveResult {
    std::error_code moved;
    std::error_code leftover;
};

// A move across volumes: copy into a sibling of the destination and rename that into place only
// once it is complete, then remove the source. A failed copy is removed again, so the source stays
// the only copy and the next launch tries again; the destination is never a partial copy.
MoveResult copyThenRemove(const fs::path& from, const fs::path& to) {
    const fs::path target = withoutTrailingSeparator(to);
    fs::path staging = target;
    staging += ".migrating";
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    std::error_code error;
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error) fs::rename(staging, target, error);
    if (error) {
        fs::remove_all(staging, ignored);
        return {error, {}};
    }
    fs::remove_all(from, error);
    return {{}, error};
}

MoveResult moveItem(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // The XDG folders need not exist yet; a failure here shows as the rename's.
    fs::create_directories(withoutTrailingSeparator(to).parent_path(), error);
    fs::rename(from, to, error);
    if (error == std::errc::cross_device_link) return copyThenRemove(from, to);
    return {error, {}};
}

// Moves `from` to `to` when only `from` exists; returns the line to log, empty when there was
// nothing to move.
std::string moveOnce(const fs::path& from, const fs::path& to, const std::string& what) {
    if (!somethingExists(from)) return {};
    if (somethingExists(to)) {
        return what + " stays at " + from.string() + ": " + to.string() + " exists already";
    }
    const auto result = moveItem(from, to);
    if (result.moved) {
        return what + " could not be moved from " + from.string() + " to " + to.string() + ": " +
               result.moved.message() + "; it stays where it is and the move is tried again at the next launch";
    }
    std::string line = "moved " + what + " from " + from.string() + " to " + to.string();
    if (result.leftover) line += "; the old copy could not be removed completely: " + result.leftover.message();
    return line;
}

fs::path baseFolder(const Paths::Environment& environment, const char* name, const fs::path& fallback) {
    const fs::path value = environment(name);
    return value.is_absolute() ? value : fallback;
}

void removeIfEmpty(const fs::path& folder) {
    std::error_code ignored;
    if (fs::is_directory(folder, ignored) && fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
}

}  // namespace

Paths::BaseFolders Paths::baseFolders(const fs::path& home, const Environment& environment) {
    return {baseFolder(environment, "XDG_DATA_HOME", home / ".local/share"),
            baseFolder(environment, "XDG_STATE_HOME", home / ".local/state"),
            baseFolder(environment, "XDG_CACHE_HOME", home / ".cache")};
}

Paths::Locations Paths::locations(const fs::path& home, const BaseFolders& base) {
    Locations l;
    l.home = home;
    l.waContainer = home / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared";
    l.chatDB = l.waContainer / "ChatStorage.sqlite";
    l.mediaRoot = l.waContainer / "Message";
    l.support = base.data / "Quorvel";
    l.models = base.cache / "Quorvel/models";
    l.legacySupport = home / "Library/Application Support/Brennick";
    l.store = l.support / "transcripts.json";
    l.storeDB = l.support / "transcripts.sqlite";
    l.logURL = base.state / "Quorvel/Quorvel.log";
    l.librarySupport = home / "Library/Application Support/Quorvel";
    l.libraryLog = home / "Library/Logs/Quorvel.log";
    return l;
}

Paths::Locations Paths::locations(const fs::path& home) {
    return locations(home, baseFolders(home, [](const char*) { return std::string(); }));
}

const Paths::Locations& Paths::current() {
    static const Locations all = [] {
        const auto home = userHome();
        return locations(home, baseFolders(home, [](const char* name) {
                             const char* value = std::getenv(name);
                             return std::string(value ? value : "");
                         }));
    }();
    return all;
}

const fs::path& Paths::home() { return current().home; }
const fs::path& Paths::waContainer() { return current().waContainer; }
const fs::path& Paths::chatDB() { return current().chatDB; }
const fs::path& Paths::mediaRoot() { return current().mediaRoot; }
const fs::path& Paths::support() { return current().support; }
const fs::path& Paths::models() { return current().models; }
const fs::path& Paths::legacySupport() { return current().legacySupport; }
const fs::path& Paths::store() { return current().store; }
const fs::path& Paths::storeDB() { return current().storeDB; }
const fs::path& Paths::logURL() { return current().logURL; }

void Paths::migrateLegacySupportIfNeeded(const fs::path& from, const fs::path& to) {
    if (somethingExists(to) || !somethingExists(from)) return;
    const auto result = moveItem(from, to);
    if (result.moved) {
        log("legacy data migration failed: " + quoted(from) + " couldn\u2019t be moved to " +
            quoted(withoutTrailingSeparator(to).parent_path()) + ": " + result.moved.message());
        return;
    }
    log("migrated data folder from " + lastComponent(from) + " to " + lastComponent(to));
    if (result.leftover) {
        log("the old data folder " + lastComponent(from) + " was copied in full but could not be removed completely: " +
            result.leftover.message());
    }
}

void Paths::migrateLegacyFoldersIfNeeded(const Locations& l) {
    // The log moves before anything is logged, since the first line creates the new log.
    std::vector<std::string> lines;
    lines.push_back(moveOnce(l.libraryLog, l.logURL, "the log"));
    fs::path oldBackup = l.libraryLog, newBackup = l.logURL;
    lines.push_back(moveOnce(oldBackup += ".1", newBackup += ".1", "the log’s backup"));
    for (const auto& line : lines) {
        if (!line.empty()) log(line);
    }

    if (somethingExists(l.librarySupport)) {
        if (const auto line = moveOnce(l.librarySupport, l.support, "the data folder"); !line.empty()) log(line);
    } else {
        migrateLegacySupportIfNeeded(l.legacySupport, l.support);
    }
    if (const auto line = moveOnce(l.support / "models", l.models, "the speech models"); !line.empty()) log(line);

    for (const auto& folder : {l.librarySupport.parent_path(), l.libraryLog.parent_path()}) removeIfEmpty(folder);
    removeIfEmpty(l.home / "Library");
}

}  // namespace quorvel
