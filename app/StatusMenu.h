#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One line of the status menu, before any toolkit shows it.
struct MenuItem {
    std::string title;  // empty for a separator
    bool enabled = true;
    bool checked = false;
    std::function<void()> action;  // none for disabled lines
    std::string keyEquivalent;

    bool isSeparator() const { return title.empty(); }
};

// What the menu shows, read from the running components just before it opens.
struct StatusMenuState {
    enum class Compatibility { none, accessibilityLost, whatsAppLayoutChanged };

    bool pipelineRunning = false;
    Compatibility compatibility = Compatibility::none;
    bool cardsUnsupported = false;  // a session whose windows cannot be placed (Wayland)
    bool databaseSchemaChanged = false;
    std::optional<std::string> modelLabel;  // the model phase's menu label
    bool modelFailed = false;
    bool serviceLoading = false;
    bool firstRunSetup = false;
    bool serviceLoadFailed = false;
    bool backlogPausedForPower = false;
    bool transcriptSavesFailing = false;
    int done = 0;
    int pending = 0;
    bool working = false;
    bool whatsAppInstalled = false;
    bool whatsAppRunning = false;
    bool overlayEnabled = true;
    bool openAtLogin = false;
    std::optional<bool> canCheckForUpdates;  // absent without an update controller
    std::string websiteHost;
    std::string supportAddress;
    std::string versionText;
    // A copy run from a build folder logs to standard output and has no log file to open.
    bool logFileExists = true;
};

struct StatusMenuActions {
    std::function<void()> showSetup, retryModel, openWhatsApp, toggleOverlay, toggleLogin, checkForUpdates, openFolder,
        openLog, openWebsite, openSupportEmail, quit, showVoiceNotes;
};

std::vector<MenuItem> statusMenuItems(const StatusMenuState& state, const StatusMenuActions& actions);

}  // namespace quorvel
