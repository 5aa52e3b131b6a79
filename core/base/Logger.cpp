/*
 * Formats each message as one timestamped line and, under a single lock, hands it to the first
 * target available: the sink, the open file, or standard output. The file's size is checked when
 * it is opened and then at intervals while writing; a full one is renamed to the backup before a
 * new one is started.
 */
#include "core/base/Logger.h"

#include "core/base/Bundle.h"
#include "core/base/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// A failed write (a full disk, say) is dropped: the logger never reports errors.
void writeAll(int fd, std::string_view bytes) {
    // write() may take only part of the bytes, so the rest is offered again; a signal interruption
    // just retries.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

Logger::Logger(std::optional<fs::path> file) : path_(std::move(file)) {
    if (path_) openFile();
}

Logger::~Logger() { closeFile(); }

Logger& Logger::shared() {
    // Left undeleted so that code running during process exit can still log.
    static Logger* const instance = [] {
        const auto& bundle = mainBundle();
        const bool inBundle = bundle && bundle->path.extension() == ".app";
        return new Logger(inBundle ? std::optional<fs::path>(Paths::logURL()) : std::nullopt);
    }();
    return *instance;
}

fs::path Logger::backupPath(const fs::path& log) {
    auto backup = log;
    backup += ".1";
    return backup;
}

std::string Logger::formatTime(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    // Rounding down keeps the milliseconds between 0 and 999 even before 1970: -250 ms becomes
    // second -1 plus 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm local{};
    localtime_r(&whole, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void Logger::openFile() {
    const auto& path = *path_;
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);

    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= maxBytes) {
        ::unlink(backupPath(path).c_str());
        ::rename(path.c_str(), backupPath(path).c_str());
    }

    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::lseek(fd_, 0, SEEK_END);
}

void Logger::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Logger::reopenIfLarge() {
    // Only the 200th call since the last check asks for the offset, so the file can pass maxBytes
    // by the lines written in between.
    if (++writes_ < linesBetweenSizeChecks) return;
    writes_ = 0;
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0 || static_cast<std::uint64_t>(offset) < maxBytes) return;
    closeFile();
    openFile();
}

void Logger::write(std::string_view message) {
    std::lock_guard guard(lock_);
    std::string line;
    // 27 is the opening bracket, 23 characters of time, the closing bracket with its space, and
    // the line break.
    line.reserve(message.size() + 27);
    line += '[';
    line += formatTime(std::chrono::system_clock::now());
    line += "] ";
    line += message;
    line += '\n';

    if (sink_) {
        // Runs with lock_ held: a sink that calls write() or setSink() on this logger would
        // deadlock.
        sink_(line);
        return;
    }
    if (fd_ >= 0) {
        reopenIfLarge();
        // Reopening may have failed and left fd_ at -1.
        if (fd_ >= 0) writeAll(fd_, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Logger::setSink(Sink sink) {
    std::lock_guard guard(lock_);
    sink_ = std::move(sink);
}

void log(std::string_view message) { Logger::shared().write(message); }

}  // namespace quorvel
