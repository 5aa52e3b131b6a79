#pragma once

#include "tools/chat-sim/ChatWindow.h"

#include <deque>
#include <functional>
#include <string>

namespace chatsim {

// The test protocol: one command per line, one answer line each, in order.
//   scroll DY      content moves down by DY pixels (up when negative), as far as it goes
//                  → "scrolled D", D the distance it moved
//   open N         opens the chat at list index N → "opened N NAME"
//   open-name NAME opens the chat named NAME (direction marks optional) → "opened N NAME"
//   resize W H     → "resized W H", the client area's size once the window manager has applied it
//   move X Y       moves the window frame's corner to X,Y → "moved X Y", the client area's origin
//   layout         → "layout X Y W H; ID X Y W H; ..." the message table's rectangle, then each row
//                  with a widget (those in view and a few within MessageTable::margin of it), top to
//                  bottom, as drawn
//   quit           → "bye", and the program ends
// Rectangles are in root-window coordinates; errors answer "error ...". Commands that change the
// window are answered once the change is laid out and painted.
class CommandHandler {
public:
    explicit CommandHandler(ChatWindow& window) : window_(window) {}

    // Commands that arrive before the window is ready wait for it.
    void handle(const std::string& line);
    // Answers "ready" and starts on the waiting commands.
    void ready();

private:
    void next();
    void run(const std::string& line);
    void answer(const std::string& line);
    void answerAfterFrame(std::function<std::string()> answer);
    void answerWhenSettled(std::function<bool()> settled, std::function<std::string()> answer);
    void open(size_t index);
    std::string layout() const;

    ChatWindow& window_;
    std::deque<std::string> waiting_;
    bool busy_ = true;
};

}  // namespace chatsim
