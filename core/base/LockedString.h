#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// One optional string that any thread may read or replace.
class LockedString {
public:
    std::optional<std::string> get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

    void set(std::optional<std::string> value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    std::optional<std::string> value_;
};

}  // namespace quorvel
