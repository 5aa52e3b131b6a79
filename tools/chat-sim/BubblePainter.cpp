/*
 * Measures and paints chat bubbles with cairo and Pango. A caller asks measure() for a size and
 * passes it back to paint(), which lays down the body, then the voice note or the text, and the
 * footer last. Nothing is cached between the two, so both build their layouts from the same fonts,
 * padding and wrap mode; changing one side alone makes text overflow or leaves gaps. The day
 * separator is independent of the messages.
 */
#include "tools/chat-sim/BubblePainter.h"

#include "tools/chat-sim/MessageDescription.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace chatsim {

namespace {

// Components run from 0 to 1 as cairo expects, hence the divisions by 255 below. Colours are
// opaque unless a fourth value is given.
struct Colour {
    double r, g, b, a = 1.0;
};

constexpr Colour sentFill{0xd9 / 255.0, 0xfd / 255.0, 0xd3 / 255.0};
constexpr Colour receivedFill{1, 1, 1};
constexpr Colour shadow{0.043, 0.078, 0.102, 0.13};
constexpr Colour primaryText{0x11 / 255.0, 0x1b / 255.0, 0x21 / 255.0};
constexpr Colour secondaryText{0x66 / 255.0, 0x77 / 255.0, 0x81 / 255.0};
constexpr Colour icon{0x54 / 255.0, 0x65 / 255.0, 0x6f / 255.0};
constexpr Colour waveIdle{0x8b / 255.0, 0x9a / 255.0, 0xa3 / 255.0};
constexpr Colour readTicks{0x53 / 255.0, 0xbd / 255.0, 0xeb / 255.0};
constexpr Colour accent{0x00 / 255.0, 0xa8 / 255.0, 0x84 / 255.0};
constexpr Colour chipFill{1, 1, 1, 0.92};

constexpr int padX = 9;
constexpr int padTop = 6;
constexpr int footerHeight = 17;
constexpr double radius = 8;

const char* const bodyFont = "DejaVu Sans 10";
const char* const smallFont = "DejaVu Sans 7.5";

struct UnrefLayout {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using Layout = std::unique_ptr<PangoLayout, UnrefLayout>;

Layout textLayout(GtkWidget* widget, const std::string& text, const char* font) {
    Layout layout(gtk_widget_create_pango_layout(widget, text.c_str()));
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout.get(), description);
    // The layout keeps its own copy of the description, so this one can go at once.
    pango_font_description_free(description);
    return layout;
}

void setColour(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Adds a closed path and leaves filling to the caller. The four corner arcs run clockwise from the
// top right, and cairo joins them with the straight sides. The new sub-path keeps a line from
// being drawn from wherever the pen was. `r` must not exceed half of either side.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The shadow is the same shape one pixel lower. Both are one pixel shorter than the bubble, so
// fill and shadow together end exactly at `height`.
void paintBody(cairo_t* cr, bool fromMe, int width, int height) {
    setColour(cr, shadow);
    roundedRect(cr, 0, 1, width, height - 1, radius);
    cairo_fill(cr);
    setColour(cr, fromMe ? sentFill : receivedFill);
    roundedRect(cr, 0, 0, width, height - 1, radius);
    cairo_fill(cr);
}

int pixelWidth(PangoLayout* layout) {
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    return width;
}

}  // namespace

BubblePainter::Size BubblePainter::measure(GtkWidget* widget, const Message& message, int tableWidth) const {
    // A table 800 wide gives the full 300, one 300 wide gives 260, and below 240 the width stays
    // at 200.
    if (message.voiceNote) return {std::min(voiceWidth, std::max(200, tableWidth - 40)), voiceHeight};
    // Text may take 65% of the table less the padding, within 120 to 460 pixels: a table 600 wide
    // allows 390 - 18 = 372, one 780 wide would allow 489 and is held to 460.
    const int maxText = std::max(120, std::min(460, tableWidth * 65 / 100 - 2 * padX));
    auto text = textLayout(widget, message.text, bodyFont);
    pango_layout_set_width(text.get(), maxText * PANGO_SCALE);
    pango_layout_set_wrap(text.get(), PANGO_WRAP_WORD_CHAR);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(text.get(), &textWidth, &textHeight);
    auto footer = textLayout(widget, clockTime(message.date, language_), smallFont);
    // An own message needs room for the ticks beside the time; paintFooter() shifts the time left
    // by 19 pixels, which this 22 covers.
    const int footerWidth = pixelWidth(footer.get()) + (message.fromMe ? 22 : 0);
    // The bubble shrinks to the widest line actually laid out, but never below the footer, so a
    // one-word message still has room for its time.
    return {std::max(textWidth, footerWidth) + 2 * padX, padTop + textHeight + footerHeight + 2};
}

void BubblePainter::paint(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const {
    paintBody(cr, message.fromMe, width, height);
    if (message.voiceNote) {
        paintVoice(widget, cr, message, width, height);
    } else {
        paintText(widget, cr, message, width, height);
    }
    paintFooter(widget, cr, message, width, height);
}

void BubblePainter::paintVoice(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const {
    const double centreY = 25;
    setColour(cr, icon);
    cairo_move_to(cr, 16, centreY - 9);
    cairo_line_to(cr, 31, centreY);
    cairo_line_to(cr, 16, centreY + 9);
    cairo_close_path(cr);
    cairo_fill(cr);

    // Bar heights follow the message id, so one note always draws the same waveform.
    auto seed = static_cast<unsigned>(std::hash<std::string>{}(message.id));
    const double left = 46, right = width - 16;
    // Bars are 3 wide with gaps of 2, and the condition keeps the last one inside the right edge.
    // At width 300 they start at 56 and the last is at 281, ending exactly at 284.
    for (double x = left + 10; x + 3 <= right; x += 5) {
        // One step of a linear congruential generator; unsigned arithmetic wraps, so overflow is
        // well defined here.
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits because the low bits of such a generator repeat in short cycles. The
        // level lies from 0.2 to just under 1.
        const double level = 0.2 + 0.8 * ((seed >> 16) % 1000) / 1000.0;
        // The sine factor lies between 0.2 and 1 and gives the waveform slow swells. A bar is thus
        // always taller than 3 and shorter than 20, which leaves room for its corner radius of
        // 1.5.
        const double bar = 3 + 17 * level * (0.6 + 0.4 * std::sin(x / 23.0));
        setColour(cr, waveIdle);
        roundedRect(cr, x, centreY - bar / 2, 3, bar, 1.5);
        cairo_fill(cr);
    }
    // The playback knob is painted after the bars because it reaches one pixel over the first of
    // them.
    setColour(cr, message.fromMe ? accent : readTicks);
    cairo_arc(cr, left + 5, centreY, 6, 0, 2 * M_PI);
    cairo_fill(cr);

    auto length = textLayout(widget, playbackLength(message.duration), smallFont);
    setColour(cr, secondaryText);
    cairo_move_to(cr, left, height - footerHeight);
    pango_cairo_show_layout(cr, length.get());
}

void BubblePainter::paintText(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int) const {
    auto text = textLayout(widget, message.text, bodyFont);
    // For a size from measure() this is at least as wide as the widest measured line, so the text
    // breaks as it did there and fits the height.
    pango_layout_set_width(text.get(), (width - 2 * padX) * PANGO_SCALE);
    pango_layout_set_wrap(text.get(), PANGO_WRAP_WORD_CHAR);
    setColour(cr, primaryText);
    cairo_move_to(cr, padX, padTop);
    pango_cairo_show_layout(cr, text.get());
}

void BubblePainter::paintFooter(GtkWidget* widget, cairo_t* cr, const Message& message, int width, int height) const {
    auto footer = textLayout(widget, clockTime(message.date, language_), smallFont);
    double right = width - padX;
    if (message.fromMe) {
        // Two ticks: delivered and read.
        setColour(cr, readTicks);
        cairo_set_line_width(cr, 1.4);
        // The second tick is the first moved by 4.5 pixels, and it ends half a pixel before the
        // right padding. The time then ends 5 pixels left of the first tick.
        for (const double dx : {0.0, 4.5}) {
            const double x = right - 14 + dx;
            const double y = height - 10;
            cairo_move_to(cr, x, y - 2.5);
            cairo_line_to(cr, x + 3, y + 1);
            cairo_line_to(cr, x + 9, y - 6);
            cairo_stroke(cr);
        }
        right -= 19;
    }
    setColour(cr, secondaryText);
    cairo_move_to(cr, right - pixelWidth(footer.get()), height - footerHeight);
    pango_cairo_show_layout(cr, footer.get());
}

void BubblePainter::paintDayChip(GtkWidget* widget, cairo_t* cr, const char* label, double centreX, double top) const {
    auto text = textLayout(widget, label, smallFont);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(text.get(), &textWidth, &textHeight);
    // Leaves 12 pixels on each side of the label.
    const double width = textWidth + 24;
    setColour(cr, shadow);
    roundedRect(cr, centreX - width / 2, top + 1, width, dayChipHeight - 1, 7);
    cairo_fill(cr);
    setColour(cr, chipFill);
    roundedRect(cr, centreX - width / 2, top, width, dayChipHeight - 1, 7);
    cairo_fill(cr);
    setColour(cr, secondaryText);
    cairo_move_to(cr, centreX - textWidth / 2.0, top + (dayChipHeight - 1 - textHeight) / 2.0);
    pango_cairo_show_layout(cr, text.get());
}

}  // namespace chatsim
