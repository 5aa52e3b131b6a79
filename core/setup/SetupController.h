#pragma once

#include "core/base/OneShotTimer.h"
#include "core/setup/Permissions.h"
#include "core/setup/SetupModel.h"
#include "core/setup/SpeechModelRow.h"
#include "core/speech/ModelStatus.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QQuickView;

namespace quorvel {

// The setup window and the readiness rule: while a permission is missing the window shows the
// steps and the permissions are measured every second; once both are there, onReady is called,
// once per controller. Main thread only.
class SetupController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString supportAddress READ supportAddress CONSTANT)

public:
    static constexpr std::chrono::milliseconds pollInterval{1000};
    // The window was needed at some launch.
    static constexpr const char* startedKey = "onboardingStarted";
    // The user has seen the finished state since then.
    static constexpr const char* completedKey = "onboardingCompleted";

    // `modelStatus` may be null: the window then shows no model line.
    SetupController(Permissions& permissions, ModelStatus* modelStatus, std::function<void()> onReady,
                    QObject* parent = nullptr);
    // With other probes and timers, for tests.
    SetupController(Permissions& permissions, ModelStatus* modelStatus, std::function<void()> onReady,
                    PermissionProbes probes, TimerFactory timers, QObject* parent = nullptr);
    ~SetupController() override;

    // Measures once at launch; shows the window and starts polling when something is missing.
    void run();
    // Measures again, creates the window on first use and brings it to the front.
    void show();

    SetupModel& model() { return *model_; }
    // What the speech model line's "Try Again" runs after a failed download or preparation.
    void setModelRetry(std::function<void()> retry) { speechRow_->setRetry(std::move(retry)); }
    // Absent until the first show(); kept when closed.
    QQuickView* window() const { return window_.get(); }
    bool polling() const { return polling_; }

    QString supportAddress() const;

    // The window's buttons.
    Q_INVOKABLE void grantAccessibility();
    Q_INVOKABLE void openFullDiskAccess();
    Q_INVOKABLE void showInFinder();
    Q_INVOKABLE void openWhatsApp();
    Q_INVOKABLE void writeToSupport();
    Q_INVOKABLE void dismiss();
    // Ctrl+Q in the window.
    Q_INVOKABLE void quit();
    void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }
    // A text of the window in the running desktop's words.
    Q_INVOKABLE QString words(const QString& text) const;

private:
    void tick();
    void fireReadyOnce();
    void createWindow();

    Permissions& permissions_;
    std::unique_ptr<ModelStatus> ownStatus_;
    ModelStatus* modelStatus_;
    std::unique_ptr<SetupModel> model_;
    std::unique_ptr<SpeechModelRow> speechRow_;
    std::function<void()> onReady_;
    std::function<void()> quit_ = [] { QCoreApplication::quit(); };
    // After what its bindings read, so that it goes first.
    std::unique_ptr<QQuickView> window_;
    std::unique_ptr<OneShotTimer> timer_;
    bool polling_ = false;
    bool readyFired_ = false;
    bool lastAccessibility_;
};

}  // namespace quorvel
