#pragma once

#include "core/base/Outcome.h"
#include "core/setup/Desktop.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>

namespace quorvel {

// Checks the product's update feed when the user asks and tells the user what it found. Main
// thread only; the feed is read on a worker thread.
class UpdateController final : public QObject {
public:
    // Reads the feed at a URL; blocking, called off the main thread.
    using Fetcher = std::function<Outcome<std::string>(const std::string& url)>;

    UpdateController(std::string feedUrl, std::string currentVersion, std::shared_ptr<Desktop> desktop,
                     Fetcher fetch = defaultFetcher());

    // False while a check runs, so the menu offers no second one.
    bool canCheckForUpdates() const { return !checking_; }
    void checkForUpdates();

    static Fetcher defaultFetcher();

private:
    void report(const Outcome<std::string>& feed);

    std::string feedUrl_;
    std::string currentVersion_;
    std::shared_ptr<Desktop> desktop_;
    Fetcher fetch_;
    bool checking_ = false;
};

}  // namespace quorvel
