#pragma once

#include <QRect>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// chat-sim, the stand-in for WhatsApp's window, as a child process driven through its line
// protocol: one command a line on its standard input, one answer a line on its standard output.
class ChatSim {
public:
    // Starts chat-sim on `home` and waits, at most `patience`, until it has published its window
    // on the accessibility bus. When it has not, failure() says why.
    explicit ChatSim(const std::filesystem::path& home, const std::vector<std::string>& arguments = {},
                     std::chrono::milliseconds patience = std::chrono::seconds(30));
    ~ChatSim();
    ChatSim(const ChatSim&) = delete;
    ChatSim& operator=(const ChatSim&) = delete;

    bool ready() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }

    // Sends `line` and returns the answer; nullopt when none came within `patience`.
    std::optional<std::string> command(const std::string& line,
                                       std::chrono::milliseconds patience = std::chrono::seconds(10));

    // Ends the process at once, stopped or not.
    void kill();

private:
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::string failure_;
};

// chat-sim's answer to `layout`: the chat table's screen rectangle and each row in view, by message.
struct ChatSimLayout {
    QRect table;
    std::vector<std::pair<std::string, QRect>> rows;

    static std::optional<ChatSimLayout> parse(const std::string& answer);
};

}  // namespace quorvel::test
