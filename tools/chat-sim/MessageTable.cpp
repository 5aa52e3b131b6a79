/*
 * Lays out a chat's messages and day chips in content coordinates and gives widgets only to rows
 * near the visible part. layOut() computes the placements for one view size; bindVisibleRows()
 * matches widgets to them, with `bound_` and `bindings_` as the two directions of one mapping and
 * `spare_` holding idle widgets. Scroll and resize signals move no rows themselves: they schedule
 * one idle sync(), which lays out again after a size change and otherwise just rebinds. Row
 * rectangles are therefore current only once isSettled() is true.
 */
#include "tools/chat-sim/MessageTable.h"

#include "tools/chat-sim/MessageDescription.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace chatsim {

namespace {

constexpr double chatBackground[] = {0xef / 255.0, 0xea / 255.0, 0xe2 / 255.0};
constexpr int edgeGap = 12;
constexpr int sameSenderGap = 3;
constexpr int senderChangeGap = 10;

ScreenRect onScreen(GtkWidget* widget) {
    // Where the accessibility bridge places a widget: its allocation in the window it draws on.
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    int originX = 0, originY = 0;
    // A widget that is not realized may have no parent window; its origin then counts as 0,0.
    if (GdkWindow* window = gtk_widget_get_parent_window(widget)) gdk_window_get_origin(window, &originX, &originY);
    return {originX + allocation.x, originY + allocation.y, allocation.width, allocation.height};
}

// Five percent of the width, held between 16 and 64: 600 gives 30, 200 gives 16 and 2000 gives 64.
int sideGap(int width) { return std::clamp(width * 5 / 100, 16, 64); }

}  // namespace

// The table scrolls its rows itself: a GtkLayout as tall as a long chat places its children with
// 16-bit coordinates, so rows past 65,536 pixels of content landed far from their messages. The
// layout stays the size of the view, rows are placed relative to it, and the scroll bar's
// adjustment is the table's own.
MessageTable::MessageTable(Language language) : language_(language), painter_(language) {
    vertical_ = gtk_adjustment_new(0, 0, 0, 1, 1, 0);
    scroller_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_box_pack_start(GTK_BOX(scroller_), layout_, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(scroller_), gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, vertical_), FALSE, FALSE, 0);
    gtk_widget_set_hexpand(scroller_, TRUE);
    gtk_widget_set_vexpand(scroller_, TRUE);
    atk_object_set_accessible_id(gtk_widget_get_accessible(layout_), "ChatMessagesTableView");

    gtk_widget_add_events(layout_, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(layout_, "scroll-event", G_CALLBACK(wheel), this);
    g_signal_connect(layout_, "draw", G_CALLBACK(drawBackground), this);
    g_signal_connect_after(layout_, "size-allocate", G_CALLBACK(allocated), this);
    g_signal_connect(vertical_, "value-changed", G_CALLBACK(scrolled), this);
    // A new range or page size can change which rows are in view even when the value stays the
    // same.
    g_signal_connect(vertical_, "changed", G_CALLBACK(scrolled), this);
}

MessageTable::~MessageTable() {
    // The pending idle call holds a bare pointer to this table.
    if (sync_) g_source_remove(sync_);
    // takeRow() took a reference to each row, and a row is either spare or bound, so each is
    // released once.
    for (auto* row : spare_) g_object_unref(row);
    for (auto& [row, placement] : bindings_) g_object_unref(row);
}

void MessageTable::show(const Chat& chat) {
    // Kept by address, and the placements point at its messages, so the chat must outlive its
    // display and its messages must not move.
    chat_ = &chat;
    const auto description = std::string(wordingFor(language_).messagesIn) + " " + chat.name;
    atk_object_set_description(gtk_widget_get_accessible(layout_), description.c_str());
    // Marks the chat as not laid out, which makes layOut() start at the newest message.
    laidOutWidth_ = -1;
    const int width = gtk_widget_get_allocated_width(layout_);
    // Before its first allocation a widget reports a width of 1; the sync that follows the
    // allocation then does the layout.
    if (width > 1) layOut(width, gtk_widget_get_allocated_height(layout_));
}

void MessageTable::layOut(int width, int height) {
    GtkAdjustment* vertical = vertical_;
    // One pixel of tolerance: with an upper end of 2000 and a page of 500, a value of 1499 still
    // counts as the bottom. A view at the bottom stays there through a resize.
    const bool wasAtBottom = laidOutWidth_ < 0 || gtk_adjustment_get_value(vertical) >=
                                                      gtk_adjustment_get_upper(vertical) -
                                                          gtk_adjustment_get_page_size(vertical) - 1;
    // The rows are given back before anything is cleared, because both maps hold indices into
    // `placements_`, which is rebuilt below.
    for (auto& [row, placement] : bindings_) {
        gtk_container_remove(GTK_CONTAINER(layout_), row);
        spare_.push_back(row);
    }
    bindings_.clear();
    bound_.clear();
    placements_.clear();
    chips_.clear();
    laidOutWidth_ = width;
    laidOutHeight_ = height;

    const auto now = std::chrono::system_clock::now();
    // `y` is where the next item starts. The first chip sits at 12 and its message at 12 + 28 + 10
    // = 50; a following message of the same sender and day starts 3 below the previous one's end.
    int y = edgeGap;
    std::string day;
    const Message* previous = nullptr;
    static const std::vector<Message> none;
    for (const auto& message : chat_ ? chat_->messages : none) {
        const auto label = dayLabel(message.date, now, language_);
        if (label != day) {
            if (previous) y += senderChangeGap;
            chips_.push_back({label, y});
            y += BubblePainter::dayChipHeight + senderChangeGap;
            day = label;
        } else if (previous) {
            y += previous->fromMe == message.fromMe ? sameSenderGap : senderChangeGap;
        }
        const auto size = painter_.measure(layout_, message, width);
        // In a table 600 wide, a 300 wide bubble starts at 600 - 30 - 300 = 270 when sent and at
        // 30 when received.
        const int x = message.fromMe ? width - sideGap(width) - size.width : sideGap(width);
        placements_.push_back({&message, x, y, size.width, size.height});
        y += size.height;
        previous = &message;
    }
    // A chat shorter than the view sits at its bottom, above the composer.
    const int shortBy = height - (y + edgeGap);
    // A single 62 high message ends at 112, so a view 600 high is short by 600 - 124 = 476. The
    // message moves from 50 to 526 and ends at 588, 12 above the bottom.
    if (shortBy > 0) {
        for (auto& placement : placements_) placement.y += shortBy;
        for (auto& chip : chips_) chip.y += shortBy;
    }
    const double content = std::max(height, y + edgeGap);
    const double bottom = content - height;
    const double value = wasAtBottom ? bottom : std::min(gtk_adjustment_get_value(vertical), bottom);
    // This can emit signals that schedule another sync; the recorded size matches by then, so that
    // sync rebinds without a new layout.
    gtk_adjustment_configure(vertical, value, 0, content, height * 0.1, height * 0.9, height);
    bindVisibleRows();
    gtk_widget_queue_draw(layout_);
}

void MessageTable::bindVisibleRows() {
    if (laidOutWidth_ < 0) return;
    const double top = offset() - margin;
    const double bottom = offset() + gtk_adjustment_get_page_size(vertical_) + margin;
    // Any overlap with the view widened by `margin` on both sides counts, so rows just outside it
    // have widgets before they scroll in.
    const auto near = [&](const Placement& p) { return p.y + p.height > top && p.y < bottom; };

    // Rows that left first, so that the ones arriving reuse their widgets.
    for (auto it = bound_.begin(); it != bound_.end();) {
        if (near(placements_[it->first])) {
            ++it;
            continue;
        }
        gtk_container_remove(GTK_CONTAINER(layout_), it->second);
        // Erased while `it` is still valid, since the widget is the key here.
        bindings_.erase(it->second);
        spare_.push_back(it->second);
        it = bound_.erase(it);
    }
    // The rows that stay move with the content.
    for (const auto& [placement, row] : bound_) {
        const auto& p = placements_[placement];
        gtk_layout_move(GTK_LAYOUT(layout_), row, p.x, p.y - offset());
    }
    for (size_t i = 0; i < placements_.size(); ++i) {
        if (near(placements_[i]) && bound_.count(i) == 0) bind(takeRow(), i);
    }
}

// One rounded value serves rows, chips and isSettled(), so their pixel positions agree.
int MessageTable::offset() const { return static_cast<int>(std::lround(gtk_adjustment_get_value(vertical_))); }

GtkWidget* MessageTable::takeRow() {
    if (!spare_.empty()) {
        GtkWidget* row = spare_.back();
        spare_.pop_back();
        return row;
    }
    GtkWidget* row = gtk_drawing_area_new();
    // The table's own reference keeps the row alive when it is removed from the layout and waits
    // in `spare_`.
    g_object_ref_sink(row);
    atk_object_set_role(gtk_widget_get_accessible(row), ATK_ROLE_TABLE_ROW);
    // Connected once per widget: drawRow() looks up the current message at each draw, so reuse
    // needs no new connection.
    g_signal_connect(row, "draw", G_CALLBACK(drawRow), this);
    gtk_widget_show(row);
    return row;
}

void MessageTable::bind(GtkWidget* row, size_t placement) {
    const auto& p = placements_[placement];
    bound_[placement] = row;
    bindings_[row] = placement;
    gtk_widget_set_size_request(row, p.width, p.height);
    const auto description = describeMessage(*p.message, language_);
    atk_object_set_description(gtk_widget_get_accessible(row), description.c_str());
    // Adding puts the row at 0,0, so the move has to follow. The size request above gives it the
    // bubble's size.
    gtk_container_add(GTK_CONTAINER(layout_), row);
    gtk_layout_move(GTK_LAYOUT(layout_), row, p.x, p.y - offset());
    // A reused row may keep its size and still needs painting, as it now shows another message.
    gtk_widget_queue_draw(row);
}

// A positive `dy` lowers the value: from 500, 120 leads to 380 and returns 120; from 50 it stops
// at 0 and returns 50. The rows follow in the next sync.
int MessageTable::scrollBy(int dy) {
    GtkAdjustment* vertical = vertical_;
    const double before = gtk_adjustment_get_value(vertical);
    const double highest = gtk_adjustment_get_upper(vertical) - gtk_adjustment_get_page_size(vertical);
    gtk_adjustment_set_value(vertical, std::round(std::clamp(before - dy, 0.0, std::max(0.0, highest))));
    return static_cast<int>(std::lround(before - gtk_adjustment_get_value(vertical)));
}

// A wheel step moves the content as GtkScrolledWindow would: the page's height to the power 2/3.
gboolean MessageTable::wheel(GtkWidget*, GdkEventScroll* event, MessageTable* table) {
    // A page of 1000 gives a step of 100, so one notch down calls scrollBy(-100) and a smooth
    // delta of 0.5 calls scrollBy(-50).
    const double step = std::pow(gtk_adjustment_get_page_size(table->vertical_), 2.0 / 3.0);
    double steps = 0;
    if (event->direction == GDK_SCROLL_UP) steps = -1;
    if (event->direction == GDK_SCROLL_DOWN) steps = 1;
    if (event->direction == GDK_SCROLL_SMOOTH) steps = event->delta_y;
    // Without vertical movement the event is left to other handlers.
    if (steps == 0) return FALSE;
    table->scrollBy(static_cast<int>(std::lround(-steps * step)));
    return TRUE;
}

ScreenRect MessageTable::screenRect() const { return onScreen(layout_); }

// Reports the rectangles the widgets have now, not the planned ones, so a pending sync leaves them
// behind the scroll position.
std::vector<MessageTable::RowPlace> MessageTable::rows() const {
    std::vector<RowPlace> rows;
    for (const auto& [placement, row] : bound_) rows.push_back({placements_[placement].message->id, onScreen(row)});
    return rows;
}

gboolean MessageTable::drawBackground(GtkWidget* widget, cairo_t* cr, MessageTable* table) {
    // GtkLayout has an outer window and an inner one for its children; the background belongs on
    // the inner one.
    if (!gtk_cairo_should_draw_window(cr, gtk_layout_get_bin_window(GTK_LAYOUT(widget)))) return FALSE;
    cairo_set_source_rgb(cr, chatBackground[0], chatBackground[1], chatBackground[2]);
    cairo_paint(cr);
    const double offset = table->offset();
    for (const auto& chip : table->chips_) {
        table->painter_.paintDayChip(widget, cr, chip.label.c_str(), table->laidOutWidth_ / 2.0, chip.y - offset);
    }
    // FALSE lets the default handler go on to draw the rows over the background and chips.
    return FALSE;
}

gboolean MessageTable::drawRow(GtkWidget* widget, cairo_t* cr, MessageTable* table) {
    const auto binding = table->bindings_.find(widget);
    if (binding == table->bindings_.end()) return FALSE;
    const auto& p = table->placements_[binding->second];
    table->painter_.paint(widget, cr, *p.message, p.width, p.height);
    return TRUE;
}

void MessageTable::allocated(GtkWidget*, GdkRectangle*, MessageTable* table) { table->scheduleSync(); }

void MessageTable::scrolled(GtkAdjustment*, MessageTable* table) { table->scheduleSync(); }

void MessageTable::scheduleSync() {
    // Rows added while GTK allocates the table would stay unallocated, so binding waits for an idle
    // moment; at this priority it still comes before the next frame is drawn.
    if (sync_ == 0) sync_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, sync, this, nullptr);
}

gboolean MessageTable::sync(gpointer data) {
    auto* table = static_cast<MessageTable*>(data);
    // Cleared before the work: layOut() can schedule a new sync through the adjustment's signals,
    // and clearing afterwards would lose its id.
    table->sync_ = 0;
    const int width = gtk_widget_get_allocated_width(table->layout_);
    const int height = gtk_widget_get_allocated_height(table->layout_);
    if (table->chat_ && (width != table->laidOutWidth_ || height != table->laidOutHeight_)) {
        table->layOut(width, height);
    } else {
        table->bindVisibleRows();
    }
    return G_SOURCE_REMOVE;
}

// GTK applies moves and size requests at the next allocation, so each bound row's actual rectangle
// is compared with its placement. With no bound rows and no pending sync the answer is true.
bool MessageTable::isSettled() const {
    if (sync_ != 0) return false;
    for (const auto& [placement, row] : bound_) {
        const auto& p = placements_[placement];
        GtkAllocation allocation;
        gtk_widget_get_allocation(row, &allocation);
        if (allocation.x != p.x || allocation.y != p.y - offset() || allocation.width != p.width || allocation.height != p.height) {
            return false;
        }
    }
    return true;
}

}  // namespace chatsim
