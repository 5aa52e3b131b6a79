/*
 * Chooses a route for each audio file by its first four bytes: an Ogg file is read whole into
 * memory and handed to the Opus decoder, anything else goes by path to the engine's loader. The
 * magic check moves the file position, so reading the rest must follow it on the same open file.
 * When the decoder reports that the stream is not Opus or has too many channels, the engine's
 * loader opens the file afresh; other decoder errors go back to the caller.
 */
#include "core/audio/AudioLoader.h"

#include "core/audio/OggOpusDecoder.h"
#include "core/base/ReadOnlyFile.h"
#include "engine/AudioFileLoader.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel::AudioLoader {

namespace {

using OggOpusDecoder::DecodeError;

// Names the file without its folders. `code` is an errno value, also for the refusals decided
// here, such as EFBIG.
Error readError(const std::filesystem::path& path, const std::string& why, int code) {
    return Error{"POSIX", code, "Cannot read audio file " + path.filename().string() + ": " + why};
}

bool startsWithOggMagic(ReadOnlyFile& file) {
    // A file shorter than four bytes leaves `got` below four and counts as not Ogg.
    char magic[4] = {};
    std::size_t got = 0;
    return file.read(magic, sizeof magic, got) && got == sizeof magic && std::memcmp(magic, "OggS", 4) == 0;
}

// The rest of an Ogg file after its first four bytes, which are the magic.
Outcome<std::vector<std::uint8_t>> readOgg(ReadOnlyFile& file, const std::filesystem::path& path) {
    if (file.size() > maxOggBytes) {
        return readError(path, "it is " + std::to_string(file.size() / 1'000'000) + " MB, more than the " +
                                   std::to_string(maxOggBytes / 1'000'000) + " MB a voice note can take",
                         EFBIG);
    }
    // The check has already consumed the magic, so it is put back: the parser needs the file from
    // its first byte.
    std::vector<std::uint8_t> bytes{'O', 'g', 'g', 'S'};
    bytes.reserve(static_cast<std::size_t>(file.size()));
    std::uint8_t chunk[65536];
    // The append is the loop's increment, so a chunk is stored only after the checks below pass:
    // with 63,990,000 bytes held, a further 65,536 are refused, not added.
    for (std::size_t got = 0;; bytes.insert(bytes.end(), chunk, chunk + got)) {
        if (!file.read(chunk, sizeof chunk, got)) return readError(path, std::strerror(file.error()), file.error());
        if (got == 0) return bytes;
        // The file may grow while it is read; the limit holds all the same.
        if (bytes.size() + got > maxOggBytes) return readError(path, "it grew past the size a voice note can take", EFBIG);
    }
}

}  // namespace

bool isOggFile(const std::filesystem::path& path) {
    ReadOnlyFile file(path);
    return file.isOpen() && startsWithOggMagic(file);
}

Outcome<std::vector<std::uint8_t>> readOggFile(const std::filesystem::path& path) {
    ReadOnlyFile file(path);
    if (!file.isOpen() && file.error() == ENOENT) return DecodeError::fileNotFound(path.filename().string()).toError();
    if (!file.isOpen()) return readError(path, file.failure(), file.error());
    if (!startsWithOggMagic(file)) return DecodeError::notOgg().toError();
    return readOgg(file, path);
}

Outcome<std::vector<float>> load16kMono(const std::filesystem::path& from, std::optional<std::size_t> maxSamples) {
    ReadOnlyFile file(from);
    if (!file.isOpen() && file.error() == ENOENT) return DecodeError::fileNotFound(from.filename().string()).toError();
    if (!file.isOpen()) return readError(from, file.failure(), file.error());
    if (!startsWithOggMagic(file)) return engine::loadAudioFile(from, {}, maxSamples);

    auto bytes = readOgg(file, from);
    if (!bytes.hasValue()) return bytes.error();
    auto samples = OggOpusDecoder::decode(bytes.value(), from.filename().string(), maxSamples);
    if (samples.isError() && (DecodeError::matches(samples.error(), DecodeError::Case::notOpus) ||
                              DecodeError::matches(samples.error(), DecodeError::Case::unsupportedChannels))) {
        return engine::loadAudioFile(from, {}, maxSamples);
    }
    return samples;
}

}  // namespace quorvel::AudioLoader
