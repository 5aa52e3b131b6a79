/*
 * Runs an update check on request and reports the result in an alert. checkForUpdates() passes
 * copies of the fetcher and address to a coroutine, which reads the feed on a worker thread and
 * resumes on the calling thread. There the busy flag is cleared and report() parses the feed,
 * compares versions and talks to the user.
 */
#include "app/UpdateController.h"

#include "app/UpdateFeed.h"
#include "core/base/Logger.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTask>

namespace quorvel {

namespace {

// Parameters are taken by value because the caller returns at the first suspension. The controller
// is held weakly and checked after the wait, so a result that arrives after its destruction is
// dropped.
QCoro::Task<void> checkInBackground(QPointer<UpdateController> controller, UpdateController::Fetcher fetch,
                                    std::string url, std::function<void(UpdateController&, Outcome<std::string>)> done) {
    auto read = [fetch = std::move(fetch), url = std::move(url)] { return fetch(url); };
    auto feed = co_await QtConcurrent::run(std::move(read));
    if (controller) done(*controller, std::move(feed));
}

}  // namespace

UpdateController::UpdateController(std::string feedUrl, std::string currentVersion, std::shared_ptr<Desktop> desktop,
                                   Fetcher fetch)
    : feedUrl_(std::move(feedUrl)),
      currentVersion_(std::move(currentVersion)),
      desktop_(std::move(desktop)),
      fetch_(std::move(fetch)) {}

UpdateController::Fetcher UpdateController::defaultFetcher() {
    return [](const std::string& url) { return fetchUpdateFeed(url); };
}

void UpdateController::checkForUpdates() {
    // One check at a time; a request during a running check is ignored.
    if (checking_) return;
    checking_ = true;
    checkInBackground(this, fetch_, feedUrl_, [](UpdateController& controller, Outcome<std::string> feed) {
        // Cleared before report(), whose alert waits for an answer, so the menu is not held back
        // by an open alert.
        controller.checking_ = false;
        controller.report(feed);
    });
}

void UpdateController::report(const Outcome<std::string>& feed) {
    // A failed read and an unreadable feed end up in the same Outcome, so one branch below handles
    // both.
    const auto release = feed.hasValue() ? parseUpdateFeed(feed.value()) : Outcome<Release>(feed.error());
    if (!release.hasValue()) {
        log("update check failed: " + release.error().description);
        desktop_->runAlert({"Can't check for updates",
                            "Quorvel could not read its update information (" + release.error().description +
                                "). Please try again later.",
                            {"OK"}});
        return;
    }
    // Also taken when the feed names an older version than the running one.
    if (!isNewerVersion(release.value().version, currentVersion_)) {
        desktop_->runAlert({"You're up to date", "Quorvel " + currentVersion_ + " is the newest version.", {"OK"}});
        return;
    }
    log("update available: " + release.value().version);
    const auto answer = desktop_->runAlert({"Quorvel " + release.value().version + " is available",
                                            "You have " + currentVersion_ + ". Download the new version now?",
                                            {"Download", "Later"}});
    // The answer is the index of the button, 0 being "Download"; any other answer opens nothing.
    if (answer == 0) desktop_->openUrl(QUrl(QString::fromStdString(release.value().url)));
}

}  // namespace quorvel
