/*
 * Turns a snapshot of the application's state into the ordered list of menu lines, without
 * touching any toolkit or component. statusMenuItems() starts with either the running or the setup
 * section and ends with the entries common to both. The helpers append to one MenuBuilder in
 * display order, so the order of the calls is the order of the menu.
 */
#include "app/StatusMenu.h"

namespace quorvel {

namespace {

// Collects items in order and hands them over once through take(), which moves the list out. A
// line() is disabled text without a callback, while an action() is enabled and carries its own
// copy of the callback.
class MenuBuilder {
public:
    void line(std::string title) { items_.push_back({std::move(title), false, false, {}, {}}); }
    void action(std::string title, const std::function<void()>& run, bool checked = false) {
        items_.push_back({std::move(title), true, checked, run, {}});
    }
    // A default item has an empty title, and that is what marks a separator; a real entry
    // therefore needs a title.
    void separator() { items_.push_back({}); }
    void add(MenuItem item) { items_.push_back(std::move(item)); }
    std::vector<MenuItem> take() { return std::move(items_); }

private:
    std::vector<MenuItem> items_;
};

// Shows at most one problem, the accessibility or layout issue ahead of a changed database. Each
// case closes with its own separator, so without a problem the section leaves no stray line.
void compatibilityLines(MenuBuilder& menu, const StatusMenuState& state, const StatusMenuActions& actions) {
    switch (state.compatibility) {
        case StatusMenuState::Compatibility::accessibilityLost:
            menu.line("Accessibility permission turned off");
            menu.action("Set Up\u2026", actions.showSetup);
            menu.separator();
            return;
        case StatusMenuState::Compatibility::whatsAppLayoutChanged:
            menu.line("WhatsApp changed \u2014 transcripts paused");
            menu.separator();
            return;
        case StatusMenuState::Compatibility::none:
            if (state.databaseSchemaChanged) {
                menu.line("WhatsApp database changed \u2014 transcripts paused");
                menu.separator();
            }
            return;
    }
}

// The model's own label wins, with its failed flag deciding between the label and the retry entry.
// The service's loading and error flags count only when there is no label; with none of these,
// nothing is added.
void modelLines(MenuBuilder& menu, const StatusMenuState& state, const StatusMenuActions& actions) {
    const auto failed = [&] {
        menu.line("Speech model failed to load");
        menu.action("Retry Loading Model", actions.retryModel);
    };
    if (state.modelLabel) {
        if (state.modelFailed) {
            failed();
        } else {
            menu.line(*state.modelLabel);
        }
    } else if (state.serviceLoading) {
        menu.line(state.firstRunSetup ? "Preparing speech model (first run takes a minute or two)\u2026" : "Loading speech model\u2026");
    } else if (state.serviceLoadFailed) {
        failed();
    }
}

void runningLines(MenuBuilder& menu, const StatusMenuState& state, const StatusMenuActions& actions) {
    if (state.cardsUnsupported) {
        menu.line("Cards need an X11 session (Wayland is not supported)");
        menu.separator();
    }
    compatibilityLines(menu, state, actions);
    modelLines(menu, state, actions);
    // A paused queue is worth a line only if something waits in it.
    if (state.backlogPausedForPower && state.pending >= 1) menu.line("Background queue paused (Low Power / thermal)");
    // With done 12, pending 3 and working set, this reads "12 transcribed · 3 waiting · working…".
    menu.line(std::to_string(state.done) + " transcribed \u00B7 " + std::to_string(state.pending) + " waiting" +
              (state.working ? " \u00B7 working\u2026" : ""));
    if (state.transcriptSavesFailing) menu.line("Transcripts cannot be saved (is the disk full?)");
    if (!state.whatsAppRunning && state.whatsAppInstalled) menu.action("Open WhatsApp", actions.openWhatsApp);
    menu.separator();
    // The tick mirrors the current setting; the callback flips it.
    menu.action("Show transcripts in WhatsApp", actions.toggleOverlay, state.overlayEnabled);
    menu.action("Voice Notes\u2026", actions.showVoiceNotes);
}

}  // namespace

std::vector<MenuItem> statusMenuItems(const StatusMenuState& state, const StatusMenuActions& actions) {
    MenuBuilder menu;
    if (state.pipelineRunning) {
        runningLines(menu, state, actions);
    } else {
        menu.line("Needs permissions to start");
        menu.action("Set Up\u2026", actions.showSetup);
        // The first download runs during setup; a failure of it must not wait for the permissions.
        if (state.modelFailed) {
            menu.line("Speech model failed to load");
            menu.action("Retry Loading Model", actions.retryModel);
        }
        // The transcripts kept from earlier runs stay readable while the permissions are missing.
        menu.action("Voice Notes\u2026", actions.showVoiceNotes);
        menu.separator();
    }
    menu.action("Open at Login", actions.toggleLogin, state.openAtLogin);
    // Three cases: no value omits the entry, false shows it greyed out and true makes it
    // clickable. The outer test asks whether a value is present, the inner one reads it.
    if (state.canCheckForUpdates) {
        if (*state.canCheckForUpdates) {
            menu.action("Check for Updates\u2026", actions.checkForUpdates);
        } else {
            menu.line("Check for Updates\u2026");
        }
    }
    menu.action("Open Data Folder", actions.openFolder);
    // Without a log file the entry stays in place but disabled, so the menu keeps its shape.
    if (state.logFileExists) {
        menu.action("Open Log", actions.openLog);
    } else {
        menu.line("Open Log");
    }
    menu.separator();
    menu.action("Website (" + state.websiteHost + ")", actions.openWebsite);
    menu.action("Support & FAQ (" + state.supportAddress + ")", actions.openSupportEmail);
    menu.line("Quorvel " + state.versionText);
    // Added directly because action() leaves the key equivalent empty; "q" becomes Ctrl+Q when the
    // menu is built.
    menu.add({"Quit Quorvel", true, false, actions.quit, "q"});
    return menu.take();
}

}  // namespace quorvel
