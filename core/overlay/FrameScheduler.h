#pragma once

#include "core/base/OneShotTimer.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace quorvel {

// When the overlay updates: every frame while the chat moves, at an idle tick otherwise, once for a
// pass asked for from inside a handler, and twice more as the chat settles after a click or a key.
// Main thread only.
class FrameScheduler final : public QObject {
    Q_OBJECT
    friend struct OverlayControllerPeer;

public:
    struct Callbacks {
        // A frame or an idle tick.
        std::function<void()> frame;
        // The pass that requestPass() asks for.
        std::function<void()> pass;
        // A settle check.
        std::function<void()> settle;
    };

    FrameScheduler(const TimerFactory& timers, Callbacks callbacks);

    // The frame timer runs while the chat moves.
    void setMoving(bool moving);
    bool moving() const { return frameTimer_.isActive(); }

    // Idle ticks while WhatsApp runs, more often with it in front; none while not `watching`.
    void setIdle(bool watching, bool front);
    // 0 without idle ticks.
    int idleIntervalSeconds() const { return idleInterval_; }

    // Runs the pass from the event loop: a card's own handler may be what asks, and the pass may
    // recycle that very card. Asks made before it runs make one pass.
    void requestPass() { pass_.start(); }

    // Replaces the checks pending.
    void scheduleSettleChecks();
    void cancelSettleChecks();

    // No frame, tick, pass or check runs until asked again.
    void stop();

private:
    QTimer frameTimer_;
    QTimer idleTimer_;
    QTimer pass_;
    int idleInterval_ = 0;
    // With WhatsApp in front the idle tick finds what comes with no input and no event: messages
    // that arrive, a chat it opens itself. Behind, it only looks whether WhatsApp came to the front,
    // which a desktop that does not announce activations tells nobody.
    int idleSecondsInFront_ = 2;
    int idleSecondsBehind_ = 5;
    std::unique_ptr<OneShotTimer> firstSettleCheck_;
    std::unique_ptr<OneShotTimer> secondSettleCheck_;
};

}  // namespace quorvel
