#pragma once

#include "platform/InputMonitor.h"

namespace quorvel::platform {

// Input that tests send; delivered only while started, like the desktop's.
class FakeInputMonitor final : public InputMonitor {
    Q_OBJECT

public:
    bool start() override {
        running = true;
        return true;
    }
    void stop() override { running = false; }
    void send(InputEvent event) {
        if (running) emit input(event);
    }

    bool running = false;
};

}  // namespace quorvel::platform
