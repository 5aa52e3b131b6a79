#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The program's one plain-text log. Lines go to a file that is rotated into a single ".1" backup
// once it reaches 2 MiB, or to standard output when there is no file.
class Logger {
public:
    static constexpr std::uint64_t maxBytes = 2'097'152;
    static constexpr int linesBetweenSizeChecks = 200;

    // Writes to `file`, or to standard output when it is absent or cannot be opened.
    explicit Logger(std::optional<std::filesystem::path> file);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void write(std::string_view message);

    // While set, whole lines (with time and line break) go here instead of the file or standard
    // output; an empty sink restores them. Lets tests read lines written from any thread.
    using Sink = std::function<void(std::string_view line)>;
    void setSink(Sink sink);

    // The process-wide logger: the log file when running from an installed bundle, otherwise
    // standard output. Created on first use, never destroyed.
    static Logger& shared();

    static std::filesystem::path backupPath(const std::filesystem::path& log);
    static std::string formatTime(std::chrono::system_clock::time_point time);

private:
    void openFile();
    void closeFile();
    void reopenIfLarge();

    std::mutex lock_;
    std::optional<std::filesystem::path> path_;
    Sink sink_;
    int fd_ = -1;
    int writes_ = 0;
};

// Appends one line to the shared log. Safe from any thread; never fails.
void log(std::string_view message);

}  // namespace quorvel
