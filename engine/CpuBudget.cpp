/*
 * Works out the engine's thread count by taking the least of three limits found at run time.
 * Quotas are looked up under both cgroup versions, from the process's own group up to the mount
 * point, and reduced to the tightest; a missing or unlimited one sets no limit. Nothing is cached,
 * so each call reads the system again. The parsing and the final choice are functions of their
 * arguments alone, apart from the code that reads the system.
 */
#include "engine/CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::engine::cpuBudget {
namespace {

namespace fs = std::filesystem;

std::string firstLine(const fs::path& file) {
    // A file that can't be opened gives an empty line, which quotaCores takes as no quota.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The cgroup path of this process in the hierarchy whose controllers contain `controller` (empty:
// the unified hierarchy), from /proc/self/cgroup.
std::optional<std::string> cgroupPath(std::string_view controller) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // A line reads "id:controllers:path"; the unified hierarchy's has an empty middle field,
        // as in "0::/user.slice".
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const bool matches = controller.empty() ? controllers.empty() : controllers.find(controller) != std::string_view::npos;
        if (matches) return line.substr(second + 1);
    }
    return std::nullopt;
}

// The least quota from `leaf` up to `root`, each folder's read by `read`.
template <class Read>
std::optional<double> tightestUpTo(const fs::path& root, const std::string& leaf, const Read& read) {
    std::optional<double> tightest;
    // relative_path drops the leading slash, since joining an absolute path would replace the root
    // instead of extending it.
    fs::path folder = root / fs::path(leaf).relative_path();
    for (;;) {
        if (const auto quota = read(folder); quota && (!tightest || *quota < *tightest)) tightest = quota;
        // The parent checks end the walk at the top of the file system should it never meet root.
        if (folder == root || !folder.has_parent_path() || folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return tightest;
}

}  // namespace

std::optional<double> quotaCores(std::string_view quotaAndPeriod) {
    std::istringstream in{std::string(quotaAndPeriod)};
    std::string quota;
    double period = 0;
    // "150000 100000" gives 1.5 cores; cgroup v1's "-1" for no limit fails the value check below.
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), value);
    if (error != std::errc() || end != quota.data() + quota.size() || value <= 0) return std::nullopt;
    return value / period;
}

unsigned usableCores(unsigned affinityCores, std::optional<double> quota, std::optional<unsigned> cap) {
    unsigned cores = std::max(1u, affinityCores);
    // Rounding up gives a quota of 1.5 two threads; one of 0.2 still gets one.
    if (quota) cores = std::min(cores, unsigned(std::max(1.0, std::ceil(*quota))));
    if (cap) cores = std::min(cores, *cap);
    return std::max(1u, cores);
}

std::optional<unsigned> parseCap(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    unsigned cap = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cap);
    // The whole text must be a number: "4x", "-1" and "0" all count as no cap.
    if (error != std::errc() || end != text.data() + text.size() || cap == 0) return std::nullopt;
    return cap;
}

unsigned affinityCores() {
    cpu_set_t set;
    // hardware_concurrency may return 0 when it can't tell, hence the floor of one.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return unsigned(CPU_COUNT(&set));
}

std::optional<double> cgroupQuota() {
    std::optional<double> tightest;
    const auto keep = [&tightest](std::optional<double> quota) {
        if (quota && (!tightest || *quota < *tightest)) tightest = quota;
    };
    // cgroup v2: cpu.max in the unified hierarchy, mounted at /sys/fs/cgroup (or below it beside v1).
    if (const auto path = cgroupPath("")) {
        // Both mount points are tried; one that doesn't exist yields empty lines and adds nothing.
        for (const fs::path root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            keep(tightestUpTo(root, *path, [](const fs::path& folder) { return quotaCores(firstLine(folder / "cpu.max")); }));
        }
    }
    // cgroup v1: the cpu controller's quota and period.
    if (const auto path = cgroupPath("cpu")) {
        for (const fs::path root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            keep(tightestUpTo(root, *path, [](const fs::path& folder) {
                return quotaCores(firstLine(folder / "cpu.cfs_quota_us") + " " + firstLine(folder / "cpu.cfs_period_us"));
            }));
        }
    }
    return tightest;
}

unsigned engineThreads() { return usableCores(affinityCores(), cgroupQuota(), parseCap(std::getenv(threadsVariable))); }

}  // namespace quorvel::engine::cpuBudget
