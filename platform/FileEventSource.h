#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace quorvel::platform {

// What happened to a watched file or folder, as a set of bits.
enum FileEvent : unsigned {
    // A file's contents changed (written or extended), or a folder's entries changed.
    fileWritten = 1u << 0,
    // The watched item itself was moved or renamed away from its path.
    fileRenamed = 1u << 1,
    // The watched file was deleted, or its path now names another file.
    fileRemoved = 1u << 2,
};

// File-system events of one file or folder, delivered on the thread that made the source, which
// must run a Qt event loop. Destroying the source cancels it; that is allowed inside the handler.
class FileEventSource {
public:
    using Handler = std::function<void(unsigned events)>;

    // Absent when `path` cannot be watched (for example because it does not exist). `handler`
    // receives the events of `interest` seen since its previous call.
    static std::unique_ptr<FileEventSource> watch(const std::filesystem::path& path, unsigned interest, Handler handler);

    ~FileEventSource();
    FileEventSource(const FileEventSource&) = delete;
    FileEventSource& operator=(const FileEventSource&) = delete;

private:
    FileEventSource(std::filesystem::path path, int fd, dev_t device, ino_t inode, unsigned interest, Handler handler);
    void readEvents();
    bool pathStillNamesTheWatchedItem() const;

    std::filesystem::path path_;
    int fd_;
    dev_t device_;
    ino_t inode_;
    unsigned interest_;
    Handler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // Set while the handler runs: points at a flag that the destructor clears.
    bool* handlerRunning_ = nullptr;
};

}  // namespace quorvel::platform
