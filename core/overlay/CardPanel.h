#pragma once

#include "core/overlay/CardModel.h"
#include "core/overlay/CardViewModel.h"
#include "core/overlay/OverlayCardWindow.h"

#include <QRect>
#include <QRegion>

#include <memory>

class QQuickItem;
class QQuickWindow;

namespace quorvel {

// A transcript card's window: frameless, above the other windows, never taking the keyboard focus,
// so the first click on it acts and the chat keeps its focus. It shows the part of the card that
// may be seen; the rest is cut off by the window's edges. Main thread only.
class CardPanel final : public OverlayCardWindow {
public:
    CardPanel();
    ~CardPanel() override;
    CardPanel(const CardPanel&) = delete;
    CardPanel& operator=(const CardPanel&) = delete;

    CardModel& model() override { return model_; }
    bool isVisible() const override;
    QRectF frame() const override { return QRectF(frame_); }
    void setFrames(const QRectF& card, const QRectF& visible) override;
    void orderFrontRegardless() override;
    void orderOut() override;

    QQuickWindow& window() { return *window_; }
    // The card's view: placed in the window where the card is, sized as the card.
    QQuickItem& cardItem() { return *card_; }

private:
    // Without a compositing manager, corners outside the card's shape are cut away.
    void updateMask();

    CardModel model_;
    CardViewModel viewModel_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<QQuickItem> card_;
    QRect frame_;
};

}  // namespace quorvel
