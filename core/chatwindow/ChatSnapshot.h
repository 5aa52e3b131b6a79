#pragma once

#include "core/chatwindow/VoiceBubble.h"

#include <QRectF>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What the open chat shows at one moment: its name, where its table is, and its voice bubbles.
struct ChatSnapshot {
    std::string chat;
    QRectF table;
    double visibleTop = 0;     // rows above are under the navigation bar
    double visibleBottom = 0;  // rows below are under the composer
    std::vector<VoiceBubble> bubbles;
    bool moving = false;
    double velocity = 0;  // points per second, positive when the content moves down
    std::optional<QRectF> windowFrame;

    bool operator==(const ChatSnapshot&) const = default;
};

}  // namespace quorvel
