#pragma once

#include "app/AppEnvironment.h"
#include "app/NoTrayWindow.h"
#include "app/StatusMenu.h"
#include "app/UpdateController.h"
#include "core/chat/DBWatcher.h"
#include "core/chat/WADatabase.h"
#include "core/overlay/OverlayController.h"
#include "core/setup/Permissions.h"
#include "core/setup/SetupController.h"
#include "core/speech/ModelStatus.h"
#include "core/speech/Transcriber.h"
#include "core/speech/TranscriptionService.h"
#include "core/voicenotes/VoiceNotesController.h"

#include <QLockFile>
#include <QMenu>
#include <QObject>
#include <QShortcut>
#include <QSystemTrayIcon>

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// The application: runs the launch sequence, owns every long-lived component, shows the tray menu
// and stops the components at the end. Main thread only.
class AppDelegate final : public QObject {
    Q_OBJECT

public:
    static constexpr int lastOpenRetry = 4;
    static constexpr std::chrono::milliseconds openRetryDelay{2000};

    explicit AppDelegate(AppEnvironment environment = AppEnvironment::system());
    ~AppDelegate() override;

    // The launch sequence. False when this copy must not go on (it is being moved, or another copy
    // of the same bundle runs).
    bool launch();
    // Stops the watcher, then the overlay, then the service; once.
    void terminate();

    // The menu as it would open now.
    std::vector<MenuItem> menuItems();

    bool pipelineRunning() const { return service_ != nullptr; }
    UpdateController* updateController() const { return updater_.get(); }
    SetupController* setup() const { return setup_.get(); }
    OverlayController* overlay() const { return overlay_.get(); }
    VoiceNotesController* voiceNotes() const { return voiceNotes_.get(); }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    // Present while the desktop shows no tray.
    NoTrayWindow* noTrayWindow() const { return noTrayWindow_.get(); }

    // "1.2 (34)"; "dev" stands for a missing version, "dev (34)" with a build number.
    static std::string versionText(const std::optional<Bundle>& bundle);

private:
    void startPipeline(int attempt);
    bool anotherInstanceRuns();
    bool isInstalledBundle() const;
    void prewarmModel();
    void retryModel();
    void showStatusItem();
    void rebuildMenu();
    StatusMenuState menuState() const;
    StatusMenuActions menuActions();
    SpeechTranscribing& transcriber();

    AppEnvironment environment_;
    ModelStatus modelStatus_;
    std::shared_ptr<SpeechTranscribing> transcriber_;
    std::shared_ptr<WADatabase> db_;
    std::unique_ptr<DBWatcher> dbWatcher_;
    std::shared_ptr<TranscriptionService> service_;
    std::unique_ptr<OverlayController> overlay_;
    std::unique_ptr<Permissions> permissions_;
    std::unique_ptr<SetupController> setup_;
    std::unique_ptr<VoiceNotesController> voiceNotes_;
    std::unique_ptr<UpdateController> updater_;
    std::unique_ptr<QLockFile> instanceLock_;
    std::unique_ptr<OneShotTimer> openRetry_;
    int nextOpenAttempt_ = 0;
    QMenu menu_;
    std::vector<std::unique_ptr<QShortcut>> menuShortcuts_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<NoTrayWindow> noTrayWindow_;
    bool terminated_ = false;
};

}  // namespace quorvel
