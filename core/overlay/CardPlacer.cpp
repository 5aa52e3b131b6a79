/*
 * Turns a chat snapshot into card windows. For each bubble with a matching note, layoutCards
 * computes the card's rectangle from the room beside the bubble, clips it to the visible chat and
 * hands both rectangles to a panel. Panels live in panels_ by note id while shown and move to
 * panelPool_ when their note drops out of a pass. toggle and predict only change stored state,
 * expandedID_ and predicted_, so their effect appears with the next layoutCards.
 */
#include "core/overlay/CardPlacer.h"

#include "core/overlay/CardText.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

constexpr double gap = 8;
constexpr double edgeMargin = 14;
// Beside a bubble with less room than this, a collapsed card shrinks to a badge and an expanded
// one goes below the bubble.
constexpr double minimumRoom = 150;
constexpr double maximumWidth = 340;
constexpr double badgeSize = 24;
constexpr double badgeEdge = 2;
constexpr double expandedMinimumWidth = 280;
constexpr double expandedGap = 4;
constexpr double collapsedPadding = 16;
constexpr double expandedPadding = 36;
constexpr double expandedMaximumHeight = 420;
constexpr double smallestVisible = 6;
constexpr size_t poolLimit = 8;
constexpr double predictionThreshold = 60;
constexpr double predictionLimit = 24;
constexpr double predictionSmoothing = 0.5;
constexpr double predictionFloor = 0.5;
// How far ahead of the content the cards are led: about the time from reading the rows to the
// cards' windows showing where they were put.
constexpr double predictionLead = 0.022;

struct Placement {
    QRectF card;
    bool compact = false;
};

// `predicted` shifts only collapsed cards and badges. Expanded cards are clamped into `bounds`
// instead, so they stay readable while their bubble scrolls; collapsed ones may run past the edge
// and are clipped by the caller.
Placement place(const VoiceBubble& bubble, const QRectF& table, const QRectF& bounds, const std::string& text,
                bool hasIcon, bool expanded, double predicted) {
    const QRectF& b = bubble.frame;
    // With a table starting at 200 and an own bubble at 600, room is 600 - 200 - 14 - 8 = 378. The
    // width is then capped at 340 and the card starts at 600 - 8 - 340 = 252.
    const double room = bubble.fromMe ? b.left() - table.left() - edgeMargin - gap : table.right() - b.right() - edgeMargin - gap;
    if (room >= minimumRoom) {
        const double width = std::min(room, maximumWidth);
        const double x = bubble.fromMe ? b.left() - gap - width : b.right() + gap;
        const double textHeight = cardTextHeight(text, hasIcon, width);
        if (expanded) {
            const double height = std::min(textHeight + expandedPadding, expandedMaximumHeight);
            return {CardPlacer::clamp(QRectF(x, b.top(), width, height), bounds), false};
        }
        // At most three lines. The 2 matches what cardTextHeight adds to its result, so three full
        // lines are not cut.
        const double height = std::min(textHeight, 3 * cardLineHeight() + 2) + collapsedPadding;
        // A card lower than its bubble is centred on it; a taller one lines up with the bubble's
        // top.
        const double y = height < b.height() ? b.center().y() - height / 2 : b.top();
        return {QRectF(x, y + predicted, width, height), false};
    }
    if (expanded) {
        const double width = std::min(std::max(b.width(), expandedMinimumWidth), table.width() - 2 * edgeMargin);
        // Right-aligned with an own bubble, since the card may be wider than it, but never beyond
        // the left margin.
        const double x = bubble.fromMe ? std::max(b.right() - width, table.left() + edgeMargin) : b.left();
        const double height = std::min(cardTextHeight(text, hasIcon, width) + expandedPadding, expandedMaximumHeight);
        return {CardPlacer::clamp(QRectF(x, b.bottom() + expandedGap, width, height), bounds), true};
    }
    // The table's edge wins over the gap. With the bubble at 230 and the table at 200, 230 - 8 -
    // 24 = 198 is raised to 202.
    const double x = bubble.fromMe ? std::max(b.left() - gap - badgeSize, table.left() + badgeEdge)
                                   : std::min(b.right() + gap, table.right() - badgeSize - badgeEdge);
    return {QRectF(x, b.center().y() - badgeSize / 2 + predicted, badgeSize, badgeSize), true};
}

// Qt's intersection of rectangles that only touch is empty, as it should be here.
QRectF visiblePart(const QRectF& card, const QRectF& bounds) { return card.intersected(bounds); }

std::string wholeNumber(double value) { return std::to_string(static_cast<long long>(value)); }

}  // namespace

CardPlacer::CardPlacer(std::shared_ptr<CardStates> service, PanelFactory panelFactory, std::shared_ptr<const Clock> clock,
                       std::function<void()> onToggled)
    : service_(std::move(service)),
      panelFactory_(std::move(panelFactory)),
      clock_(std::move(clock)),
      onToggled_(std::move(onToggled)) {}

bool CardPlacer::predict(double velocity) {
    const double target =
        std::abs(velocity) > predictionThreshold ? std::clamp(velocity * predictionLead, -predictionLimit, predictionLimit) : 0.0;
    // Moves halfway to the target on each call. At velocity 1000 the target is 22 and the lead
    // goes 0, 11, 16.5; after a stop it halves until it falls below 0.5 and snaps to 0. From rest,
    // the lowest velocity that counts gives a first step of about 0.66, just above that floor.
    predicted_ += (target - predicted_) * predictionSmoothing;
    if (std::abs(predicted_) < predictionFloor) {
        predicted_ = 0;
        return false;
    }
    return true;
}

// Only the vertical position and the height change. In bounds from 100 to 500, a rectangle at 450
// with height 200 moves up to 300; one 600 high is cut to 400 and starts at 100.
QRectF CardPlacer::clamp(const QRectF& rect, const QRectF& bounds) {
    QRectF clamped = rect;
    clamped.setHeight(std::min(rect.height(), bounds.height()));
    if (clamped.bottom() > bounds.bottom()) clamped.moveTop(std::max(bounds.top(), bounds.bottom() - clamped.height()));
    if (clamped.top() < bounds.top()) clamped.moveTop(bounds.top());
    return clamped;
}

size_t CardPlacer::layoutCards(const ChatSnapshot& snapshot, const MatchableNotes& notes, bool fullRead) {
    const QRectF& table = snapshot.table;
    // The height is kept from going negative when the visible range ends above its start; every
    // clip is then empty and no card is shown.
    const QRectF bounds(table.left(), snapshot.visibleTop, table.width(),
                        std::max(std::min(snapshot.visibleBottom, table.bottom()) - snapshot.visibleTop, 0.0));
    // Buffers kept between frames: a frame at rest or while scrolling allocates nothing here.
    auto& matched = layoutBuffers_.matched;
    auto& shown = layoutBuffers_.shown;
    auto& toFront = layoutBuffers_.toFront;
    auto& text = layoutBuffers_.text;
    matched.clear();
    shown.clear();
    toFront.clear();
    OverlayCardWindow* expandedCard = nullptr;
    const auto at = clock_->now();

    for (const auto& bubble : snapshot.bubbles) {
        const auto* note = findNote(bubble, notes, matched, at);
        if (!note) continue;
        // Counted before the visibility test, so the returned number and the service's list
        // include notes whose card is clipped away.
        matched.push_back(note);
        auto state = service_->state(*note);
        const bool expanded = expandedID_ == note->id;
        // Text and icon are worked out before `state` is moved into the model below.
        cardText(state, expanded, text);
        const bool hasIcon = state.kind() != NoteState::Kind::done;
        const auto placement = place(bubble, table, bounds, text, hasIcon, expanded, predicted_);
        const auto clip = visiblePart(placement.card, bounds);
        // A sliver under 6 in either direction gets no panel. The note is then not in `shown`, so
        // a panel it had is recycled at the end of the pass.
        if (clip.isEmpty() || clip.height() < smallestVisible || clip.width() < smallestVisible) continue;

        auto& panel = obtainPanel(*note);
        auto& model = panel.model();
        model.setState(std::move(state));
        model.setExpanded(expanded);
        model.setCompact(placement.compact);
        panel.setFrames(placement.card, clip);
        if (expanded) {
            expandedCard = &panel;
        } else if (!panel.isVisible()) {
            toFront.push_back(&panel);
        }
        shown.push_back(note);
    }

    const bool orderChanged = expandedID_ != lastOrderedExpandedID_;
    lastOrderedExpandedID_ = expandedID_;
    for (auto* panel : toFront) panel->orderFrontRegardless();
    // Raised after the others, because a newly shown card comes up in front of it. With no new
    // card and no change of expansion, nothing is restacked.
    if (expandedCard && (orderChanged || !expandedCard->isVisible() || !toFront.empty())) expandedCard->orderFrontRegardless();
    // The service hears of visible notes at most at the full-read rate.
    if (fullRead) {
        std::vector<VoiceNote> visible;
        visible.reserve(matched.size());
        for (const auto* note : matched) visible.push_back(*note);
        service_->setVisible(visible);
    }

    for (auto entry = panels_.begin(); entry != panels_.end();) {
        if (std::any_of(shown.begin(), shown.end(), [&](const VoiceNote* note) { return note->id == entry->first; })) {
            ++entry;
            continue;
        }
        // Taken out of the map before the entry is erased, which would otherwise destroy the
        // window instead of pooling it.
        auto panel = std::move(entry->second);
        entry = panels_.erase(entry);
        recycle(std::move(panel));
    }
    return matched.size();
}

// A note that already has a panel gets it back unchanged. Otherwise a pooled or new panel has its
// hover and copied marks cleared and is bound to this note.
OverlayCardWindow& CardPlacer::obtainPanel(const VoiceNote& note) {
    if (const auto existing = panels_.find(note.id); existing != panels_.end()) return *existing->second;
    std::unique_ptr<OverlayCardWindow> panel;
    if (!panelPool_.empty()) {
        panel = std::move(panelPool_.back());
        panelPool_.pop_back();
    } else {
        panel = panelFactory_();
    }
    auto& model = panel->model();
    model.setHovered(false);
    model.setCopied(false);
    // The cards die with the placer, and their handlers with them.
    model.onToggle = [this, id = note.id] {
        toggle(id);
        onToggled_();
    };
    // Captures a copy of the note, since the click can come long after the caller's notes are
    // gone.
    model.onRetranscribe = [this, note] { service_->retranscribe(note); };
    auto& registered = *panel;
    panels_[note.id] = std::move(panel);
    return registered;
}

// Hides the window first, so the resets are not seen on screen. The callbacks become empty lambdas
// rather than null, because CardViewModel calls them unchecked and a null std::function throws.
// With eight panels already pooled, this one is destroyed on return.
void CardPlacer::recycle(std::unique_ptr<OverlayCardWindow> panel) {
    if (panel->isVisible()) panel->orderOut();
    auto& model = panel->model();
    model.onToggle = [] {};
    model.onRetranscribe = [] {};
    model.setHovered(false);
    model.setCopied(false);
    model.setExpanded(false);
    if (panelPool_.size() < poolLimit) panelPool_.push_back(std::move(panel));
}

void CardPlacer::hideCards() {
    auto panels = std::move(panels_);
    panels_.clear();
    for (auto& [id, panel] : panels) recycle(std::move(panel));
    // Makes the next layout treat the stacking as changed. expandedID_ is kept, so the same card
    // comes back expanded.
    lastOrderedExpandedID_.reset();
    service_->setVisible({});
}

void CardPlacer::toggle(const std::string& id) {
    if (expandedID_ == id) {
        expandedID_.reset();
    } else {
        expandedID_ = id;
    }
}

bool CardPlacer::isOverCard(const QPointF& at) const {
    // CardPanel's frame() is the visible part, so points over a clipped-off area do not count.
    return std::any_of(panels_.begin(), panels_.end(),
                       [&](const auto& entry) { return entry.second->isVisible() && entry.second->frame().contains(at); });
}

// Only the first six characters of the id are used: "abcdef123" with a badge gives "abcdef@400,120
// 24x24 compact".
std::string CardPlacer::cardDescription(const std::string& id) const {
    const auto found = panels_.find(id);
    if (found == panels_.end()) return id.substr(0, 6);
    const auto frame = found->second->frame();
    return id.substr(0, 6) + "@" + wholeNumber(frame.left()) + "," + wholeNumber(frame.top()) + " " +
           wholeNumber(frame.width()) + "x" + wholeNumber(frame.height()) + (found->second->model().compact() ? " compact" : "");
}

}  // namespace quorvel
