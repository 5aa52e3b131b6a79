/*
 * Serves a note in windows through one of two readers: one keeps the packets and decodes each
 * window on request, the other holds all samples and copies slices out. Opening checks the magic,
 * then reads and parses an Ogg file for the packet reader, and turns to a whole decode for files
 * that are not Ogg, not Opus or have unsupported channels. Both readers limit a request to a
 * length fixed at opening, so a window that starts past it is empty and not an error.
 */
#include "core/audio/AudioWindows.h"

#include "core/audio/AudioLoader.h"
#include "core/audio/OggOpusDecoder.h"

#include <algorithm>
#include <utility>

namespace quorvel {

namespace {

using OggOpusDecoder::DecodeError;

class DecodedWindows final : public AudioWindows {
public:
    explicit DecodedWindows(std::vector<float> samples) : samples_(std::move(samples)) {}

    std::size_t expectedSamples() const override { return samples_.size(); }

    Outcome<std::vector<float>> read(std::size_t from, std::size_t count) override {
        // `from` is limited too, so that both iterators stay inside the vector: of 100,000
        // samples, a read of 30,000 from 90,000 gives 10,000, and one from 120,000 gives none.
        const auto begin = std::min(from, samples_.size());
        const auto end = std::min(samples_.size(), begin + count);
        return std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(begin),
                                  samples_.begin() + static_cast<std::ptrdiff_t>(end));
    }

private:
    std::vector<float> samples_;
};

class OpusWindows final : public AudioWindows {
public:
    OpusWindows(OggOpusDecoder::ParsedStream stream, std::string name, std::optional<std::size_t> maxSamples)
        : stream_(std::move(stream)), name_(std::move(name)) {
        std::uint64_t total = 0;
        // Walks the member, not the moved-from parameter: the entries are views into
        // `stream_.packets`, which must stay unchanged as long as they are used. A copy of this
        // object would still point into the original's packets.
        for (const auto& packet : stream_.packets) {
            if (const auto frames = OggOpusDecoder::packetFrameCount(packet); frames > 0) {
                entries_.push_back({packet, frames});
                total += frames;
            }
        }
        const auto preSkip = static_cast<std::uint64_t>(stream_.preSkip);
        const auto& end = stream_.eosGranule;
        // The end granule counts 48 kHz frames with the pre-skip included. It is believed only if
        // it lies after the pre-skip and within the packets' total, the same test as in
        // `decodeDirect`.
        const std::uint64_t last = end && preSkip < *end && *end <= total ? *end : total;
        // Three 48 kHz frames make one sample: pre-skip 312 and end 47,000 give 46,688 / 3,
        // rounded down to 15,562.
        expected_ = last > preSkip ? static_cast<std::size_t>((last - preSkip) / 3) : 0;
        if (maxSamples) expected_ = std::min(expected_, *maxSamples);
    }

    bool empty() const { return entries_.empty(); }

    std::size_t expectedSamples() const override { return expected_; }

    Outcome<std::vector<float>> read(std::size_t from, std::size_t count) override {
        // Must come before the subtraction below, which would wrap for a larger `from`.
        if (from >= expected_) return std::vector<float>{};
        auto samples = OggOpusDecoder::decodeRange(stream_, entries_, from, std::min(count, expected_ - from), name_);
        // Past the last packet's audio, a window is simply empty.
        if (samples.isError() && from > 0 && DecodeError::matches(samples.error(), DecodeError::Case::emptyAudio)) {
            // At `from` 0 the error stands, so a note that gives no audio from its start is
            // reported.
            return std::vector<float>{};
        }
        return samples;
    }

private:
    OggOpusDecoder::ParsedStream stream_;
    std::string name_;
    std::vector<OggOpusDecoder::PacketEntry> entries_;
    std::size_t expected_ = 0;
};

Outcome<std::shared_ptr<AudioWindows>> decodedWhole(const std::filesystem::path& path, std::optional<std::size_t> maxSamples) {
    auto samples = AudioLoader::load16kMono(path, maxSamples);
    // An outcome with neither value nor error is a cancellation, and is passed on as one.
    if (!samples.hasValue()) return samples.isError() ? Outcome<std::shared_ptr<AudioWindows>>(samples.error()) : Cancelled{};
    return std::shared_ptr<AudioWindows>(std::make_shared<DecodedWindows>(std::move(samples).value()));
}

}  // namespace

Outcome<std::shared_ptr<AudioWindows>> AudioWindows::open(const std::filesystem::path& path, std::optional<std::size_t> maxSamples) {
    if (!AudioLoader::isOggFile(path)) return decodedWhole(path, maxSamples);
    auto bytes = AudioLoader::readOggFile(path);
    if (!bytes.hasValue()) return bytes.error();
    auto parsed = OggOpusDecoder::parse(bytes.value());
    // The parsed packets own their bytes, so the file's copy is dropped before anything else is
    // built or the file is read again.
    bytes = std::vector<std::uint8_t>{};
    if (auto* error = std::get_if<DecodeError>(&parsed)) {
        // Streams that are not Opus, or have more channels than ours, are the general loader's.
        if (error->kind() == DecodeError::Case::notOpus || error->kind() == DecodeError::Case::unsupportedChannels) {
            return decodedWhole(path, maxSamples);
        }
        return error->toError();
    }
    auto windows = std::make_shared<OpusWindows>(std::get<OggOpusDecoder::ParsedStream>(std::move(parsed)),
                                                 path.filename().string(), maxSamples);
    if (windows->empty()) return DecodeError::emptyAudio().toError();
    return std::shared_ptr<AudioWindows>(std::move(windows));
}

}  // namespace quorvel
