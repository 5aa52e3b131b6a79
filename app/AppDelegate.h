#pragma once

#include "app/StatusMenu.h"
#include "core/chat/DBWatcher.h"
#include "core/chat/WADatabase.h"
#include "core/overlay/OverlayController.h"
#include "core/setup/Permissions.h"
#include "core/setup/SetupController.h"
#include "core/speech/ModelStatus.h"
#include "core/speech/Transcriber.h"
#include "core/speech/TranscriptionService.h"

#include <QLockFile>
#include <QMenu>
#include <QObject>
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
    AppDelegate();
    // Stops the watcher, then the overlay, then the service.
    ~AppDelegate() override;

    // The launch sequence. False when this copy must not go on (it is being moved, or another copy
    // of the same bundle runs).
    bool launch();

    // The menu as it would open now.
    std::vector<MenuItem> menuItems();

    // "1.2 (34)", "dev" without a bundle.
    static std::string versionText();

private:
    void startPipeline(int attempt);
    bool anotherInstanceRuns();
    void prewarmModel();
    void showStatusItem();
    void rebuildMenu();
    StatusMenuState menuState() const;
    StatusMenuActions menuActions();
    Transcriber& transcriber();

    ModelStatus modelStatus_;
    std::shared_ptr<Transcriber> transcriber_;
    std::shared_ptr<WADatabase> db_;
    std::unique_ptr<DBWatcher> dbWatcher_;
    std::shared_ptr<TranscriptionService> service_;
    std::unique_ptr<OverlayController> overlay_;
    std::unique_ptr<Permissions> permissions_;
    std::unique_ptr<SetupController> setup_;
    std::unique_ptr<QLockFile> instanceLock_;
    QMenu menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
};

}  // namespace quorvel
