#pragma once

#include "core/overlay/OverlayController.h"

namespace quorvel {

// What tests change inside the controller and nobody else may.
struct OverlayControllerPeer {
    // An idle tick too far off to hide a re-layout that should have come from an event.
    static void setIdleSecondsInFront(OverlayController& controller, int seconds) {
        controller.idleSecondsInFront_ = seconds;
        controller.updateIdleTimerAndMonitor();
    }
};

}  // namespace quorvel
