#pragma once

#include "core/overlay/CardModel.h"

#include <QRectF>

namespace quorvel {

// One card window as the overlay controller drives it. Rectangles are in screen coordinates with
// the origin at the top left of the desktop and y growing downwards, as X11 and the accessibility
// tree give them.
class OverlayCardWindow {
public:
    virtual ~OverlayCardWindow() = default;

    virtual CardModel& model() = 0;
    virtual bool isVisible() const = 0;
    virtual QRectF frame() const = 0;
    // The window takes `visible`; the card is drawn at `card`, clipped to the window.
    virtual void setFrames(const QRectF& card, const QRectF& visible) = 0;
    // Shows the window above the other cards.
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
};

}  // namespace quorvel
