// The two reads of the open chat: the full read and the position-only read, and the scroll velocity.
#include "core/chat/ChatName.h"
#include "core/chatwindow/WhatsAppAX.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

using platform::AXAttribute;
using platform::AXValue;

namespace {

constexpr double forcedRescanInterval = 15;
constexpr double headerCheckInterval = 0.3;
constexpr double fullReReadInterval = 30;
constexpr double composerMargin = 18;
// Largest difference, in frame units, between a row's own shift and the common shift at which its
// cached description is still used.
constexpr double displacementTolerance = 20;
constexpr double velocityWindow = 0.08;
// Below this span, in seconds, the velocity is left as it was, since dividing by a tiny time would
// magnify small position errors.
constexpr double minimumVelocitySpan = 0.025;

// Qt compares sizes fuzzily; a row that changed size by any amount must be read again.
bool sameSize(const QRectF& a, const QRectF& b) { return a.width() == b.width() && a.height() == b.height(); }
bool sameRect(const QRectF& a, const QRectF& b) { return a.x() == b.x() && a.y() == b.y() && sameSize(a, b); }

}  // namespace

// Lets a caller record the reason and return empty in one statement. It leaves health_ alone, so a
// caller that wants another health sets it first.
std::optional<ChatSnapshot> WhatsAppAX::fail(std::string reason) {
    failure_ = std::move(reason);
    return std::nullopt;
}

// Reads every row's frame but asks for a description only where the cache cannot vouch for the
// row, then replaces the cache, the reference row and the last snapshot together. An early return
// leaves the last snapshot as it was.
std::optional<ChatSnapshot> WhatsAppAX::snapshot() {
    if (!findProcess()) return std::nullopt;
    auto tableRect = tableFrame();
    if (!tableRect) return fail(table_ ? "table frame unreadable" : "no table (refind)");
    // AT-SPI goes on answering once its switch is turned off; the switch alone says the permission went.
    if (!api_->isProcessTrusted()) {
        health_ = Health::permissionLost;
        return fail("accessibility switched off");
    }
    const auto now = clock_->now();
    // A rescan can end with a different table, so its frame replaces the one read above.
    if (!chromeStillValid(now)) {
        tableRect = rescan(now);
        if (!tableRect) return std::nullopt;
    }
    if (!chrome_ || !table_) return fail("table lost after rescan");
    const QRectF table = *tableRect;

    const auto rows = readRows();
    // Must run before cells_ is replaced below, because the shifts are measured against the old
    // frames.
    const double median = commonShift(rows);
    const bool fullReRead = secondsBetween(lastFullRead_, now) > fullReReadInterval || debug;
    if (fullReRead) {
        lastFullRead_ = now;
        lastDescriptions_.clear();
    }

    ChatSnapshot result;
    // A row added or removed counts as movement, and so does the first read after the cache was
    // cleared if there are rows.
    result.moving = rows.size() != cells_.size();
    std::unordered_map<ElementKey, Cell, platform::AXElementHash> updated;
    for (const auto& [row, rowFrame] : rows) {
        std::optional<Cell> cell;
        if (const auto cached = cells_.find(row); cached != cells_.end()) {
            const double shift = rowFrame.top() - cached->second.frame_.top();
            // A row that kept its size and moved with the others is taken to have the same
            // content. With a common shift of -40, a row that moved -55 is reused, while one that
            // moved -65 is read again.
            if (sameSize(cached->second.frame_, rowFrame) && std::abs(shift - median) <= displacementTolerance) {
                cell = cached->second;
            }
        }
        Cell entry;
        if (cell && !fullReRead) {
            entry = *cell;
        } else if (const auto description = stringAttribute(AXAttribute::description, row)) {
            if (debug) lastDescriptions_.emplace_back(*description, rowFrame);
            entry = Cell{rowFrame, parseBubble(*description, rowFrame, table)};
        } else if (cell) {
            // During a full re-read, an unreadable description falls back to the cached cell
            // instead of losing the row.
            entry = *cell;
        } else {
            // A row with neither a usable cache entry nor a readable description is left out of
            // the cache, so the next read asks for it again.
            continue;
        }
        // A freshly read entry already has this frame, so only reused rows can set the flag here.
        if (!sameRect(entry.frame_, rowFrame)) result.moving = true;
        entry.frame_ = rowFrame;
        if (entry.bubble) {
            auto bubble = *entry.bubble;
            bubble.frame = rowFrame;
            result.bubbles.push_back(std::move(bubble));
        }
        updated.insert_or_assign(row, std::move(entry));
    }
    cells_ = std::move(updated);

    refKey_.reset();
    double highest = 0;
    for (const auto& [key, cell] : cells_) {
        // The map has no order, so the topmost bubble is searched for. The first one found is
        // accepted whatever `highest` holds, which lets negative tops work.
        if (cell.bubble && (!refKey_ || cell.frame_.top() < highest)) {
            refKey_ = key;
            highest = cell.frame_.top();
        }
    }

    result.chat = chrome_->chat;
    result.table = table;
    result.visibleTop = table.top() + chrome_->top;
    result.visibleBottom = table.bottom() - chrome_->bottom;
    std::optional<QRectF> windowFrame;
    // The window's frame is read only when the rows are at rest; while they move, the last known
    // one is carried over.
    if (!result.moving && tableWindow_) windowFrame = frame(tableWindow_);
    result.windowFrame = windowFrame ? windowFrame : (lastSnapshot_ ? lastSnapshot_->windowFrame : std::nullopt);
    result.velocity = updateVelocity(median);
    health_ = Health::ok;
    searchBackoff_ = 0.5;
    lastSnapshot_ = result;
    return result;
}

// Whether the chat identified last is still the open one, checking the header at most every 0.3 s.
bool WhatsAppAX::chromeStillValid(TimePoint now) {
    if (!chrome_ || secondsBetween(lastScan_, now) > forcedRescanInterval) return false;
    // Between checks the stored chat name is used unverified, so a switch to another chat can go
    // unnoticed for up to this interval.
    if (secondsBetween(lastHeaderCheck_, now) <= headerCheckInterval) return true;
    lastHeaderCheck_ = now;
    if (!header_) return false;
    static constexpr AXAttribute names[] = {AXAttribute::description, AXAttribute::parent};
    const auto values = attributes(header_, names);
    if (values.size() != 2) return false;
    const auto* name = std::get_if<std::string>(&values[0]);
    const auto* parent = std::get_if<AXElement>(&values[1]);
    // The name alone is not enough: the header must also still have a parent element.
    return name && cleanChatName(*name) == chrome_->chat && parent && *parent;
}

std::optional<QRectF> WhatsAppAX::rescan(TimePoint now) {
    lastScan_ = now;
    // Taken before the scan, so that the comparison below sees the old table and chat.
    const auto previousTable = table_;
    const auto previousChat = chrome_ ? std::optional(chrome_->chat) : std::nullopt;
    const auto failed = [this] {
        failure_ = "header/container rescan failed";
        // Dropping the table keeps later reads from using an element that could not be confirmed.
        table_ = {};
        return std::nullopt;
    };
    if (!scanContainer() || !header_ || !table_) return failed();
    const auto table = frame(table_);
    if (!table) return failed();
    const auto name = stringAttribute(AXAttribute::description, header_);
    if (!name) return failed();
    auto chat = cleanChatName(*name);
    if (chat.empty()) return failed();

    // Cached rows are kept only for the same chat in the same table; otherwise every description
    // is read anew.
    if (!(previousChat == chat && table_ == previousTable)) cells_.clear();
    double top = 0;
    if (const auto bar = navBar_ ? frame(navBar_) : std::nullopt) top = bar->bottom() - table->top();
    double bottom = 0;
    if (composer_) {
        // With the table's bottom at 740 and the composer's top at 700, the inset is 740 - (700 -
        // 18) = 58, so the visible area ends at 682.
        if (const auto composer = frame(composer_)) bottom = table->bottom() - (composer->top() - composerMargin);
    }
    chrome_ = Chrome{std::move(chat), top, bottom, now};
    return table;
}

std::vector<std::pair<platform::AXElement, QRectF>> WhatsAppAX::readRows() {
    std::vector<std::pair<AXElement, QRectF>> rows;
    for (auto& child : children(table_)) {
        // A child without a readable frame is skipped, and so also drops out of the cache at the
        // end of the full read.
        if (auto rowFrame = frame(child)) rows.emplace_back(std::move(child), *rowFrame);
    }
    return rows;
}

// How far most cached rows moved since the last full read: the median of their shifts.
double WhatsAppAX::commonShift(const std::vector<std::pair<AXElement, QRectF>>& rows) const {
    std::vector<double> shifts;
    for (const auto& [row, rowFrame] : rows) {
        if (const auto cell = cells_.find(row); cell != cells_.end()) shifts.push_back(rowFrame.top() - cell->second.frame_.top());
    }
    // With no row in common with the cache there is nothing to compare, and the chat counts as
    // unmoved.
    if (shifts.empty()) return 0;
    std::sort(shifts.begin(), shifts.end());
    // For an even count this takes the upper of the two middle values: shifts of 10 and 20 give
    // 20.
    return shifts[shifts.size() / 2];
}

std::optional<ChatSnapshot> WhatsAppAX::trackSnapshot() {
    if (!track()) return std::nullopt;
    return lastSnapshot_;
}

// Copies into the caller's snapshot, whose storage can be reused; on false it is left untouched.
bool WhatsAppAX::trackSnapshotInto(ChatSnapshot& snapshot) {
    if (!track()) return false;
    snapshot = *lastSnapshot_;
    return true;
}

// Moves the last snapshot with the reference row, in place: while the chat scrolls this runs at every
// frame, and reusing the snapshot's storage keeps it from allocating.
bool WhatsAppAX::track() {
    if (!lastSnapshot_ || !chrome_ || !refKey_) return false;
    const auto reference = cells_.find(*refKey_);
    if (reference == cells_.end()) return false;
    const auto now = frame(*refKey_);
    // A resized reference row means the layout changed, not just the scroll position, so the
    // caller needs a full read.
    if (!now || !sameSize(*now, reference->second.frame_)) return false;
    const double dx = now->left() - reference->second.frame_.left();
    const double dy = now->top() - reference->second.frame_.top();

    auto& result = *lastSnapshot_;
    // Stays 0 unless the rows move against the table. If the row moved by -50 while the window
    // moved by +10, the content moved by -60; a pure window drag gives 0.
    double displacement = 0;
    if (dx == 0 && dy == 0) {
        result.moving = false;
    } else {
        if (!table_) return false;
        const auto table = frame(table_);
        // Checked before anything is shifted, so a refusal leaves the cache and the snapshot in
        // agreement.
        if (!table || !sameSize(*table, result.table)) return false;
        // The content's own movement: a window drag moves the table too.
        displacement = dy - (table->top() - result.table.top());
        // All rows are assumed to move with the reference row. Shifting the cached frames makes
        // the next read measure from here.
        for (auto& [key, cell] : cells_) cell.frame_.translate(dx, dy);
        result.table = *table;
        result.visibleTop = table->top() + chrome_->top;
        result.visibleBottom = table->bottom() - chrome_->bottom;
        result.moving = true;
    }
    auto& bubbles = result.bubbles;
    size_t count = 0;
    for (const auto& [key, cell] : cells_) {
        if (!cell.bubble) continue;
        if (count < bubbles.size()) {
            bubbles[count] = *cell.bubble;
        } else {
            bubbles.push_back(*cell.bubble);
        }
        // The cell's frame is the current one; the bubble stored in the cell keeps the frame it
        // was parsed with.
        bubbles[count++].frame = cell.frame_;
    }
    bubbles.erase(bubbles.begin() + static_cast<std::ptrdiff_t>(count), bubbles.end());
    // Top to bottom, keeping the order of equal tops; an insertion sort needs no buffer.
    const auto above = [](const VoiceBubble& a, const VoiceBubble& b) { return a.frame.top() < b.frame.top(); };
    for (auto bubble = bubbles.begin(); bubble != bubbles.end(); ++bubble) {
        // Moves each bubble in front of the first one lying lower. Tops 10, 30, 20 become 10, 20,
        // 30 when the third is rotated before the second.
        std::rotate(std::upper_bound(bubbles.begin(), bubble, *bubble, above), bubble, bubble + 1);
    }
    result.velocity = updateVelocity(displacement);
    health_ = Health::ok;
    result.chat = chrome_->chat;
    return true;
}

// Call once per read, with zero when nothing moved, since still reads are counted. One still read
// is sampled like any other; the second in a row clears the history and reports 0.
double WhatsAppAX::updateVelocity(double delta) {
    const auto now = clock_->now();
    if (delta != 0) {
        stillReads_ = 0;
    } else if (++stillReads_ >= 2) {
        samples_.clear();
        velocity_ = 0;
        return 0;
    }
    travelled_ += delta;
    samples_.push_back({now, travelled_});
    // The sample just added has no age, so at least one remains and front() is valid.
    std::erase_if(samples_, [&](const Sample& sample) { return secondsBetween(sample.t, now) > velocityWindow; });
    const auto& first = samples_.front();
    // Travel from 0 to -100 over 0.05 s gives -2000 units per second. The oldest sample is only
    // the baseline; its own delta is not counted.
    if (secondsBetween(first.t, now) > minimumVelocitySpan) velocity_ = (travelled_ - first.y) / secondsBetween(first.t, now);
    return velocity_;
}

}  // namespace quorvel
