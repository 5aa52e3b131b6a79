#pragma once

#include "tools/chat-sim/ChatStore.h"
#include "tools/chat-sim/MessageTable.h"
#include "tools/chat-sim/Wording.h"

#include <gtk/gtk.h>

#include <optional>
#include <string_view>
#include <vector>

namespace chatsim {

// The stand-in for WhatsApp's main window: the chat list on the left; on the right the open chat's
// header bar, its messages and the composer, with WhatsApp's accessibility identifiers.
class ChatWindow {
public:
    ChatWindow(std::vector<Chat> chats, Language language);
    ChatWindow(const ChatWindow&) = delete;
    ChatWindow& operator=(const ChatWindow&) = delete;

    GtkWidget* window() const { return window_; }
    const std::vector<Chat>& chats() const { return chats_; }
    MessageTable& table() { return table_; }

    // Opens the chat at `index` of the list, as a click on it does. False when there is none.
    bool open(size_t index);
    std::optional<size_t> openChat() const { return open_; }
    // The chat named `name`, as stored or without its direction marks.
    std::optional<size_t> chatNamed(std::string_view name) const;

    // The window's client area in root-window coordinates.
    ScreenRect clientRect() const;

private:
    GtkWidget* sidebar();
    GtkWidget* chatPane();
    GtkWidget* chatListRow(const Chat& chat) const;
    GtkWidget* composer();
    static void rowSelected(GtkListBox* list, GtkListBoxRow* row, ChatWindow* self);

    std::vector<Chat> chats_;
    Language language_;
    MessageTable table_;
    GtkWidget* window_ = nullptr;
    GtkWidget* chatList_ = nullptr;
    GtkWidget* headerButton_ = nullptr;
    GtkWidget* headerName_ = nullptr;
    GtkWidget* headerAvatar_ = nullptr;
    GtkWidget* composer_ = nullptr;
    std::optional<size_t> open_;
};

}  // namespace chatsim
