#pragma once

#include "core/overlay/OverlayController.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// What the tests reach inside the overlay and nobody else may.
struct OverlayControllerPeer {
    static void tick(OverlayController& controller) { controller.tick(); }
    static void driveFrame(OverlayController& controller) { controller.driveFrame(); }
    // As a click on the card does it.
    static void toggle(OverlayController& controller, const std::string& id) {
        controller.placer_.toggle(id);
        controller.toggled();
    }
    static void hideAll(OverlayController& controller) { controller.hideAll(); }
    static bool isFront(const OverlayController& controller) { return controller.front_; }
    static int idleIntervalSeconds(const OverlayController& controller) { return controller.scheduler_.idleIntervalSeconds(); }
    static bool isChatOccluded(OverlayController& controller, const std::optional<QRectF>& windowFrame, const QRectF& table) {
        return controller.isChatOccluded(windowFrame, table);
    }
    static CardPlacer& placer(OverlayController& controller) { return controller.placer_; }
    static const std::map<std::string, std::unique_ptr<OverlayCardWindow>>& panels(const OverlayController& controller) {
        return controller.placer_.panels();
    }

    // An idle tick too far off to hide a re-layout that should have come from an event.
    static void setIdleSecondsInFront(OverlayController& controller, int seconds) {
        controller.scheduler_.idleSecondsInFront_ = seconds;
        controller.scheduler_.idleInterval_ = 0;
        controller.updateIdleTimerAndMonitor();
    }
};

}  // namespace quorvel
