#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quorvel {

// SIGTERM (logout, shutdown) and SIGINT (Ctrl+C in a terminal) end the application through the
// same steps as Quit: the handler only wakes the event loop, which calls `stop` on the main thread.
// One instance at a time; the default handlers come back when it is destroyed.
class StopSignals final : public QObject {
public:
    explicit StopSignals(std::function<void()> stop);
    ~StopSignals() override;

private:
    std::function<void()> stop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quorvel
