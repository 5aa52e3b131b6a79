/*
 * Builds the main window: a chat list on the left, and on the right a header, the message table
 * and a composer. The chat list's selection drives everything: opening a chat in code or clicking
 * its row both end in rowSelected(), which fills the header and the table. Rows are added in the
 * order of the chat vector, so a row's index is also the chat's index, and neither may be
 * reordered alone. Key widgets get fixed accessible ids and the header an accessible name, through
 * which a client on the accessibility bus can find them.
 */
#include "tools/chat-sim/ChatWindow.h"

#include "tools/chat-sim/Avatar.h"
#include "tools/chat-sim/MessageDescription.h"

#include <chrono>

namespace chatsim {

namespace {

constexpr int sidebarWidth = 340;
constexpr int barHeight = 59;

// The class selectors match the names passed to addClass() and label(); a class renamed in only
// one place silently loses its look.
const char* const style = R"css(
window { background-color: #ffffff; }
.sidebar { background-color: #ffffff; border-right: 1px solid #d1d7db; }
.navbar { background-color: #f0f2f5; border-bottom: 1px solid #d1d7db; padding: 0 16px; }
.navbar .title { font-size: 15pt; font-weight: bold; color: #111b21; }
.header-button, .header-button:hover, .header-button:active {
  padding: 4px 12px 4px 0; border: none; background: none; box-shadow: none; }
.header-name { font-size: 11pt; font-weight: bold; color: #111b21; }
.search-bar { padding: 7px 12px; border-bottom: 1px solid #e9edef; }
.search-bar entry { background: #f0f2f5; border: none; border-radius: 8px; min-height: 30px; box-shadow: none; }
list { background-color: #ffffff; }
list row { padding: 0 12px; border-bottom: 1px solid #e9edef; }
list row:hover { background-color: #f5f6f6; }
list row:selected { background-color: #f0f2f5; }
.chat-name { font-size: 11pt; color: #111b21; }
.chat-time, .chat-preview { font-size: 8.5pt; color: #667781; }
.composer-bar { background-color: #f0f2f5; padding: 8px 16px; border-top: 1px solid #d1d7db; }
.composer-bar .icon { font-size: 18pt; color: #54656f; }
.composer-frame { background-color: #ffffff; border-radius: 8px; padding: 9px 12px; }
.composer-frame textview, .composer-frame textview text { background-color: #ffffff; color: #111b21; font-size: 10.5pt; }
.placeholder { color: #8696a0; font-size: 10.5pt; }
)css";

void addClass(GtkWidget* widget, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(widget), name); }

// The id is separate from the accessible name, so it stays the same whatever the language or the
// open chat.
void setIdentifier(GtkWidget* widget, const char* id) { atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id); }

GtkWidget* label(const std::string& text, const char* styleClass, float xalign = 0) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), xalign);
    // Ellipsizing also lets a label become narrower than its text, so a long name or preview is
    // cut off instead of widening the sidebar.
    gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
    addClass(widget, styleClass);
    return widget;
}

// Used above both panes, so the two bars line up and carry the same accessible id. The width of -1
// leaves that side to the layout.
GtkWidget* navigationBar() {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_size_request(bar, -1, barHeight);
    addClass(bar, "navbar");
    setIdentifier(bar, "WDSNavigationBar");
    return bar;
}

void installStyle() {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, style, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so the styles stay in force after this
    // one is dropped.
    g_object_unref(provider);
    // Sets the default font for the whole application; the style sheet overrides sizes where it
    // names them.
    g_object_set(gtk_settings_get_default(), "gtk-font-name", "DejaVu Sans 10", nullptr);
}

// Covers the left-to-right and right-to-left marks, the embeddings and overrides, and the
// isolates. All are invisible, so two names can look alike and still differ in their bytes.
bool isDirectionMark(gunichar c) { return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Copies the view first because the loop relies on a terminating zero, which a string_view does
// not promise. It walks whole UTF-8 characters: a leading U+200E takes three bytes and is dropped
// as one.
std::string withoutDirectionMarks(std::string_view name) {
    std::string kept;
    const std::string text(name);
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        if (!isDirectionMark(g_utf8_get_char(p))) kept.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    }
    return kept;
}

// Shows the time of day for today's messages and the day label for older ones. Today is recognised
// by comparing the label with the wording for it, so both must come from the same language.
std::string listTime(const Chat& chat, Language language) {
    const auto last = chat.lastDate();
    if (!last) return "";
    const auto now = std::chrono::system_clock::now();
    const auto day = dayLabel(*last, now, language);
    return day == wordingFor(language).today ? clockTime(*last, language) : day;
}

// Previews the newest message, with two ticks in front if it is our own. A voice note has no text,
// so its wording and length stand in for it.
std::string preview(const Chat& chat, Language language) {
    if (chat.messages.empty()) return "";
    const auto& last = chat.messages.back();
    const std::string ticks = last.fromMe ? "\u2713\u2713 " : "";
    if (!last.voiceNote) return ticks + last.text;
    return ticks + wordingFor(language).voiceMessage + " (" + playbackLength(last.duration) + ")";
}

}  // namespace

ChatWindow::ChatWindow(std::vector<Chat> chats, Language language)
    : chats_(std::move(chats)), language_(language), table_(language) {
    // The styles go in before any widget exists, and open(0) comes last because rowSelected()
    // writes to the header widgets and the table that chatPane() sets up. Without chats there is
    // no row 0, and the header stays empty.
    installStyle();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "WhatsApp");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 720);
    gtk_widget_set_size_request(window_, 720, 460);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* panes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // The sidebar keeps its width, and the chat pane takes up all the extra space when the window
    // grows.
    gtk_box_pack_start(GTK_BOX(panes), sidebar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(panes), chatPane(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), panes);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(composer_);
    open(0);
}

GtkWidget* ChatWindow::sidebar() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(box, sidebarWidth, -1);
    addClass(box, "sidebar");

    GtkWidget* bar = navigationBar();
    gtk_box_pack_start(GTK_BOX(bar), label(wordingFor(language_).chats, "title"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

    GtkWidget* search = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(search), wordingFor(language_).search);
    GtkWidget* searchBar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    addClass(searchBar, "search-bar");
    gtk_box_pack_start(GTK_BOX(searchBar), search, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), searchBar, FALSE, FALSE, 0);

    chatList_ = gtk_list_box_new();
    setIdentifier(chatList_, "ChatListView_TableView");
    // The list box wraps each plain box in a row of its own, and those rows are what selection and
    // index lookups work with.
    for (const auto& chat : chats_) gtk_container_add(GTK_CONTAINER(chatList_), chatListRow(chat));
    // The raw pointer ties the widgets to this object's address, so the ChatWindow must not move
    // or go away while the list can still emit signals.
    g_signal_connect(chatList_, "row-selected", G_CALLBACK(rowSelected), this);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // Without horizontal scrolling the rows have to fit the sidebar's width, which is what makes
    // their labels ellipsize.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scroller), chatList_);
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
    return box;
}

GtkWidget* ChatWindow::chatListRow(const Chat& chat) const {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    gtk_widget_set_size_request(row, -1, 72);
    GtkWidget* avatar = newAvatar(49);
    setAvatarName(avatar, chat.name);
    gtk_box_pack_start(GTK_BOX(row), avatar, FALSE, FALSE, 0);

    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
    gtk_widget_set_valign(lines, GTK_ALIGN_CENTER);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(top), label(chat.name, "chat-name"), TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(top), label(listTime(chat, language_), "chat-time", 1), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(lines), top, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(lines), label(preview(chat, language_), "chat-preview"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), lines, TRUE, TRUE, 0);
    return row;
}

// Creates the header empty and keeps pointers to its button, avatar and name, which rowSelected()
// fills for each chat.
GtkWidget* ChatWindow::chatPane() {
    GtkWidget* pane = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

    GtkWidget* bar = navigationBar();
    headerButton_ = gtk_button_new();
    addClass(headerButton_, "header-button");
    gtk_button_set_relief(GTK_BUTTON(headerButton_), GTK_RELIEF_NONE);
    setIdentifier(headerButton_, "NavigationBar_HeaderViewButton");
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    headerAvatar_ = newAvatar(40);
    headerName_ = label("", "header-name");
    gtk_box_pack_start(GTK_BOX(content), headerAvatar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), headerName_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(headerButton_), content);
    gtk_box_pack_start(GTK_BOX(bar), headerButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(pane), bar, FALSE, FALSE, 0);

    // Only the table expands, so the header and the composer keep their height when the window is
    // resized.
    gtk_box_pack_start(GTK_BOX(pane), table_.widget(), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(pane), composer(), FALSE, FALSE, 0);
    return pane;
}

GtkWidget* ChatWindow::composer() {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    addClass(bar, "composer-bar");
    gtk_box_pack_start(GTK_BOX(bar), label("+", "icon"), FALSE, FALSE, 0);

    GtkWidget* text = gtk_text_view_new();
    composer_ = text;
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
    setIdentifier(text, "ChatBar_ComposerTextView");
    GtkWidget* placeholder = label(wordingFor(language_).typeAMessage, "placeholder");
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), text);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder);
    // The hint lies on top of the text view, and without this a click on it would not reach the
    // text below.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), placeholder, TRUE);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), "changed",
                     G_CALLBACK(+[](GtkTextBuffer* buffer, GtkWidget* hint) {
                         // Runs on every change of the buffer, so the hint also returns once the
                         // last character is deleted.
                         gtk_widget_set_visible(hint, gtk_text_buffer_get_char_count(buffer) == 0);
                     }),
                     placeholder);

    GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    addClass(frame, "composer-frame");
    gtk_box_pack_start(GTK_BOX(frame), overlay, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(bar), frame, TRUE, TRUE, 0);
    return bar;
}

// Only selects the row; the list's signal then does the actual opening. An index beyond the last
// row changes nothing and returns false.
bool ChatWindow::open(size_t index) {
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(chatList_), static_cast<gint>(index));
    if (!row) return false;
    gtk_list_box_select_row(GTK_LIST_BOX(chatList_), row);
    return true;
}

void ChatWindow::rowSelected(GtkListBox*, GtkListBoxRow* row, ChatWindow* self) {
    // GTK also emits this signal with no row when the selection is cleared; the chat shown last
    // then stays open.
    if (!row) return;
    const auto index = static_cast<size_t>(gtk_list_box_row_get_index(row));
    const auto& chat = self->chats_[index];
    self->open_ = index;
    gtk_label_set_text(GTK_LABEL(self->headerName_), chat.name.c_str());
    setAvatarName(self->headerAvatar_, chat.name);
    AtkObject* header = gtk_widget_get_accessible(self->headerButton_);
    // The button holds a box and not a plain label, so its accessible name is set by hand and has
    // to be renewed with each chat. It is the stored name, direction marks included.
    atk_object_set_name(header, chat.name.c_str());
    atk_object_set_description(header, chat.name.c_str());
    self->table_.show(chat);
}

// Accepts a name as stored or without its direction marks. Marks in `name` itself are not removed,
// so a name given with marks matches only the identical stored one. Of several chats with the same
// name, the first in the list wins.
std::optional<size_t> ChatWindow::chatNamed(std::string_view name) const {
    for (size_t i = 0; i < chats_.size(); ++i) {
        if (chats_[i].name == name || withoutDirectionMarks(chats_[i].name) == name) return i;
    }
    return std::nullopt;
}

ScreenRect ChatWindow::clientRect() const {
    ScreenRect rect;
    // There is no GDK window until the widget is realized; the position then keeps the rectangle's
    // initial values. Otherwise the origin is in root window coordinates.
    if (GdkWindow* window = gtk_widget_get_window(window_)) gdk_window_get_origin(window, &rect.x, &rect.y);
    rect.width = gtk_widget_get_allocated_width(window_);
    rect.height = gtk_widget_get_allocated_height(window_);
    return rect;
}

}  // namespace chatsim
