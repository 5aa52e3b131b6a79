#pragma once

#include "core/setup/Desktop.h"

#include <deque>
#include <utility>
#include <vector>

namespace quorvel::test {

// Records what the setup operations ask of the desktop. Alerts are answered from a script (the first
// button once it runs out); processes start or fail as told.
class FakeDesktop final : public Desktop {
public:
    std::size_t runAlert(const Alert& alert) override {
        alerts.push_back(alert);
        if (answers.empty()) return 0;
        const auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool openUrl(const QUrl& url) override {
        urls.push_back(url);
        return true;
    }
    bool showItemProperties(const QUrl& item) override {
        properties.push_back(item);
        return fileManager;
    }
    bool showItem(const QUrl& item) override {
        shown.push_back(item);
        return fileManager;
    }
    bool startDetached(const QString& program, const QStringList& arguments) override {
        started.emplace_back(program, arguments);
        return processesStart;
    }
    bool applicationActive() const override { return active; }
    void terminate() override { ++terminations; }

    std::deque<std::size_t> answers;
    bool processesStart = true;
    bool fileManager = true;
    bool active = true;

    std::vector<Alert> alerts;
    std::vector<QUrl> urls;
    std::vector<QUrl> properties;
    std::vector<QUrl> shown;
    std::vector<std::pair<QString, QStringList>> started;
    int terminations = 0;
};

}  // namespace quorvel::test
