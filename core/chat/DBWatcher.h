#pragma once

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
    DBWatcher(std::filesystem::path container, std::filesystem::path database);
    ~DBWatcher();
    DBWatcher(const DBWatcher&) = delete;
    DBWatcher& operator=(const DBWatcher&) = delete;

    // `observer` runs on the main thread after every notification, after those added before it.
    void addObserver(std::function<void()> observer);
    // Starts watching; the delays below are read here.
    void start();
    // Stops watching: no notification is sent for anything that happens after this call.
    void stop();

    // Quiet time after the last event before observers are told.
    std::chrono::milliseconds debounce{100};
    // Wait before watching a replaced or deleted file at its path again.
    std::chrono::milliseconds rearmDelay{250};

private:
    class Worker;

    std::unique_ptr<QThread> thread_;
    Worker* worker_;
};

}  // namespace quorvel
