/*
 * Draws a coloured disc with a white initial in a plain GTK drawing area. The name is kept as data
 * attached to the widget, so the draw handler needs no other state: setting a name replaces that
 * data and queues a repaint. A widget without a name shows "?".
 */
#include "tools/chat-sim/Avatar.h"

#include <cmath>
#include <iterator>

namespace chatsim {

namespace {

constexpr const char* nameKey = "chat-sim-avatar-name";

constexpr double palette[][3] = {
    {0.42, 0.65, 0.82}, {0.96, 0.60, 0.45}, {0.55, 0.78, 0.50}, {0.80, 0.55, 0.80}, {0.95, 0.75, 0.35},
    {0.45, 0.75, 0.75}, {0.90, 0.50, 0.58}, {0.58, 0.62, 0.88}, {0.70, 0.72, 0.40}, {0.40, 0.70, 0.60},
};

// The first letter or digit, so that direction marks and "+" do not become the initial.
gunichar initialOf(const char* name) {
    // A null name, as before the first setAvatarName(), skips the loop just like an empty one.
    for (const char* p = name; p && *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isalnum(c)) return g_unichar_toupper(c);
    }
    return '?';
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
    const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), nameKey));
    const double size = gtk_widget_get_allocated_width(widget);
    const gunichar initial = initialOf(name);
    // The same initial always gets the same colour: "A" is 65, and 65 % 10 picks entry 5 of the
    // ten.
    const auto& colour = palette[initial % std::size(palette)];
    cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
    cairo_arc(cr, size / 2, size / 2, size / 2, 0, 2 * M_PI);
    cairo_fill(cr);

    // g_unichar_to_utf8() writes at most six bytes and no terminator, so the zeroed buffer
    // supplies the end of the string.
    gchar letter[8] = {};
    g_unichar_to_utf8(initial, letter);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, letter);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
    // An absolute size is in device units, so the letter scales with the disc: about 20.6 pixels
    // for a 49 pixel avatar.
    pango_font_description_set_absolute_size(font, size * 0.42 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, (size - width) / 2, (size - height) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return TRUE;
}

}  // namespace

GtkWidget* newAvatar(int size) {
    GtkWidget* avatar = gtk_drawing_area_new();
    gtk_widget_set_size_request(avatar, size, size);
    gtk_widget_set_valign(avatar, GTK_ALIGN_CENTER);
    g_signal_connect(avatar, "draw", G_CALLBACK(draw), nullptr);
    return avatar;
}

void setAvatarName(GtkWidget* avatar, const std::string& name) {
    // The widget owns this copy; g_free runs when a new name replaces it or the widget goes away.
    g_object_set_data_full(G_OBJECT(avatar), nameKey, g_strdup(name.c_str()), g_free);
    gtk_widget_queue_draw(avatar);
}

}  // namespace chatsim
