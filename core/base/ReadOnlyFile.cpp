/*
 * Opens first and then judges the descriptor itself, so the file checked is the file read. A
 * refused one is closed and leaves fd_ at -1 with the reason in error_.
 */
#include "core/base/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) {
    // Non-blocking so that opening a named pipe with no writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error_ = errno;
        ::close(fd);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        error_ = EINVAL;
        notRegular_ = true;
        ::close(fd);
        return;
    }
    // Only the open needed O_NONBLOCK; later reads use the descriptor in blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(info.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ReadOnlyFile::failure() const { return notRegular_ ? "not a regular file" : std::strerror(error_); }

// With a nonzero `count`, success with `got` at 0 means end of file; fewer bytes than asked is no
// error, and a failure leaves `got` unchanged.
bool ReadOnlyFile::read(void* into, std::size_t count, std::size_t& got) {
    for (;;) {
        const ssize_t n = ::read(fd_, into, count);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (errno != EINTR) {
            error_ = errno;
            return false;
        }
    }
}

}  // namespace quorvel
