/*
 * Turns Opus packets into 16 kHz mono: decode at 48 kHz, keep the frames between the pre-skip and
 * the end granule, apply gain and down-mix, resample. Decoding a whole note and decoding a window
 * both come down to choosing a run of packets and a number of frames to skip, then trying this
 * route and, on an error, the CAF one. Positions and durations are in 48 kHz frames, results in 16
 * kHz samples, hence the factor 3 throughout.
 */
#include "core/audio/OggOpusDecoder.h"
#include "core/base/Logger.h"

#include <opus.h>
#include <soxr.h>

#include <algorithm>
#include <memory>

namespace quorvel::OggOpusDecoder {

namespace {

constexpr int decodedRate = 48000;
constexpr int outputRate = 16000;
constexpr std::size_t passFrames = 16384;      // 48 kHz frames decoded per pass
constexpr std::size_t maxPacketFrames = 5760;  // 120 ms, the longest Opus packet
constexpr std::size_t outputChunk = 8192;
// 9,600,000 samples, or 38.4 MB. It bounds the reservation only; a longer result still grows past
// it.
constexpr std::uint64_t maxReservedSamples = 600 * outputRate;

struct OpusDecoderDeleter {
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};
struct SoxrDeleter {
    void operator()(soxr* resampler) const { soxr_delete(resampler); }
};

Error opusError(int code) {
    return Error{"libopus", code, std::string("Opus decoding failed: ") + opus_strerror(code)};
}

Error resamplerError(const char* detail) { return Error{"soxr", 1, std::string("Resampling failed: ") + detail}; }

// Streams 48 kHz mono chunks through one resampler whose filter state spans the whole note.
class Resampler {
public:
    // Borrows both the handle and the result vector, which must outlive this object.
    Resampler(soxr* resampler, std::vector<float>& result) : soxr_(resampler), result_(result) {}

    // soxr may take less than it is offered, so the input is offered again from `consumed` until
    // it is used up.
    std::optional<Error> push(const float* samples, std::size_t count) {
        std::size_t consumed = 0;
        while (true) {
            std::size_t used = 0;
            std::size_t produced = 0;
            if (const char* error = soxr_process(soxr_, samples + consumed, count - consumed, &used, out_, outputChunk, &produced)) {
                return resamplerError(error);
            }
            // With input left and nothing taken or produced, the next call would be the same one
            // again, so this ends the loop.
            if (used == 0 && produced == 0 && consumed < count) return resamplerError("no progress");
            result_.insert(result_.end(), out_, out_ + produced);
            consumed += used;
            // A full output chunk can mean that more is waiting, so the loop goes on until a call
            // leaves room in it.
            if (consumed == count && produced < outputChunk) return std::nullopt;
        }
    }

    // Null input tells soxr that the stream has ended and draws out the samples its filter still
    // holds. Nothing may be pushed afterwards.
    std::optional<Error> flush() {
        while (true) {
            std::size_t produced = 0;
            if (const char* error = soxr_process(soxr_, nullptr, 0, nullptr, out_, outputChunk, &produced)) {
                return resamplerError(error);
            }
            if (produced == 0) return std::nullopt;
            result_.insert(result_.end(), out_, out_ + produced);
        }
    }

private:
    soxr* soxr_;
    std::vector<float>& result_;
    float out_[outputChunk];
};

}  // namespace

namespace {

// The packets that decode to at least `samples` 16 kHz samples after the pre-skip, and one more for
// the resampler's delay; true when some were left out.
bool keepPacketsFor(std::vector<PacketEntry>& entries, int preSkip, std::size_t samples) {
    // With pre-skip 312 and 16,000 samples this is 48,312 frames: 51 packets of 960 reach it, and
    // 52 are kept.
    const std::uint64_t frames = static_cast<std::uint64_t>(preSkip) + std::uint64_t{samples} * 3;
    std::uint64_t reached = 0;
    std::size_t keep = 0;
    while (keep < entries.size() && reached < frames) reached += entries[keep++].frames;
    keep = std::min(entries.size(), keep + 1);
    const bool cut = keep < entries.size();
    entries.resize(keep);
    return cut;
}

// Any error of the direct route leads to the retry, an empty result included. The second route's
// outcome replaces the first, whose error then survives only in the log.
Outcome<std::vector<float>> decodeEitherRoute(int channels, int preSkip, std::int16_t outputGain,
                                              std::optional<std::uint64_t> endGranule, std::span<const PacketEntry> entries,
                                              const std::string& noteName) {
    auto decoded = decodeDirect(channels, preSkip, outputGain, endGranule, entries);
    if (decoded.isError()) {
        log("Opus direct converter failed (" + decoded.error().description + "); retrying via CAF container");
        decoded = decodeViaCAF(channels, preSkip, outputGain, endGranule, entries, noteName);
    }
    return decoded;
}

}  // namespace

Outcome<std::vector<float>> decode(std::span<const std::uint8_t> bytes, const std::string& noteName,
                                   std::optional<std::size_t> maxSamples) {
    auto parsed = parse(bytes);
    if (auto* error = std::get_if<DecodeError>(&parsed)) return error->toError();
    const auto& stream = std::get<ParsedStream>(parsed);

    // The entries are views into `parsed`, which has to live until decoding is done.
    std::vector<PacketEntry> entries;
    entries.reserve(stream.packets.size());
    for (const auto& packet : stream.packets) {
        if (const auto frames = packetFrameCount(packet); frames > 0) entries.push_back({packet, frames});
    }
    if (entries.empty()) return DecodeError::emptyAudio().toError();
    // A stream cut short has no end granule of its own any more.
    const bool cut = maxSamples && keepPacketsFor(entries, stream.preSkip, *maxSamples);
    const auto endGranule = cut ? std::nullopt : stream.eosGranule;

    auto decoded = decodeEitherRoute(stream.channels, stream.preSkip, stream.outputGain, endGranule, entries, noteName);
    // The kept packets run past the limit: 52 packets of 960 less a pre-skip of 312 come to about
    // 16,536 samples, cut here to 16,000.
    if (decoded.hasValue() && maxSamples && decoded.value().size() > *maxSamples) decoded.value().resize(*maxSamples);
    return decoded;
}

// Treats the window as a short note of its own: the frames before the resampler's lead act as its
// pre-skip, the end granule is counted from its first packet, and the lead is cut off the result.
Outcome<std::vector<float>> decodeRange(const ParsedStream& stream, std::span<const PacketEntry> entries, std::size_t from,
                                        std::size_t count, const std::string& noteName) {
    // The resampler gets 100 ms before `from` and libopus 200 ms more before that; both forget
    // what came earlier within that time.
    constexpr std::size_t resamplerLead = 1600;
    // In 48 kHz frames, unlike the lead above, which is in 16 kHz samples.
    constexpr std::uint64_t decoderLead = 9600;
    // Near the start the lead shrinks to `from`, so `from - lead` cannot wrap.
    const std::size_t lead = std::min(from, resamplerLead);
    // Whole steps of three frames from the pre-skip keep the window on the sample grid of a whole
    // decode. For `from` 480,000 and pre-skip 312 this is 1,435,512.
    const std::uint64_t feedFrom = static_cast<std::uint64_t>(stream.preSkip) + std::uint64_t{from - lead} * 3;

    std::size_t first = 0;
    std::uint64_t firstFrame = 0;
    // Passes over packets while the decoder's lead still fits after them, but leaves the last one
    // in. In the same example with packets of 960, 1,485 are passed over, `firstFrame` is
    // 1,425,600 and the skip 9,912.
    for (std::uint64_t reached = 0; first + 1 < entries.size() && reached + entries[first].frames + decoderLead <= feedFrom; ++first) {
        reached += entries[first].frames;
        firstFrame = reached;
    }
    const auto skip = feedFrom - firstFrame;
    // The skip travels on as an int. One this large can arise when `from` lies far beyond the last
    // packet.
    if (skip > static_cast<std::uint64_t>(INT32_MAX)) return DecodeError::emptyAudio().toError();

    std::vector<PacketEntry> window(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());
    // The lead counts towards the samples needed, since it is decoded and resampled before being
    // dropped.
    const bool cut = keepPacketsFor(window, static_cast<int>(skip), lead + count);
    std::optional<std::uint64_t> endGranule;
    if (!cut && stream.eosGranule) {
        if (*stream.eosGranule <= feedFrom) return std::vector<float>{};
        // Cannot wrap: the end lies past `feedFrom`, which is never before `firstFrame`. An end of
        // 1,500,000 becomes 74,400 in the example.
        endGranule = *stream.eosGranule - firstFrame;
    }
    auto decoded = decodeEitherRoute(stream.channels, static_cast<int>(skip), stream.outputGain, endGranule, window, noteName);
    if (!decoded.hasValue()) return decoded;
    auto& samples = decoded.value();
    // The first sample decoded is `from - lead`. The stream may end within the lead, so no more is
    // erased than there is.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(lead, samples.size())));
    if (samples.size() > count) samples.resize(count);
    return decoded;
}

Outcome<std::vector<float>> decodeDirect(int channels, int preSkip, std::int16_t outputGain,
                                         std::optional<std::uint64_t> endGranule,
                                         std::span<const PacketEntry> entries) {
    // This error, like the others here, makes `decodeEitherRoute` try the CAF route.
    if (channels < 1 || channels > 2) return DecodeError::converterUnavailable().toError();
    int opusStatus = OPUS_OK;
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> opus(opus_decoder_create(decodedRate, channels, &opusStatus));
    if (opusStatus != OPUS_OK || !opus) return DecodeError::converterUnavailable().toError();
    soxr_error_t soxrStatus = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // One channel, because the down-mix comes before resampling. The null specs select soxr's
    // default quality and runtime settings.
    std::unique_ptr<soxr, SoxrDeleter> soxr(soxr_create(decodedRate, outputRate, 1, &soxrStatus, &io, nullptr, nullptr));
    if (soxrStatus || !soxr) return DecodeError::converterUnavailable().toError();

    const double gain = gainFactor(outputGain);
    // Gain and averaging in one factor: stereo at gain 1 gives 0.5, so 0.4 and 0.2 mix to 0.3.
    const float mix = static_cast<float>(gain / channels);
    const bool fastPath = gain == 1.0 && channels == 1;

    std::uint64_t total = 0;
    for (const auto& entry : entries) total += entry.frames;
    // An end granule at or before the pre-skip, or beyond the packets' total, is ignored and
    // everything after the pre-skip is kept: 48,500 with a total of 48,000 sets no end.
    const std::uint64_t windowStart = static_cast<std::uint64_t>(preSkip);
    const std::uint64_t windowEnd =
        endGranule && windowStart < *endGranule && *endGranule <= total ? *endGranule : UINT64_MAX;

    // Durations come from untrusted TOC bytes: reserve no more than the packets can decode to, and
    // at most ten minutes up front.
    const std::uint64_t decodable = std::min<std::uint64_t>(total, entries.size() * maxPacketFrames);
    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(decodable / 3 + 64, maxReservedSamples)));
    std::vector<float> decoded(passFrames * static_cast<std::size_t>(channels));
    std::vector<float> scratch(passFrames, 0.0f);
    // On the heap, as the object contains a 32 KB output buffer.
    auto resampler = std::make_unique<Resampler>(soxr.get(), result);

    std::uint64_t pos = 0;
    std::size_t next = 0;
    while (next < entries.size()) {
        // Every pass consumes at least one packet, so a failing decoder cannot keep the loop going.
        std::size_t filled = 0;
        // Packets of 960 frames go 17 to a pass, 16,320 frames; an eighteenth would need 17,280.
        // An empty buffer has room for any capped duration.
        while (next < entries.size() &&
               filled + std::min<std::size_t>(entries[next].frames, maxPacketFrames) <= passFrames) {
            const auto packet = entries[next++].packet;
            // The decoder carries state from packet to packet, so they must go in stream order.
            // `filled` advances by the frames really decoded, not by the declared duration.
            const int frames = opus_decode_float(opus.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                                 decoded.data() + filled * static_cast<std::size_t>(channels),
                                                 static_cast<int>(std::min(maxPacketFrames, passFrames - filled)), 0);
            // One bad packet gives up the whole direct route; what was resampled so far is
            // discarded.
            if (frames < 0) return opusError(frames);
            filled += static_cast<std::size_t>(frames);
        }

        // Clips the pass to the keep window: with pre-skip 312, a first pass of 16,320 frames
        // yields 16,008 from offset 312.
        const std::uint64_t keepFrom = std::max(pos, windowStart);
        const std::uint64_t keepTo = std::min(pos + filled, windowEnd);
        if (keepFrom < keepTo) {
            const std::size_t offset = static_cast<std::size_t>(keepFrom - pos);
            const std::size_t count = static_cast<std::size_t>(keepTo - keepFrom);
            // Counting in frames is right here only for mono, the one case in which this pointer
            // is used as it stands.
            const float* mono = decoded.data() + offset;
            if (!fastPath) {
                const float* frame = decoded.data() + offset * static_cast<std::size_t>(channels);
                for (std::size_t i = 0; i < count; ++i, frame += channels) {
                    float sum = frame[0];
                    if (channels == 2) sum += frame[1];
                    scratch[i] = mix * sum;
                }
                mono = scratch.data();
            }
            if (auto error = resampler->push(mono, count)) return *error;
        }
        // Advances also when nothing of the pass was kept, since the window is measured from the
        // first packet.
        pos += filled;
    }
    if (auto error = resampler->flush()) return *error;
    if (result.empty()) return DecodeError::emptyAudio().toError();
    return result;
}

}  // namespace quorvel::OggOpusDecoder
