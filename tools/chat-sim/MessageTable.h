#pragma once

#include "tools/chat-sim/BubblePainter.h"
#include "tools/chat-sim/ChatStore.h"
#include "tools/chat-sim/Wording.h"

#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

namespace chatsim {

// A screen rectangle in root-window coordinates.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The messages of the open chat, as a scrolling table that, like a macOS table view, holds widgets
// only for the rows in view and a small margin, and re-binds them to other messages as it scrolls.
class MessageTable {
public:
    explicit MessageTable(Language language);
    ~MessageTable();
    MessageTable(const MessageTable&) = delete;
    MessageTable& operator=(const MessageTable&) = delete;

    // The widget to pack: the table and its scroll bar.
    GtkWidget* widget() const { return scroller_; }

    // Shows `chat`, scrolled to its newest message.
    void show(const Chat& chat);

    // Moves the content down by `dy` pixels (up when negative) as far as it goes; returns how far it moved.
    int scrollBy(int dy);

    struct RowPlace {
        std::string id;
        ScreenRect rect;
    };
    ScreenRect screenRect() const;
    // True when every row widget is laid out where its message belongs.
    bool isSettled() const;
    // The rows that have widgets, top to bottom, where their widgets are.
    std::vector<RowPlace> rows() const;

    // Rows further than this outside the visible part get no widget.
    static constexpr int margin = 60;

private:
    struct Placement {
        const Message* message;
        int x, y, width, height;  // in content coordinates
    };
    struct DayChip {
        std::string label;
        int y;
    };

    void layOut(int width, int height);
    void bindVisibleRows();
    GtkWidget* takeRow();
    void bind(GtkWidget* row, size_t placement);

    static gboolean drawBackground(GtkWidget* widget, cairo_t* cr, MessageTable* table);
    static gboolean drawRow(GtkWidget* widget, cairo_t* cr, MessageTable* table);
    static void allocated(GtkWidget* widget, GdkRectangle* allocation, MessageTable* table);
    static void scrolled(GtkAdjustment* adjustment, MessageTable* table);
    static gboolean wheel(GtkWidget* widget, GdkEventScroll* event, MessageTable* table);
    // How far the content is scrolled: the view's top in content coordinates.
    int offset() const;
    void scheduleSync();
    static gboolean sync(gpointer table);

    Language language_;
    BubblePainter painter_;
    GtkAdjustment* vertical_;
    GtkWidget* scroller_;
    GtkWidget* layout_;
    const Chat* chat_ = nullptr;
    std::vector<Placement> placements_;
    std::vector<DayChip> chips_;
    int laidOutWidth_ = -1;
    int laidOutHeight_ = -1;
    std::map<size_t, GtkWidget*> bound_;    // placement index → its row widget
    std::map<GtkWidget*, size_t> bindings_;  // row widget → placement index
    std::vector<GtkWidget*> spare_;          // unbound rows, kept for reuse
    guint sync_ = 0;
};

}  // namespace chatsim
