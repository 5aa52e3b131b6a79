/*
 * Takes an Ogg file in memory apart into Opus packets and the few numbers needed to decode them.
 * The parser walks page by page, joins segments into packets, reads the first packet as the
 * identification header, drops the second and keeps the rest. The helpers after it work out a
 * packet's duration and the linear gain for the decoding routes. No sound is decoded here.
 */
#include "core/audio/OggOpusDecoder.h"

#include <cmath>
#include <cstring>

namespace quorvel::OggOpusDecoder {

namespace {

// The fixed part of a page header. The segment table follows it, with one length byte for each
// segment.
constexpr std::size_t pageHeaderSize = 27;
constexpr std::uint8_t continuedPacket = 0x01;
constexpr std::uint8_t beginningOfStream = 0x02;
constexpr std::uint8_t endOfStream = 0x04;
constexpr std::size_t identificationHeaderSize = 19;

// Putting the bytes together one by one works at any alignment and on any host byte order, unlike
// a cast of the pointer.
std::uint16_t readLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t readLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t readLE64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(readLE32(p)) | (static_cast<std::uint64_t>(readLE32(p + 4)) << 32);
}

bool hasCapturePattern(std::span<const std::uint8_t> bytes, std::size_t at) {
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, "OggS", 4) == 0;
}

// Reads the identification header into `stream`, or tells why this is not a stream we decode.
std::optional<DecodeError> readIdentificationHeader(const std::vector<std::uint8_t>& packet, ParsedStream& stream) {
    if (packet.size() < identificationHeaderSize || std::memcmp(packet.data(), "OpusHead", 8) != 0) {
        return DecodeError::notOpus();
    }
    const int channels = packet[9];
    if (channels != 1 && channels != 2) return DecodeError::unsupportedChannels(channels);
    stream.channels = channels;
    stream.preSkip = readLE16(packet.data() + 10);
    // The gain is signed: the bytes 00 FF read as 65280 and become -256, which is -1 dB.
    stream.outputGain = static_cast<std::int16_t>(readLE16(packet.data() + 16));
    return std::nullopt;
}

}  // namespace

std::string DecodeError::description() const {
    switch (case_) {
    case Case::fileNotFound: return "Audio file not found (" + text_ + ")";
    case Case::unsupportedChannels: return "Unsupported Opus channel count (" + std::to_string(count_) + ")";
    case Case::corruptStream: return "Corrupt Ogg/Opus audio (" + text_ + ")";
    case Case::notOgg: return "Not an Ogg audio file";
    case Case::notOpus: return "Ogg stream is not Opus audio";
    case Case::emptyAudio: return "Audio file contains no playable frames";
    case Case::converterUnavailable: return "System Opus audio decoder unavailable";
    }
    return {};
}

// The code is the position of the case in the enum, so reordering the cases changes the codes that
// callers see.
Error DecodeError::toError() const { return Error{domain, static_cast<int>(case_), description()}; }

bool DecodeError::matches(const Error& error, Case kind) {
    return error.domain == domain && error.code == static_cast<int>(kind);
}

// A stream that has its identification header but no audio yields a ParsedStream without packets,
// not an error, so the caller has to check for that.
ParseResult parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < pageHeaderSize || !hasCapturePattern(bytes, 0)) return DecodeError::notOgg();

    ParsedStream stream;
    std::size_t d = 0;
    bool firstPage = true;
    std::uint32_t serial = 0;
    int completed = 0;  // packets completed so far, the two headers included
    // Lives outside the page loop because a packet may begin on one page and end on a later one.
    std::vector<std::uint8_t> pending;

    while (true) {
        if (d + pageHeaderSize > bytes.size()) break;
        if (!hasCapturePattern(bytes, d)) {
            if (completed >= 2 && !stream.packets.empty()) return stream;  // damaged tail: keep what we have
            return DecodeError::corruptStream("lost OggS sync at byte " + std::to_string(d));
        }
        const std::uint8_t* header = bytes.data() + d;
        const std::uint8_t flags = header[5];
        const std::size_t segments = header[26];
        const std::size_t lacingStart = d + pageHeaderSize;
        // A segment table cut off by the end of the file ends the walk; the packets found so far
        // are kept.
        if (lacingStart + segments > bytes.size()) break;
        // The page's end is summed up from the lengths before the serial is looked at, so that a
        // page of another stream can be skipped whole.
        std::size_t pageEnd = lacingStart + segments;
        for (std::size_t i = 0; i < segments; ++i) pageEnd += bytes[lacingStart + i];

        const std::uint32_t pageSerial = readLE32(header + 14);
        if (firstPage) {
            serial = pageSerial;
            firstPage = false;
        } else if (pageSerial != serial) {
            // Once both headers are in, another stream's first page ends the walk. Other pages
            // with a foreign serial are stepped over.
            if ((flags & beginningOfStream) && completed >= 2) return stream;  // a chained stream begins
            d = pageEnd;
            continue;
        }

        const std::uint64_t granule = readLE64(header + 6);
        // A granule of all ones means that no packet ends on the page, so it says nothing about
        // where the audio ends.
        if ((flags & endOfStream) && granule != UINT64_MAX) stream.eosGranule = granule;
        // If the page does not continue a packet, the rest of an unfinished one is lost, and its
        // start must not be glued to the next packet.
        if (!(flags & continuedPacket)) pending.clear();

        std::size_t p = lacingStart + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t length = bytes[lacingStart + i];
            if (p + length > bytes.size()) break;  // truncated page
            pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p),
                           bytes.begin() + static_cast<std::ptrdiff_t>(p + length));
            p += length;
            // A length of 255 means the packet goes on; anything less ends it. 600 bytes are
            // stored as 255, 255, 90, and 510 bytes as 255, 255, 0.
            if (length == 255) continue;
            if (completed == 0) {
                if (auto error = readIdentificationHeader(pending, stream)) return *error;
            } else if (completed >= 2 && !pending.empty()) {
                stream.packets.push_back(std::move(pending));
            }
            // The second packet, the comment header, matches neither branch above: it is counted
            // and thrown away. Empty packets are counted too.
            ++completed;
            pending.clear();
        }
        if (flags & endOfStream) break;
        d = p;
    }
    if (completed < 1) return DecodeError::notOpus();
    return stream;
}

// The first byte holds the configuration in its top five bits and the frame count code in the
// lowest two. 0xFC gives configuration 31 and code 0: one frame of 960 samples, or 20 ms.
std::uint32_t packetFrameCount(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return 0;
    const unsigned toc = packet[0];
    const unsigned config = toc >> 3;
    std::uint32_t frameSize;
    if (toc < 96) {
        static constexpr std::uint32_t silk[] = {480, 960, 1920, 2880};
        frameSize = silk[config & 3];
    } else if (toc >= 128) {
        static constexpr std::uint32_t celt[] = {120, 240, 480, 960};
        frameSize = celt[config & 3];
    } else {
        frameSize = (config & 1) ? 960 : 480;
    }
    std::uint32_t frames;
    switch (toc & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
        if (packet.size() < 2) return 0;
        // The count can be as high as 63, so a damaged packet may claim far more than the 5760
        // samples Opus allows. Users of the result must not size buffers by it unchecked.
        frames = packet[1] & 0x3F;
    }
    return frameSize * frames;
}

double gainFactor(std::int16_t outputGain) {
    // 5120 is 20 × 256, from 1/256 dB steps to an amplitude factor: -1536 is -6 dB and gives about
    // 0.5. Zero gives exactly 1.0, which decodeDirect compares with.
    return outputGain == 0 ? 1.0 : std::pow(10.0, outputGain / 5120.0);
}

}  // namespace quorvel::OggOpusDecoder
