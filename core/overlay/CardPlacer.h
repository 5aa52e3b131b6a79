#pragma once

#include "core/base/Clock.h"
#include "core/chatwindow/ChatSnapshot.h"
#include "core/overlay/CardStates.h"
#include "core/overlay/NoteMatcher.h"
#include "core/overlay/OverlayCardWindow.h"

#include <QPointF>
#include <QRectF>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Puts a card beside, below or as a badge by each voice bubble, clipped to the visible part of the
// chat, led ahead of a scrolling chat, reused from a pool, and ordered with the expanded card on
// top. Owns the card windows. Main thread only.
class CardPlacer {
public:
    using PanelFactory = std::function<std::unique_ptr<OverlayCardWindow>()>;

    // `onToggled` runs after a card's click expanded or collapsed it.
    CardPlacer(std::shared_ptr<CardStates> service, PanelFactory panelFactory, std::shared_ptr<const Clock> clock,
               std::function<void()> onToggled);

    // Places every card for a snapshot of the chat and its notes; returns how many bubbles matched
    // a note.
    size_t layoutCards(const ChatSnapshot& snapshot, const MatchableNotes& notes, bool fullRead);
    size_t layoutCards(const ChatSnapshot& snapshot, const std::vector<VoiceNote>& notes, bool fullRead) {
        return layoutCards(snapshot, MatchableNotes(notes), fullRead);
    }
    // Every card back into the pool; the service hears that none is visible.
    void hideCards();
    // The pool's windows too.
    void clearPool() { panelPool_.clear(); }

    // Expands that note's card, or collapses it when it is the expanded one.
    void toggle(const std::string& id);
    void collapse() { expandedID_.reset(); }

    // Leads the cards by the chat's velocity; true while the lead has not decayed, which counts as
    // movement.
    bool predict(double velocity);
    void resetPrediction() { predicted_ = 0; }
    double predicted() const { return predicted_; }

    bool isOverCard(const QPointF& at) const;
    // The note's id and, when it has a card, where the card is.
    std::string cardDescription(const std::string& id) const;
    const std::map<std::string, std::unique_ptr<OverlayCardWindow>>& panels() const { return panels_; }
    size_t pooledPanels() const { return panelPool_.size(); }

    // `rect` moved into `bounds`, no taller than they are.
    static QRectF clamp(const QRectF& rect, const QRectF& bounds);

private:
    struct LayoutBuffers {
        std::vector<const VoiceNote*> matched;
        std::vector<const VoiceNote*> shown;
        std::vector<OverlayCardWindow*> toFront;
        std::string text;
    };

    OverlayCardWindow& obtainPanel(const VoiceNote& note);
    void recycle(std::unique_ptr<OverlayCardWindow> panel);

    std::shared_ptr<CardStates> service_;
    PanelFactory panelFactory_;
    std::shared_ptr<const Clock> clock_;
    std::function<void()> onToggled_;
    std::map<std::string, std::unique_ptr<OverlayCardWindow>> panels_;
    std::vector<std::unique_ptr<OverlayCardWindow>> panelPool_;
    LayoutBuffers layoutBuffers_;
    std::optional<std::string> expandedID_;
    std::optional<std::string> lastOrderedExpandedID_;
    double predicted_ = 0;
};

}  // namespace quorvel
