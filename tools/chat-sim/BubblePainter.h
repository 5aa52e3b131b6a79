#pragma once

#include "tools/chat-sim/ChatStore.h"
#include "tools/chat-sim/Wording.h"

#include <gtk/gtk.h>

namespace chatsim {

// Draws message bubbles the way WhatsApp does, and says how large each one is.
class BubblePainter {
public:
    explicit BubblePainter(Language language) : language_(language) {}

    struct Size {
        int width, height;
    };
    // The bubble's size for a table `tableWidth` pixels wide; text is measured with `widget`'s fonts.
    Size measure(GtkWidget* widget, const Message& message, int tableWidth) const;

    // Paints the bubble filling `width` x `height` at the origin of `cr`.
    void paint(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const;

    // The day separator centred at `centreX`, its top at `top`.
    void paintDayChip(GtkWidget* widget, cairo_t* cr, const char* label, double centreX, double top) const;

    static constexpr int voiceWidth = 300;
    static constexpr int voiceHeight = 62;
    static constexpr int dayChipHeight = 28;

private:
    void paintVoice(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const;
    void paintText(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const;
    void paintFooter(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const;

    Language language_;
};

}  // namespace chatsim
