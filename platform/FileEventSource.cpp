#include "platform/FileEventSource.h"

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::platform {

namespace {

constexpr std::uint32_t folderEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t selfEvents = IN_MOVE_SELF | IN_DELETE_SELF;

// Writes through a shared memory map raise no event; a reader closing the file raises
// IN_CLOSE_WRITE without any change, so that is not watched either. IN_ATTRIB is how an unlink
// or a replacement shows while another process still holds the file open.
std::uint32_t inotifyMask(bool isFolder) {
    return isFolder ? folderEntryEvents | selfEvents : IN_MODIFY | IN_ATTRIB | selfEvents;
}

}  // namespace

std::unique_ptr<FileEventSource> FileEventSource::watch(const std::filesystem::path& path, unsigned interest,
                                                        Handler handler) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::inotify_add_watch(fd, path.c_str(), inotifyMask(S_ISDIR(info.st_mode))) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileEventSource>(
        new FileEventSource(path, fd, info.st_dev, info.st_ino, interest, std::move(handler)));
}

FileEventSource::FileEventSource(std::filesystem::path path, int fd, dev_t device, ino_t inode, unsigned interest,
                                 Handler handler)
    : path_(std::move(path)),
      fd_(fd),
      device_(device),
      inode_(inode),
      interest_(interest),
      handler_(std::move(handler)),
      notifier_(new QSocketNotifier(fd, QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

FileEventSource::~FileEventSource() {
    notifier_->setEnabled(false);
    ::close(fd_);
    if (handlerRunning_ != nullptr) {
        // The notifier is in the middle of delivering the event whose handler cancels this source.
        *handlerRunning_ = false;
        notifier_.release()->deleteLater();
    }
}

void FileEventSource::readEvents() {
    std::uint32_t seen = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            seen |= event->mask;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    unsigned events = 0;
    if (seen & (folderEntryEvents | IN_MODIFY | IN_Q_OVERFLOW)) events |= fileWritten;
    if (seen & IN_MOVE_SELF) events |= fileRenamed;
    if (seen & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) events |= fileRemoved;
    if ((seen & IN_ATTRIB) && !pathStillNamesTheWatchedItem()) events |= fileRemoved;
    events &= interest_;
    if (events == 0) return;
    // The handler may destroy this source, and with it `handler_`.
    const auto handler = handler_;
    bool stillHere = true;
    handlerRunning_ = &stillHere;
    handler(events);
    if (stillHere) handlerRunning_ = nullptr;
}

bool FileEventSource::pathStillNamesTheWatchedItem() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

}  // namespace quorvel::platform
