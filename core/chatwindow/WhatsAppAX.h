/*
 * Declares the reader that turns a chat window's accessibility elements into ChatSnapshot values.
 * A full read through snapshot() checks the process, the table and the header, reads the row
 * frames, and refills the row cache, the reference row and the last snapshot. The two tracking
 * calls then read one row's frame, plus the table's when that row moved, and shift the stored
 * results by the difference. They therefore give nothing until a full read has succeeded and found
 * a voice bubble. Both kinds of read feed the same velocity samples.
 */
#pragma once

#include "core/base/Clock.h"
#include "core/chatwindow/ChatAccessibilitySource.h"
#include "platform/AccessibilityAPI.h"
#include "platform/Workspace.h"

#include <QRectF>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

// Reads WhatsApp's open chat from its window through the accessibility API: finds the chat table,
// the header naming the chat and the composer, keeps them between reads, and caches the rows so
// that most reads touch only their frames. Used by one thread at a time.
class WhatsAppAX final : public ChatAccessibilitySource {
public:
    using Health = ChatReaderHealth;
    using AXElement = platform::AXElement;
    using ElementKey = platform::AXElement;
    using TimePoint = Clock::TimePoint;

    static constexpr float messagingTimeout = 0.3f;

    // A row as last read or tracked. A row whose description held no voice bubble is cached too,
    // with `bubble` empty, so its text need not be read again.
    struct Cell {
        QRectF frame_;
        std::optional<VoiceBubble> bubble;
    };
    // Here `top` and `bottom` are insets from the table's edges, not screen positions, so they
    // stay usable while the window is dragged.
    struct Chrome {
        std::string chat;
        double top = 0;
        double bottom = 0;
        TimePoint at;
    };
    // One point of the scroll history; `y` is the running total in travelled_, not a position on
    // screen.
    struct Sample {
        TimePoint t;
        double y = 0;
    };

    WhatsAppAX(std::shared_ptr<platform::AccessibilityAPI> api, const platform::Workspace& workspace,
               std::shared_ptr<const Clock> clock = Clock::system());

    std::int32_t pid() const override { return pid_; }
    Health health() const override { return health_; }
    const std::string& failure() const override { return failure_; }
    bool isWhatsAppFrontmost() override;
    std::optional<ChatSnapshot> snapshot() override;
    std::optional<ChatSnapshot> trackSnapshot() override;
    bool trackSnapshotInto(ChatSnapshot& snapshot) override;
    void resetSearch() override;
    void invalidateDescriptions() override;

    double updateVelocity(double delta);

    // Diagnostic mode: every read re-reads every description and keeps them with their row frames.
    bool debug = false;
    const std::vector<std::pair<std::string, QRectF>>& lastDescriptions() const { return lastDescriptions_; }
    double searchBackoff() const { return searchBackoff_; }
    size_t cachedRows() const { return cells_.size(); }

private:
    platform::AXValue attribute(platform::AXAttribute name, const AXElement& element);
    std::vector<platform::AXValue> attributes(const AXElement& element, std::span<const platform::AXAttribute> names);
    std::optional<std::string> stringAttribute(platform::AXAttribute name, const AXElement& element);
    std::optional<std::string> identifier(const AXElement& element);
    std::vector<AXElement> children(const AXElement& element);
    std::optional<QRectF> frame(const AXElement& element);

    bool findProcess();
    std::optional<QRectF> tableFrame();
    std::optional<QRectF> refindTable();
    void findChatTable();
    bool scanContainer();

    bool chromeStillValid(TimePoint now);
    std::optional<QRectF> rescan(TimePoint now);
    std::vector<std::pair<AXElement, QRectF>> readRows();
    double commonShift(const std::vector<std::pair<AXElement, QRectF>>& rows) const;
    std::optional<ChatSnapshot> fail(std::string reason);
    bool track();

    std::shared_ptr<platform::AccessibilityAPI> api_;
    // Held by reference, so the workspace must outlive the reader.
    const platform::Workspace& workspace_;
    std::shared_ptr<const Clock> clock_;

    std::int32_t pid_ = 0;
    Health health_ = Health::ok;
    AXElement app_;
    AXElement table_;
    AXElement tableWindow_;
    AXElement header_;
    AXElement navBar_;
    AXElement composer_;
    TimePoint lastSearch_;
    double searchBackoff_ = 0.5;
    AXElement container_;
    AXElement systemWide_;
    std::vector<std::pair<std::string, QRectF>> lastDescriptions_;
    std::unordered_map<ElementKey, Cell, platform::AXElementHash> cells_;
    // The row that tracking follows: the topmost one with a voice bubble at the last full read, or
    // empty if there was none.
    std::optional<ElementKey> refKey_;
    // When every description was last read again, which is rarer than a successful snapshot().
    TimePoint lastFullRead_;
    std::optional<Chrome> chrome_;
    TimePoint lastScan_;
    TimePoint lastHeaderCheck_;
    // Tracking edits this in place, so it holds the newest positions and not just those of the
    // last full read.
    std::optional<ChatSnapshot> lastSnapshot_;
    std::string failure_;
    double velocity_ = 0;
    int stillReads_ = 0;
    // Only differences between samples are used, so the total may go on growing after the samples
    // are cleared.
    double travelled_ = 0;
    std::vector<Sample> samples_;
};

}  // namespace quorvel
