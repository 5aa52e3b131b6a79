/*
 * Connects desktop entries with the processes that run their programs. scan() turns the entries of
 * the data folders into applications, and applications() caches that list under a lock for the
 * lookups by identifier and by process. A process belongs to an application when its executable in
 * /proc equals the entry's program with links resolved. Processes can end at any moment, so the
 * /proc helpers report a failed read as an absent or empty value.
 */
#include "platform/LinuxWorkspace.h"

#include "platform/DesktopEntry.h"

#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace quorvel::platform {

namespace {

namespace fs = std::filesystem;

// Entries change rarely, and a lookup by process id may come several times a second.
constexpr auto scanLifetime = std::chrono::seconds(5);

// entryIdentifier() cuts off this length without checking, so it must be given only files that
// scan() has matched by extension.
constexpr std::string_view entrySuffix = ".desktop";

// Unset and empty look the same, as they do in environmentOf(); inThisSession() relies on that
// when it compares the two.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The entry's id: its path under applications/ with '/' as '-', as desktop entries define it.
std::string entryIdentifier(const fs::path& relative) {
    // For example, "kde/viewer.desktop" becomes "kde-viewer".
    auto id = relative.generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    return id.substr(0, id.size() - entrySuffix.size());
}

// The executable a process runs; the kernel names it with links resolved.
std::optional<fs::path> executableOf(std::int32_t pid) {
    std::error_code error;
    auto executable = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
    // The link cannot be read for kernel threads, for processes that have ended, or usually for
    // those of other users.
    if (error) return std::nullopt;
    return executable;
}

// Clock ticks since boot when the process started; 0 when unreadable.
unsigned long long startTimeOf(std::int32_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces and parentheses, as in "42 (a) b)
    // S 1", so fields are counted from the last ')'. Skipping two characters lands on the state.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    // After the name come the state (field 3) and so on; the start time is field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// A variable of a process's environment as it was started; empty when unset or unreadable.
std::string environmentOf(std::int32_t pid, std::string_view name) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
    const std::string prefix = std::string(name) + "=";
    // Entries are separated by NUL bytes, not newlines. The '=' in the prefix keeps a longer name
    // that begins the same from matching: "DISPLAY=:0" gives ":0" for DISPLAY.
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    return {};
}

// Our user's processes on our display. Another session's (another user's, or ours on another
// display) has no window here that could be read or covered.
bool inThisSession(std::int32_t pid) {
    struct stat info {};
    const auto folder = fs::path("/proc") / std::to_string(pid);
    // The owner of the folder under /proc is the process's user; a failed stat means that the
    // process has gone.
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        // Both variables must agree, and one unset on both sides agrees. With DISPLAY ":0" here, a
        // process started on ":1" is left out.
        if (environmentOf(pid, name) != environment(name)) return false;
    }
    return true;
}

std::vector<std::int32_t> processIds() {
    std::vector<std::int32_t> pids;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // /proc also holds entries that are not processes; those for processes have names made of
        // digits alone.
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pids.push_back(std::atoi(name.c_str()));
        }
    }
    return pids;
}

}  // namespace

// The order of the folders matters: for entries with the same id, scan() keeps the one from the
// earliest folder.
LinuxWorkspace::LinuxWorkspace(std::vector<fs::path> dataFolders) : dataFolders_(std::move(dataFolders)) {}

std::vector<fs::path> LinuxWorkspace::defaultDataFolders() {
    std::vector<fs::path> folders;
    const auto dataHome = environment("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored like an unset one, and the folder under HOME is used.
    // The user's folder goes first so that its entries override the system's.
    if (fs::path(dataHome).is_absolute()) {
        folders.emplace_back(dataHome);
    } else if (const auto home = environment("HOME"); !home.empty()) {
        folders.push_back(fs::path(home) / ".local/share");
    }
    auto dataDirs = environment("XDG_DATA_DIRS");
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    std::istringstream list(dataDirs);
    for (std::string folder; std::getline(list, folder, ':');) {
        // Drops relative parts and the empty ones that "/a::/b" produces.
        if (fs::path(folder).is_absolute()) folders.emplace_back(folder);
    }
    return folders;
}

std::vector<LinuxWorkspace::Application> LinuxWorkspace::scan() const {
    std::vector<Application> found;
    std::set<std::string> seen;
    for (const auto& folder : dataFolders_) {
        const auto applications = folder / "applications";
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::recursive_directory_iterator it(applications, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == entrySuffix) files.push_back(it->path());
        }
        // Directory order is unspecified. Sorting makes the outcome repeatable when two files
        // yield one id, such as "a/b.desktop" and "a-b.desktop", or when two entries run the same
        // executable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const auto id = entryIdentifier(file.lexically_relative(applications));
            // The id is taken before the entry is read, so an entry without a usable program still
            // hides those with the same id in later folders.
            if (!seen.insert(id).second) continue;
            const auto entry = DesktopEntry::read(file);
            const auto program = entry ? entry->program() : std::nullopt;
            if (!program) continue;
            std::error_code unresolved;
            // Links are resolved because /proc names executables that way. When this fails the
            // path stays empty: the application can still be found by id, but no process will
            // match it.
            const auto executable = fs::canonical(*program, unresolved);
            found.push_back({id, *program, unresolved ? fs::path() : executable});
        }
    }
    return found;
}

std::vector<LinuxWorkspace::Application> LinuxWorkspace::applications() const {
    // Held during the scan as well, so threads that arrive meanwhile wait and share its result.
    // Callers get a copy, which a later scan cannot change under them.
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // The steady clock keeps changes of the system time from stretching or cutting the lifetime.
    // An entry installed just after a scan may go unnoticed for about five seconds.
    if (!scannedAt_ || now - *scannedAt_ > scanLifetime) {
        scanned_ = scan();
        scannedAt_ = now;
    }
    return scanned_;
}

std::optional<LinuxWorkspace::Application> LinuxWorkspace::find(const std::string& bundleIdentifier) const {
    for (auto& application : applications()) {
        if (application.bundleIdentifier == bundleIdentifier) return application;
    }
    return std::nullopt;
}

std::optional<fs::path> LinuxWorkspace::applicationURL(const std::string& bundleIdentifier) const {
    const auto application = find(bundleIdentifier);
    if (!application) return std::nullopt;
    // The result is the folder that holds the program, not the program: "/opt/chat/bin/chat" gives
    // "/opt/chat/bin".
    return application->program.parent_path();
}

bool LinuxWorkspace::openApplication(const std::string& bundleIdentifier) const {
    const auto application = find(bundleIdentifier);
    if (!application) return false;
    // The program starts without arguments. True means that the process was started, not that it
    // is ready or has a window.
    return QProcess::startDetached(QString::fromStdString(application->program.string()), {});
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications(const std::string& bundleIdentifier) const {
    const auto application = find(bundleIdentifier);
    if (!application || application->executable.empty()) return {};
    std::vector<std::pair<unsigned long long, std::int32_t>> started;
    for (const auto pid : processIds()) {
        // The executable is compared first, so the environment is read just for the few processes
        // that match.
        if (executableOf(pid) == application->executable && inThisSession(pid)) started.emplace_back(startTimeOf(pid), pid);
    }
    // Puts the longest-running process first; equal start times are ordered by pid.
    std::sort(started.begin(), started.end());
    std::vector<RunningApplication> running;
    for (const auto& [time, pid] : started) running.push_back({pid, bundleIdentifier});
    return running;
}

std::optional<RunningApplication> LinuxWorkspace::runningApplication(std::int32_t pid) const {
    std::error_code error;
    // Nothing is returned when there is no such process. A live process that matches no
    // application is still returned, with an empty identifier. Unlike runningApplications(), this
    // does not check the session.
    if (pid <= 0 || !fs::exists(fs::path("/proc") / std::to_string(pid), error)) return std::nullopt;
    RunningApplication running{pid, ""};
    const auto executable = executableOf(pid);
    if (!executable) return running;
    for (const auto& application : applications()) {
        // When several entries run the same executable, the first in scan order gives the
        // identifier.
        if (application.executable == *executable) {
            running.bundleIdentifier = application.bundleIdentifier;
            break;
        }
    }
    return running;
}

}  // namespace quorvel::platform
