#pragma once

#include "platform/WindowList.h"

namespace quorvel::platform {

// Windows that tests put on screen, front to back; nothing when `windows` is empty.
class FakeWindowList final : public WindowList {
public:
    std::optional<std::vector<ListedWindow>> onScreenWindows() override {
        ++calls;
        return windows;
    }

    std::optional<std::vector<ListedWindow>> windows = std::vector<ListedWindow>{};
    int calls = 0;
};

}  // namespace quorvel::platform
