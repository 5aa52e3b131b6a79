#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::test {

// Runs the main thread's event loop until `condition` holds; false when `patience` runs out first.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the event loop for `duration`, so that whatever is due in it happens.
inline void processEventsFor(std::chrono::steady_clock::duration duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quorvel::test
