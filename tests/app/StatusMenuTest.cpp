/*
 * Builds the status menu from a hand-made state and a set of callbacks, and checks the result as
 * text. The comparisons start from running(), change the fields under test, pass the items through
 * render() and match the lines against a head plus commonTail. render() also checks that enabled
 * items have an action, so a text comparison covers the wiring too. Which callback belongs to
 * which item is tested separately, by running the actions and comparing the names they record.
 */
#include "app/StatusMenu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// The menu as text: one line per item, "-" for separators, "(off)" for disabled lines, "[x]" for checks.
std::vector<std::string> render(const std::vector<MenuItem>& items) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        if (item.isSeparator()) {
            lines.push_back("-");
            continue;
        }
        std::string line = item.title;
        // The mark goes in front and "(off)" behind, so an item with both would read "[x] Title
        // (off)".
        if (item.checked) line = "[x] " + line;
        if (!item.enabled) line += " (off)";
        // Enabled and having an action must go together: an enabled line without one would do
        // nothing when clicked. As an EXPECT it reports the title and lets the rest of the menu
        // render.
        EXPECT_EQ(item.enabled, static_cast<bool>(item.action)) << item.title;
        lines.push_back(line);
    }
    return lines;
}

// The baseline the tests change. Fields not set here keep their defaults, and the expected lists
// rely on that: for instance, the overlay line is checked unless a case turns it off.
StatusMenuState running() {
    StatusMenuState state;
    state.pipelineRunning = true;
    state.done = 12;
    state.pending = 3;
    state.websiteHost = "quorvel.example";
    state.supportAddress = "support@quorvel.example";
    state.versionText = "1.2 (34)";
    return state;
}

// The callbacks are given by position and do nothing, but they must not be empty, or render()
// would report the enabled items that lack one.
StatusMenuActions actions() {
    const auto nothing = [] {};
    return {nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing};
}

// The host, address and version here repeat the values set in running(), so the two must change
// together. The list suits states where the log file exists.
const std::vector<std::string> commonTail = {"Open Data Folder", "Open Log", "-", "Website (quorvel.example)",
                                             "Support & FAQ (support@quorvel.example)", "Quorvel 1.2 (34) (off)",
                                             "Quit Quorvel"};

// Taken by value, so the insert works on a copy and the case's own head stays as it was.
std::vector<std::string> withTail(std::vector<std::string> head) {
    head.insert(head.end(), commonTail.begin(), commonTail.end());
    return head;
}

TEST(StatusMenuTest, BeforeThePipelineRunsTheMenuAsksForSetup) {
    auto state = running();
    // With the pipeline stopped, the progress line and the overlay switch are absent, although
    // done and pending still hold 12 and 3.
    state.pipelineRunning = false;
    // An explicit false gives a disabled line. The cases below that leave this field unset expect
    // no update line at all.
    state.canCheckForUpdates = false;
    EXPECT_EQ(render(statusMenuItems(state, actions())),
              withTail({"Needs permissions to start (off)", "Set Up\u2026", "Voice Notes\u2026", "-", "Open at Login", "Check for Updates\u2026 (off)"}));
    // The first download fails while the permissions are still missing: said at once, with a retry.
    state.modelFailed = true;
    // The reason in the label does not reach the menu: with modelFailed set, the expected line is
    // the fixed "Speech model failed to load", followed by the retry.
    state.modelLabel = "Speech model failed: no network";
    EXPECT_EQ(render(statusMenuItems(state, actions())),
              withTail({"Needs permissions to start (off)", "Set Up\u2026", "Speech model failed to load (off)", "Retry Loading Model", "Voice Notes\u2026", "-",
                        "Open at Login", "Check for Updates\u2026 (off)"}));
}

TEST(StatusMenuTest, WhileRunningTheMenuShowsProblemsModelAndProgress) {
    // A case changes a fresh running() state and lists the lines expected before commonTail.
    struct Case {
        const char* name;
        std::function<void(StatusMenuState&)> change;
        std::vector<std::string> head;
    };
    const std::vector<Case> cases = {
        {"all well, WhatsApp running, updates possible",
         [](StatusMenuState& s) {
             // A running WhatsApp leaves out "Open WhatsApp"; the next case has it installed but
             // not running and expects the line.
             s.whatsAppRunning = true;
             s.whatsAppInstalled = true;
             s.openAtLogin = true;
             s.canCheckForUpdates = true;
         },
         {"12 transcribed \u00B7 3 waiting (off)", "-", "[x] Show transcripts in WhatsApp", "Voice Notes\u2026", "[x] Open at Login",
          "Check for Updates\u2026"}},
        {"permission lost, first run loading, working, WhatsApp closed",
         [](StatusMenuState& s) {
             // A lost permission brings back "Set Up…", which the two "WhatsApp changed" problems
             // below do not, as setup is no remedy for them.
             s.compatibility = StatusMenuState::Compatibility::accessibilityLost;
             s.serviceLoading = true;
             s.firstRunSetup = true;
             s.working = true;
             s.whatsAppInstalled = true;
             // Turning the overlay off removes the check mark but keeps the line, so it can be
             // turned on again.
             s.overlayEnabled = false;
         },
         {"Accessibility permission turned off (off)", "Set Up\u2026", "-",
          "Preparing speech model (first run takes a minute or two)\u2026 (off)",
          "12 transcribed \u00B7 3 waiting \u00B7 working\u2026 (off)", "Open WhatsApp", "-", "Show transcripts in WhatsApp", "Voice Notes\u2026",
          "Open at Login"}},
        {"layout changed, model failed, power pause",
         [](StatusMenuState& s) {
             s.compatibility = StatusMenuState::Compatibility::whatsAppLayoutChanged;
             s.modelLabel = "Speech model failed";
             s.modelFailed = true;
             s.backlogPausedForPower = true;
         },
         {"WhatsApp changed \u2014 transcripts paused (off)", "-", "Speech model failed to load (off)", "Retry Loading Model",
          "Background queue paused (Low Power / thermal) (off)", "12 transcribed \u00B7 3 waiting (off)", "-",
          "[x] Show transcripts in WhatsApp", "Voice Notes\u2026", "Open at Login"}},
        {"schema changed, downloading, nothing waiting under a power pause",
         [](StatusMenuState& s) {
             s.databaseSchemaChanged = true;
             // Without modelFailed the label is shown as it is, and no retry is offered.
             s.modelLabel = "Downloading speech model\u2026 46%";
             s.backlogPausedForPower = true;
             // With 3 waiting, the case above shows the pause line; with 0 it disappears, while
             // the progress line still counts "0 waiting".
             s.pending = 0;
         },
         {"WhatsApp database changed \u2014 transcripts paused (off)", "-", "Downloading speech model\u2026 46% (off)",
          "12 transcribed \u00B7 0 waiting (off)", "-", "[x] Show transcripts in WhatsApp", "Voice Notes\u2026", "Open at Login"}},
        {"transcripts not saved", [](StatusMenuState& s) { s.transcriptSavesFailing = true; },
         {"12 transcribed \u00B7 3 waiting (off)", "Transcripts cannot be saved (is the disk full?) (off)", "-",
          "[x] Show transcripts in WhatsApp", "Voice Notes\u2026", "Open at Login"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = running();
        c.change(state);
        EXPECT_EQ(render(statusMenuItems(state, actions())), withTail(c.head));
    }
}

TEST(StatusMenuTest, EachItemRunsItsOwnActionAndQuitHasItsShortcut) {
    std::vector<std::string> ran;
    // The inner lambda copies name, because the parameter is gone by the time the item runs, and
    // refers to ran, which outlives the items.
    const auto record = [&](const char* name) { return [&ran, name] { ran.push_back(name); }; };
    const StatusMenuActions named{record("showSetup"), record("retryModel"), record("openWhatsApp"), record("toggleOverlay"),
                                  record("toggleLogin"), record("checkForUpdates"), record("openFolder"), record("openLog"),
                                  record("openWebsite"), record("openSupportEmail"), record("quit"),
                                  record("showVoiceNotes")};
    auto state = running();
    // Installed but not running makes "Open WhatsApp" appear. Nothing is wrong in this state, so
    // showSetup and retryModel have no item and must not be recorded.
    state.whatsAppInstalled = true;
    state.canCheckForUpdates = true;
    for (const auto& item : statusMenuItems(state, named)) {
        if (item.action) item.action();
        if (item.title == "Quit Quorvel") {
            EXPECT_EQ(item.keyEquivalent, "q");
        }
    }
    // The order is that of the menu, not of the struct: showVoiceNotes is the last callback given
    // but the third to run. An exact match also catches a swapped or repeated action.
    EXPECT_EQ(ran, (std::vector<std::string>{"openWhatsApp", "toggleOverlay", "showVoiceNotes", "toggleLogin", "checkForUpdates", "openFolder",
                                             "openLog", "openWebsite", "openSupportEmail", "quit"}));
}

TEST(StatusMenuTest, WithoutALogFileOpenLogIsOff) {
    auto state = running();
    state.logFileExists = false;
    const auto lines = render(statusMenuItems(state, actions()));
    // find compares whole strings, so "Open Log (off)" does not count as "Open Log", and the
    // second check rules out an enabled line beside the disabled one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Open Log (off)"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Open Log"), lines.end());
}

}  // namespace
}  // namespace quorvel
