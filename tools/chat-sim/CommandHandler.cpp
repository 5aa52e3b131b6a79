/*
 * Runs test commands one at a time and holds back an answer until the window shows the result. A
 * line goes into a queue; next() takes lines out while busy_ is false, and run() parses one and
 * acts on it. A command that needs the window sets busy_, polls until the table is laid out or a
 * time limit passes, waits for one more frame, answers, clears busy_ and returns to the queue.
 * busy_ starts out true, so no command runs until ready() has gone through the same steps.
 */
#include "tools/chat-sim/CommandHandler.h"

#include "tools/chat-sim/LineChannel.h"
#include "tools/chat-sim/NextFrame.h"

#include <charconv>
#include <optional>
#include <sstream>
#include <vector>

namespace chatsim {

namespace {

// How long the window manager gets to apply a resize or a move, and the table to lay out its rows.
constexpr gint64 settleLimitUs = 3 * G_USEC_PER_SEC;
constexpr guint settlePollMs = 10;

// The whole text must be a number that fits an int: "12" and "-12" pass, while an empty text,
// "12px", "+12" and an overflowing value give nullopt. std::from_chars stops at the first
// character it can't use, hence the check that it reached the end.
std::optional<int> integer(const std::string& text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

std::string rectText(const ScreenRect& r) {
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " + std::to_string(r.height);
}

// Owned by the timeout that polls it; checkSettled() deletes it on its last run.
struct Settling {
    std::function<bool()> settled;
    std::function<void()> then;
    gint64 deadline;
};

gboolean checkSettled(gpointer data) {
    auto* settling = static_cast<Settling*>(data);
    // Past the deadline the answer goes out all the same, so a window manager that refuses a size
    // cannot stall the queue.
    if (!settling->settled() && g_get_monotonic_time() < settling->deadline) return G_SOURCE_CONTINUE;
    // Moved out first, because the struct that holds it is freed before the call.
    auto then = std::move(settling->then);
    delete settling;
    then();
    return G_SOURCE_REMOVE;
}

}  // namespace

void CommandHandler::handle(const std::string& line) {
    waiting_.push_back(line);
    next();
}

void CommandHandler::ready() {
    answerWhenSettled(nullptr, [] { return std::string("ready"); });
}

void CommandHandler::next() {
    // A command answered on the spot, such as an error, leaves busy_ false and the loop goes on.
    // One that waits sets it, which ends the loop until answerAfterFrame() calls next() again.
    while (!busy_ && !waiting_.empty()) {
        const auto line = waiting_.front();
        waiting_.pop_front();
        run(line);
    }
}

void CommandHandler::answer(const std::string& line) { LineChannel::answer(line); }

// `answer` is called after the frame, so text it reads from the window describes the state as
// drawn.
void CommandHandler::answerAfterFrame(std::function<std::string()> answer) {
    busy_ = true;
    afterNextFrame(window_.window(), [this, answer = std::move(answer)] {
        this->answer(answer());
        busy_ = false;
        next();
    });
}

// With a null `settled`, the table's own layout is the one condition.
void CommandHandler::answerWhenSettled(std::function<bool()> settled, std::function<std::string()> answer) {
    busy_ = true;
    auto condition = [this, settled = std::move(settled)] {
        return (!settled || settled()) && window_.table().isSettled();
    };
    auto then = [this, answer = std::move(answer)]() mutable { answerAfterFrame(std::move(answer)); };
    if (condition()) {
        then();
        return;
    }
    g_timeout_add(settlePollMs, checkSettled,
                  new Settling{std::move(condition), std::move(then), g_get_monotonic_time() + settleLimitUs});
}

void CommandHandler::open(size_t index) {
    if (!window_.open(index)) {
        answer("error no chat " + std::to_string(index));
        return;
    }
    answerWhenSettled(nullptr, [this, index] { return "opened " + std::to_string(index) + " " + window_.chats()[index].name; });
}

std::string CommandHandler::layout() const {
    auto& table = window_.table();
    std::string text = "layout " + rectText(table.screenRect());
    for (const auto& row : table.rows()) text += "; " + row.id + " " + rectText(row.rect);
    return text;
}

void CommandHandler::run(const std::string& line) {
    const auto args = words(line);
    if (args.empty()) return;
    const auto& command = args[0];
    if (command == "scroll" && args.size() == 2 && integer(args[1])) {
        const int moved = window_.table().scrollBy(*integer(args[1]));
        answerWhenSettled(nullptr, [moved] { return "scrolled " + std::to_string(moved); });
    } else if (command == "open" && args.size() == 2 && integer(args[1]) && *integer(args[1]) >= 0) {
        open(static_cast<size_t>(*integer(args[1])));
    } else if (command == "open-name" && line.size() > 10) {
        // Cut from the raw line, since words() would lose repeated spaces inside a name. The 10
        // covers the nine letters of the command and one space: "open-name Ann Lee" gives "Ann
        // Lee".
        const auto name = line.substr(line.find("open-name") + 10);
        if (const auto index = window_.chatNamed(name)) {
            open(*index);
        } else {
            answer("error no chat named " + name);
        }
    } else if (command == "resize" && args.size() == 3 && integer(args[1]) && integer(args[2]) && *integer(args[1]) > 0 &&
               *integer(args[2]) > 0) {
        const int width = *integer(args[1]), height = *integer(args[2]);
        gtk_window_resize(GTK_WINDOW(window_.window()), width, height);
        answerWhenSettled(
            [this, width, height] {
                const auto client = window_.clientRect();
                return client.width == width && client.height == height;
            },
            [this] {
                const auto client = window_.clientRect();
                return "resized " + std::to_string(client.width) + " " + std::to_string(client.height);
            });
    } else if (command == "move" && args.size() == 3 && integer(args[1]) && integer(args[2])) {
        const int x = *integer(args[1]), y = *integer(args[2]);
        gtk_window_move(GTK_WINDOW(window_.window()), x, y);
        // Waits on the frame's corner, which includes the decorations, but answers with the client
        // area's origin, so the two positions can differ.
        answerWhenSettled(
            [this, x, y] {
                GdkRectangle frame{};
                gdk_window_get_frame_extents(gtk_widget_get_window(window_.window()), &frame);
                return frame.x == x && frame.y == y;
            },
            [this] {
                const auto client = window_.clientRect();
                return "moved " + std::to_string(client.x) + " " + std::to_string(client.y);
            });
    } else if (command == "layout" && args.size() == 1) {
        answerWhenSettled(nullptr, [this] { return layout(); });
    } else if (command == "quit" && args.size() == 1) {
        answer("bye");
        gtk_main_quit();
    } else {
        answer("error unknown command: " + line);
    }
}

}  // namespace chatsim
