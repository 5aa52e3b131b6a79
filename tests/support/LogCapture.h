#pragma once

#include "core/base/Logger.h"

#include <mutex>
#include <string>

namespace quorvel::test {

// Collects every line of the shared log while it lives, from whichever thread writes it. Create it
// before the component under test, so lines written at its start are not missed.
class LogCapture {
public:
    LogCapture() {
        Logger::shared().setSink([this](std::string_view line) {
            std::lock_guard guard(lock_);
            text_ += line;
        });
    }
    ~LogCapture() { Logger::shared().setSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::lock_guard guard(lock_);
        return text_;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};

}  // namespace quorvel::test
