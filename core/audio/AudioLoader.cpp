#include "core/audio/AudioLoader.h"

#include "core/audio/OggOpusDecoder.h"
#include "engine/AudioFileLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorvel::AudioLoader {

namespace {

using OggOpusDecoder::DecodeError;

Error readError(const std::filesystem::path& path, int code) {
    return Error{"POSIX", code, "Cannot read audio file " + path.filename().string() + ": " + std::strerror(code)};
}

Outcome<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return readError(path, errno);
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return readError(path, code);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

bool isOggFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && in.gcount() == 4 && std::memcmp(magic, "OggS", 4) == 0;
}

Outcome<std::vector<float>> load16kMono(const std::filesystem::path& from) {
    std::error_code ignored;
    if (!std::filesystem::exists(from, ignored)) return DecodeError::fileNotFound(from.filename().string()).toError();
    if (!isOggFile(from)) return engine::loadAudioFile(from);

    auto bytes = readWholeFile(from);
    if (!bytes.hasValue()) return bytes.error();
    auto samples = OggOpusDecoder::decode(bytes.value());
    if (samples.isError() && (DecodeError::matches(samples.error(), DecodeError::Case::notOpus) ||
                              DecodeError::matches(samples.error(), DecodeError::Case::unsupportedChannels))) {
        return engine::loadAudioFile(from);
    }
    return samples;
}

}  // namespace quorvel::AudioLoader
