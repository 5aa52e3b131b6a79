/*
 * Answers workspace queries from two maps that tests edit directly or through launch and
 * terminate. The maps are independent: a process can run under an identifier that is not
 * installed, and opening an application only records the request without adding a process.
 */
#pragma once

#include "platform/Workspace.h"

#include <map>
#include <vector>

namespace quorvel::platform {

// A workspace that tests fill: installed applications by location, running ones by process id.
class FakeWorkspace final : public Workspace {
public:
    std::optional<std::filesystem::path> applicationURL(const std::string& bundleIdentifier) const override {
        const auto found = installed.find(bundleIdentifier);
        if (found == installed.end()) return std::nullopt;
        return found->second;
    }

    bool openApplication(const std::string& bundleIdentifier) const override {
        // Recorded before the check, so requests for unknown identifiers show up as well.
        opened.push_back(bundleIdentifier);
        return installed.contains(bundleIdentifier);
    }

    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const override {
        std::vector<RunningApplication> matching;
        // The map is ordered by process id, so launching 20 and then 10 lists 10 first.
        for (const auto& [pid, application] : running) {
            if (application.bundleIdentifier == bundleIdentifier) matching.push_back(application);
        }
        return matching;
    }

    std::optional<RunningApplication> runningApplication(std::int32_t pid) const override {
        const auto found = running.find(pid);
        if (found == running.end()) return std::nullopt;
        return found->second;
    }

    // Launching under a process id already in use replaces that entry.
    void launch(std::int32_t pid, const std::string& bundleIdentifier) { running[pid] = {pid, bundleIdentifier}; }
    void terminate(std::int32_t pid) { running.erase(pid); }

    std::map<std::string, std::filesystem::path> installed;
    std::map<std::int32_t, RunningApplication> running;
    mutable std::vector<std::string> opened;  // every openApplication call, in order
};

}  // namespace quorvel::platform
