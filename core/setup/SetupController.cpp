#include "core/setup/SetupController.h"

#include "core/base/Logger.h"
#include "core/base/PlatformWords.h"
#include "core/base/UserDefaults.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickView>
#include <QScreen>
#include <QUrl>
#include <QVariantMap>

namespace quorvel {

namespace {

const QString viewSource = QStringLiteral("qrc:/Quorvel/Setup/SetupView.qml");
const QString iconSource = QStringLiteral(":/Quorvel/Setup/icons/quorvel.svg");

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

SetupController::SetupController(Permissions& permissions, ModelStatus* modelStatus, std::function<void()> onReady,
                                 QObject* parent)
    : SetupController(permissions, modelStatus, std::move(onReady), PermissionProbes::real(permissions),
                      eventLoopTimers(), parent) {}

// The initialisers depend on the declaration order: ownStatus_ comes before modelStatus_, which
// may point into it, and model_ before lastAccessibility_, which reads it. A status passed in is
// not owned and must outlive this object.
SetupController::SetupController(Permissions& permissions, ModelStatus* modelStatus, std::function<void()> onReady,
                                 PermissionProbes probes, TimerFactory timers, QObject* parent)
    : QObject(parent),
      permissions_(permissions),
      ownStatus_(modelStatus ? nullptr : std::make_unique<ModelStatus>()),
      modelStatus_(modelStatus ? modelStatus : ownStatus_.get()),
      model_(std::make_unique<SetupModel>(std::move(probes))),
      speechRow_(std::make_unique<SpeechModelRow>(modelStatus_)),
      onReady_(std::move(onReady)),
      timer_(timers(this, [this] { tick(); })),
      lastAccessibility_(model_->accessibility()) {}

SetupController::~SetupController() = default;

// Example: a launch with a permission missing stores started=true and completed=false. The next
// launch with both granted calls onReady, stores completed=true and shows the window; the one
// after that shows nothing. If everything was granted from the start, started is never set and no
// window appears.
void SetupController::run() {
    model_->refresh();
    lastAccessibility_ = model_->accessibility();
    if (model_->allGranted()) {
        fireReadyOnce();
        // The first launch after the user finished granting shows the finished state once.
        if (UserDefaults::boolean(startedKey).value_or(false) && !UserDefaults::boolean(completedKey).value_or(false)) {
            UserDefaults::setBoolean(completedKey, true);
            show();
        }
        return;
    }
    UserDefaults::setBoolean(startedKey, true);
    // Cleared again on each launch that lacks a permission, so one withdrawn later makes the
    // finished state due once more.
    UserDefaults::setBoolean(completedKey, false);
    log("waiting for permissions: accessibility=" + flag(model_->accessibility()) +
        " fullDiskAccess=" + flag(model_->databaseGranted()));
    show();
    polling_ = true;
    timer_->start(pollInterval);
}

void SetupController::show() {
    // Measured before the window appears, so that it does not open on outdated values.
    model_->refresh();
    if (!window_) createWindow();
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void SetupController::tick() {
    model_->refresh();
    const bool accessibility = model_->accessibility();
    // True just on the change from missing to granted: readings of false, true, true bring the
    // window forward at the second one and leave it in peace at the third.
    const bool accessibilityJustGranted = accessibility && !lastAccessibility_;
    lastAccessibility_ = accessibility;
    // Back in front of the settings the user just used, for the second step.
    if (accessibilityJustGranted && !model_->allGranted()) show();
    // Asked afresh, because show() above may have measured again and found the last permission
    // granted.
    if (!model_->allGranted()) {
        // The timer fires once per start, so polling goes on only if each tick rearms it.
        timer_->start(pollInterval);
        return;
    }
    polling_ = false;
    log("permissions granted");
    fireReadyOnce();
}

void SetupController::fireReadyOnce() {
    if (readyFired_) return;
    // Set before the call, so that a callback leading back here cannot fire a second time. An
    // empty callback also uses up the one shot.
    readyFired_ = true;
    if (onReady_) onReady_();
}

void SetupController::createWindow() {
    window_ = std::make_unique<QQuickView>();
    window_->setTitle(QStringLiteral("Quorvel"));
    window_->setIcon(QIcon(iconSource));
    // CustomizeWindowHint drops the default decorations, leaving the title and the close button
    // that are named here.
    window_->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window_->setResizeMode(QQuickView::SizeViewToRootObject);
    // Must come before setSource(), which creates the root object with these properties. The view
    // gets plain pointers; the three objects stay owned on the C++ side.
    window_->setInitialProperties({{"setupModel", QVariant::fromValue<QObject*>(model_.get())},
                                   {"speechModel", QVariant::fromValue<QObject*>(speechRow_.get())},
                                   {"actions", QVariant::fromValue<QObject*>(this)}});
    window_->setSource(QUrl(viewSource));
    if (window_->status() != QQuickView::Ready) {
        for (const auto& error : window_->errors()) log("setup window: " + error.toString().toStdString());
    }
    if (const auto* screen = QGuiApplication::primaryScreen()) {
        const auto area = screen->availableGeometry();
        // The size is known by now because the view takes it from the loaded root object. A
        // 480x600 window in an area of 1920x1040 at the origin, whose centre is (959, 519), lands
        // at (719, 219).
        window_->setPosition(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
    }
}

QString SetupController::supportAddress() const { return QStringLiteral(QUORVEL_SUPPORT_ADDRESS); }

void SetupController::grantAccessibility() { permissions_.requestAccessibility(); }

void SetupController::openFullDiskAccess() { permissions_.openFullDiskAccessSettings(); }

void SetupController::showInFinder() { permissions_.revealWhatsAppData(); }

void SetupController::openWhatsApp() {
    Permissions::openWhatsApp();
    dismiss();
}

void SetupController::writeToSupport() { permissions_.desktop().openUrl(QUrl("mailto:" + supportAddress())); }

QString SetupController::words(const QString& text) const {
    return QString::fromStdString(onRunningDesktop(text.toStdString()));
}

void SetupController::quit() {
    if (quit_) quit_();
}

// Polling is not stopped here, so onReady can still be called after the window is closed.
void SetupController::dismiss() {
    UserDefaults::setBoolean(completedKey, true);
    if (window_) window_->close();
}

}  // namespace quorvel
