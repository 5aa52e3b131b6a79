/*
 * Starts chat-sim with pipes on its standard input and output and talks to it in lines. The
 * constructor spawns the process and waits for its "ready" line; after that each command writes
 * one line and reads one back, with surplus bytes kept in a buffer for the next read. Startup
 * problems are stored as text instead of thrown. A process id of zero means there is no child to
 * talk to or reap, and the destructor asks for a quit before it resorts to killing. Layout answers
 * are parsed separately from the string a command returned.
 */
#include "tests/support/ChatSim.h"

#include "tools/fixtures/WhatsAppStandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto quitPatience = std::chrono::seconds(3);

// Also reaps the child once it has ended, so a later call for the same pid would no longer return
// true.
bool exited(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == pid;
}

std::optional<QRect> rectangle(std::istringstream& words) {
    int x = 0, y = 0, width = 0, height = 0;
    if (!(words >> x >> y >> width >> height)) return std::nullopt;
    return QRect(x, y, width, height);
}

}  // namespace

ChatSim::ChatSim(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds patience) {
    // A write to a chat-sim that has ended must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies made for its
    // standard streams don't inherit the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        failure_ = "cannot make pipes";
        return;
    }
    std::vector<std::string> words = {fixtures::builtChatSim().string(), "--home", home.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, which must not change until the spawn is done.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up the child's ends, or reading would never see end of file after the
    // child exits.
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (spawned != 0) {
        // With zero here, command(), kill() and the destructor leave the process alone.
        pid_ = 0;
        failure_ = "cannot start " + words[0];
        return;
    }
    const auto first = readLine(Clock::now() + patience);
    if (first != "ready") failure_ = "chat-sim did not become ready: " + first.value_or("no answer in time");
}

ChatSim::~ChatSim() {
    if (pid_ > 0) {
        // An unresponsive child can take 3 seconds here and 3 more in the loop below before it is
        // killed.
        command("quit", quitPatience);
        const auto deadline = Clock::now() + quitPatience;
        while (!exited(pid_)) {
            if (Clock::now() > deadline) {
                kill();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
}

void ChatSim::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaps the child so no zombie remains; clearing the pid then stops the destructor from
    // signalling it again.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

std::optional<std::string> ChatSim::command(const std::string& line, std::chrono::milliseconds patience) {
    if (pid_ <= 0) return std::nullopt;
    const std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    return readLine(Clock::now() + patience);
}

std::optional<std::string> ChatSim::readLine(Clock::time_point deadline) {
    while (true) {
        // One read may bring several lines or part of one. From "a\nb" this returns "a" and leaves
        // "b" until its newline arrives.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            auto line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const auto count = read(output_, chunk, sizeof chunk);
        if (count <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(count));
    }
}

// Reads "layout 0 0 400 600;m1 10 20 300 40" as a table of 400 by 600 and one row "m1". The first
// part must be named "layout"; an empty answer or a part lacking a name or four integers gives
// nullopt.
std::optional<ChatSimLayout> ChatSimLayout::parse(const std::string& answer) {
    std::istringstream parts(answer);
    std::string part;
    ChatSimLayout layout;
    bool first = true;
    while (std::getline(parts, part, ';')) {
        std::istringstream words(part);
        std::string name;
        if (!(words >> name)) return std::nullopt;
        const auto rect = rectangle(words);
        if (!rect) return std::nullopt;
        if (first) {
            if (name != "layout") return std::nullopt;
            layout.table = *rect;
            first = false;
        } else {
            layout.rows.emplace_back(name, *rect);
        }
    }
    if (first) return std::nullopt;
    return layout;
}

}  // namespace quorvel::test
