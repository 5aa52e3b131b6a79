#pragma once

#include "core/base/OneShotTimer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

class QThread;

namespace quorvel {

// Turns file-system events on WhatsApp's container folder, its database and the database's
// write-ahead log into one notification on the main thread that the database may have changed.
// The watcher's state lives on its own thread; bursts of events are coalesced.
class DBWatcher {
public:
    DBWatcher();
    // `timers` makes the debounce and re-arm timers; tests pass timers they fire themselves.
    DBWatcher(std::filesystem::path container, std::filesystem::path database, const TimerFactory& timers = eventLoopTimers());
    ~DBWatcher();
    DBWatcher(const DBWatcher&) = delete;
    DBWatcher& operator=(const DBWatcher&) = delete;

    // `observer` runs on the main thread after every notification, after those added before it.
    void addObserver(std::function<void()> observer);
    // Starts watching and returns once the files are watched; the delays below are read here.
    void start();
    // Stops watching: no observer runs after this call, not even for a notification already on
    // its way to the main thread.
    void stop();

    // Quiet time after the last event before observers are told.
    std::chrono::milliseconds debounce{100};
    // Wait before watching a replaced or deleted file at its path again.
    std::chrono::milliseconds rearmDelay{250};

private:
    class Worker;

    std::unique_ptr<QThread> thread_;
    Worker* worker_;
    std::shared_ptr<bool> live_;  // whether observers may run; touched on the main thread only
};

}  // namespace quorvel
