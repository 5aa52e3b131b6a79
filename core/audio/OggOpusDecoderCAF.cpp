/*
 * The fallback route: the packets are wrapped in a CAF file built in memory, written to a
 * temporary file without a name, and decoded by the engine's loader through that file's descriptor
 * path. makeCAF only builds bytes. decodeViaCAF owns the temporary file until the loader is done,
 * then applies the gain, which the CAF bytes do not carry.
 */
#include "core/audio/OggOpusDecoder.h"
#include "engine/AudioFileLoader.h"

#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace quorvel::OggOpusDecoder {

namespace {

namespace fs = std::filesystem;

// Collects bytes in big-endian order whatever the host's order is. take() moves them out, so it
// comes last.
class BigEndianWriter {
public:
    // Copies exactly four characters without a terminator; a shorter string would be read past its
    // end.
    void text(const char* fourCharacters) { bytes_.insert(bytes_.end(), fourCharacters, fourCharacters + 4); }
    void u16(std::uint16_t value) { unsigned_(value, 2); }
    void u32(std::uint32_t value) { unsigned_(value, 4); }
    void i32(std::int32_t value) { unsigned_(static_cast<std::uint32_t>(value), 4); }
    void i64(std::int64_t value) { unsigned_(static_cast<std::uint64_t>(value), 8); }
    void f64(double value) { unsigned_(std::bit_cast<std::uint64_t>(value), 8); }
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

    // Seven bits a byte, most significant group first, bit 7 set on all but the last byte.
    void varint(std::uint64_t value) {
        // Zero still takes one group. The limit of ten covers 64 bits and keeps the shift at 63 or
        // less. 300 splits into 2 and 44 and is written as 82 2C.
        int groups = 1;
        while (groups < 10 && (value >> (7 * groups)) != 0) ++groups;
        for (int g = groups - 1; g >= 0; --g) {
            const auto bits = static_cast<std::uint8_t>((value >> (7 * g)) & 0x7F);
            bytes_.push_back(g > 0 ? (bits | 0x80) : bits);
        }
    }

    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    void unsigned_(std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    std::vector<std::uint8_t> bytes_;
};

Error writeError(int code) {
    return Error{"POSIX", code, std::string("Cannot write temporary audio file: ") + std::strerror(code)};
}

// A file in the temporary folder that no folder lists: FFmpeg reads it through this process's
// descriptor path, and it is gone with the descriptor, even when the process is killed.
class UnnamedFile {
public:
    static Outcome<std::unique_ptr<UnnamedFile>> create(const fs::path& folder) {
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // These errors mean that the kernel or file system cannot make unnamed files, so the named
        // way is tried. Others, such as a missing permission, are reported at once.
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) fd = createAndUnlink(folder);
        if (fd < 0) return writeError(errno);
        return std::unique_ptr<UnnamedFile>(new UnnamedFile(fd));
    }
    ~UnnamedFile() { ::close(fd_); }
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;

    // One call may write only part of the data, so this goes on from where it stopped. An
    // interrupted call is repeated; a result of zero counts as an I/O error, as the loop might
    // otherwise never end.
    std::optional<Error> write(std::span<const std::uint8_t> bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return writeError(n < 0 ? errno : EIO);
            written += static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

    // Opening this path gives a new descriptor that starts at byte 0, so the position left by
    // write() does not matter. It works only in this process and while this object lives.
    fs::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    explicit UnnamedFile(int fd) : fd_(fd) {}

    // For file systems without unnamed files: a fresh name, created exclusively and never through a
    // link, removed at once.
    static int createAndUnlink(const fs::path& folder) {
        const auto name = "quorvel-opus-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".caf";
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The descriptor keeps the contents reachable after the name is gone.
        if (fd >= 0) ::unlink(path.c_str());
        return fd;
    }

    int fd_;
};

}  // namespace

std::vector<std::uint8_t> makeCAF(int channels, int preSkip, std::optional<std::uint64_t> endGranule,
                                  std::span<const PacketEntry> entries) {
    std::uint64_t total = 0;
    std::size_t dataBytes = 0;
    for (const auto& entry : entries) {
        total += entry.frames;
        dataBytes += entry.packet.size();
    }
    const bool uniform = std::all_of(entries.begin(), entries.end(),
                                     [&](const PacketEntry& e) { return e.frames == entries.front().frames; });
    // Zero says that durations differ, and each table entry then carries its own. The check for
    // empty entries guards front().
    const std::uint32_t framesPerPacket = !entries.empty() && uniform ? entries.front().frames : 0;
    // Held between 0 and the total, so that the count of valid frames below cannot drop under
    // zero.
    const std::uint64_t priming = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(preSkip, 0)), total);
    std::uint64_t remainder = 0;
    // Frames after the end granule are to be cut. With 96,000 frames, a pre-skip of 312 and an end
    // of 95,000, the remainder is 1,000 and 94,688 frames stay valid. An end outside the packets'
    // range is ignored.
    if (endGranule && priming < *endGranule && *endGranule <= total) remainder = total - *endGranule;
    // A remainder beyond the field's range cannot be told to the reader; keep those frames instead.
    if (remainder > INT32_MAX) remainder = 0;

    BigEndianWriter table;
    for (const auto& entry : entries) {
        table.varint(entry.packet.size());
        // A duration is written exactly when the description chunk says 0 frames per packet; the
        // two must agree or the reader loses its place in the table.
        if (framesPerPacket == 0) table.varint(entry.frames);
    }
    const auto packetTable = table.take();

    BigEndianWriter out;
    out.text("caff");
    out.u16(1);
    out.u16(0);

    out.text("desc");
    // The size of the fields that follow in this chunk: 8 bytes for the rate and six fields of 4.
    // It must change with them.
    out.i64(32);
    out.f64(48000.0);
    out.text("opus");
    out.u32(0);
    out.u32(0);
    out.u32(framesPerPacket);
    out.u32(static_cast<std::uint32_t>(channels));
    out.u32(0);

    out.text("pakt");
    // 24 is the fixed part before the table: two fields of 8 bytes and two of 4.
    out.i64(static_cast<std::int64_t>(24 + packetTable.size()));
    out.i64(static_cast<std::int64_t>(entries.size()));
    out.i64(static_cast<std::int64_t>(total - priming - remainder));
    out.i32(static_cast<std::int32_t>(priming));
    out.i32(static_cast<std::int32_t>(remainder));
    out.raw(packetTable);

    out.text("data");
    // The extra 4 bytes are the field written next, ahead of the packets.
    out.i64(static_cast<std::int64_t>(4 + dataBytes));
    out.u32(0);
    for (const auto& entry : entries) out.raw(entry.packet);
    return out.take();
}

Outcome<std::vector<float>> decodeViaCAF(int channels, int preSkip, std::int16_t outputGain,
                                         std::optional<std::uint64_t> endGranule,
                                         std::span<const PacketEntry> entries, const std::string& noteName) {
    const auto bytes = makeCAF(channels, preSkip, endGranule, entries);
    std::error_code error;
    // The overload with an error code reports a missing temporary folder through the Outcome
    // instead of throwing.
    const fs::path folder = fs::temp_directory_path(error);
    if (error) return Error{"POSIX", error.value(), "No temporary folder for audio decoding: " + error.message()};
    auto file = UnnamedFile::create(folder);
    if (file.isError()) return file.error();
    if (auto failure = file.value()->write(bytes)) return *failure;

    // `file` has to outlive this call, since its destructor closes the descriptor the path refers
    // to.
    auto loaded = engine::loadAudioFile(file.value()->path(), noteName);
    if (!loaded.hasValue()) return loaded;
    auto samples = std::move(loaded).value();
    if (outputGain != 0) {
        const auto gain = static_cast<float>(gainFactor(outputGain));
        for (auto& sample : samples) sample *= gain;
    }
    if (samples.empty()) return DecodeError::emptyAudio().toError();
    return samples;
}

}  // namespace quorvel::OggOpusDecoder
