/*
 * Decodes the audio of one file to mono floats with FFmpeg, stopping early if a sample limit is
 * given. openAndDecode opens the container, chooses the stream and decoder and settles the Opus
 * header; StreamDecoder then passes packets through the decoder and the resampler into one growing
 * vector. FFmpeg's error codes become Error values, while single damaged packets are counted and
 * skipped. The steps depend on their order: the header must be in place before the codec opens,
 * and the decoder is drained before the resampler.
 */
#include "engine/AudioFileLoader.h"

#include "engine/EngineError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::engine {

namespace {

namespace fs = std::filesystem;

// Closes the input file as well as freeing the context. Like the deleters below, it passes the
// address of its own copy, which is what FFmpeg sets to null.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // Writes a generic text for codes it does not know, so the buffer holds a message either way.
    av_strerror(code, text, sizeof text);
    return text;
}

Error loaderError(const std::string& name, const std::string& what, int code) {
    std::string description = what + " (" + name + ")";
    // Code 0 means there is no FFmpeg error to explain, and the message ends after the name.
    if (code != 0) description += ": " + avErrorText(code);
    return Error{"AudioFileLoader", code, description};
}

std::uint64_t readBE(const unsigned char* p, int width) {
    std::uint64_t value = 0;
    // Most significant byte first: bytes 01 02 give 0x01, then 0x0102, which is 258. Eight bytes
    // are the most that fit.
    for (int i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
}

// The keep window of a CAF packet table, in frames at the stream's own rate.
struct CafKeepWindow {
    // How many frames to keep; becomes the decoder's frame limit.
    std::int64_t validFrames = 0;
    // Frames of decoder delay at the start; becomes the pre-skip of the Opus header.
    std::int32_t primingFrames = 0;
};

// FFmpeg opens CAF files of Opus packets but ignores the "pakt" chunk's priming and remainder, so we
// read them ourselves.
std::optional<CafKeepWindow> readCafKeepWindow(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char*>(header), 8) || std::memcmp(header, "caff", 4) != 0) return std::nullopt;
    // A chunk header is a four-letter type and an 8-byte size. The size leaves out the header
    // itself, so skipping that many bytes lands on the next chunk.
    unsigned char chunk[12];
    while (in.read(reinterpret_cast<char*>(chunk), 12)) {
        const auto size = static_cast<std::int64_t>(readBE(chunk + 4, 8));
        if (std::memcmp(chunk, "pakt", 4) == 0) {
            unsigned char table[24];
            if (size < 24 || !in.read(reinterpret_cast<char*>(table), 24)) return std::nullopt;
            // The table begins with the packet count in bytes 0 to 7, then the valid frames, the
            // priming and the remainder. Only the middle two are needed.
            const auto valid = static_cast<std::int64_t>(readBE(table + 8, 8));
            const auto priming = static_cast<std::int32_t>(readBE(table + 16, 4));
            // The priming has to fit the 16-bit field setOpusHead writes it to. Values with the
            // top bit set arrive here as negative and are refused.
            if (valid < 0 || priming < 0 || priming > 0xFFFF) return std::nullopt;
            return CafKeepWindow{valid, priming};
        }
        // A size of -1, which CAF allows for a last data chunk of unknown length, ends the search
        // without a table.
        if (size < 0 || !in.seekg(size, std::ios::cur)) return std::nullopt;
    }
    return std::nullopt;
}

// The Opus identification header FFmpeg's decoder takes its pre-skip from; the gain stays 0.
bool setOpusHead(AVCodecContext* codec, int channels, int preSkip) {
    // Allocated with FFmpeg's own allocator because the codec context frees it. The zeroed padding
    // is required, as decoders may read past the end, and the zeroes also fill the fields not set
    // below.
    codec->extradata = static_cast<std::uint8_t*>(av_mallocz(19 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata) return false;
    codec->extradata_size = 19;
    std::memcpy(codec->extradata, "OpusHead", 8);
    codec->extradata[8] = 1;
    codec->extradata[9] = static_cast<std::uint8_t>(channels);
    // Little-endian, as the header demands: a pre-skip of 312 (0x0138) is stored as 38 01.
    AV_WL16(codec->extradata + 10, static_cast<unsigned>(preSkip));
    AV_WL32(codec->extradata + 12, 48000u);
    return true;
}

// Decodes one stream and mixes it down to 16 kHz mono, rebuilding the resampler when the decoded
// format changes mid-stream.
class StreamDecoder {
public:
    StreamDecoder(const std::string& name, AVFormatContext* format, AVCodecContext* codec, int stream,
                  std::optional<std::int64_t> frameLimit, std::optional<std::size_t> maxSamples)
        : name_(name), format_(format), codec_(codec), stream_(stream), frameLimit_(frameLimit), maxSamples_(maxSamples) {}

    // To be called once: it leaves the decoder drained and moves the samples out.
    Outcome<std::vector<float>> run() {
        PacketPtr packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) return loaderError(name_, "Out of memory reading audio file", AVERROR(ENOMEM));
        int readStatus = 0;
        while ((readStatus = av_read_frame(format_, packet.get())) >= 0) {
            const bool ours = packet->stream_index == stream_;
            auto error = ours ? send(packet.get()) : std::nullopt;
            // Released before any return and before the next read, which would otherwise lose the
            // packet's data.
            av_packet_unref(packet.get());
            if (error) return *error;
            // Checked after whole packets, so there may be some samples too many; firstSamples
            // cuts them. The decoder and resampler need no flushing here, since the limit is
            // already met.
            if (maxSamples_ && samples_.size() >= *maxSamples_) return firstSamples();
        }
        // A read error after some audio is a damaged tail: keep what came before, as players do.
        if (readStatus != AVERROR_EOF && decodedFrames_ == 0 && rejectedPackets_ == 0) {
            return loaderError(name_, "Cannot read audio file", readStatus);
        }
        // A null packet makes the decoder hand out the frames it still holds. Only then can the
        // resampler be flushed, or those frames would come after its tail.
        if (auto error = send(nullptr)) return *error;
        if (auto error = flushResampler()) return *error;
        // Fails only if packets were refused and none gave audio. A stream without packets gives
        // an empty result, not an error.
        if (decodedFrames_ == 0 && rejectedPackets_ > 0) {
            return loaderError(name_, "Cannot decode audio file", AVERROR_INVALIDDATA);
        }
        return firstSamples();
    }

private:
    std::vector<float> firstSamples() {
        if (maxSamples_ && samples_.size() > *maxSamples_) samples_.resize(*maxSamples_);
        return std::move(samples_);
    }

    std::optional<Error> send(const AVPacket* packet) {
        // Frames are taken out below until the decoder asks for more, so it has room for the next
        // packet.
        const int status = avcodec_send_packet(codec_, packet);
        if (status == AVERROR_INVALIDDATA) {
            ++rejectedPackets_;  // one damaged packet should not cost the rest of the file
            return std::nullopt;
        }
        if (status < 0 && status != AVERROR_EOF) return loaderError(name_, "Cannot decode audio file", status);
        while (true) {
            const int received = avcodec_receive_frame(codec_, frame_.get());
            // EAGAIN means that it needs another packet, EOF that it is fully drained; both end
            // this round normally.
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return std::nullopt;
            if (received == AVERROR_INVALIDDATA) {
                ++rejectedPackets_;
                continue;
            }
            if (received < 0) return loaderError(name_, "Cannot decode audio file", received);
            auto error = convert(frame_.get());
            av_frame_unref(frame_.get());
            if (error) return error;
        }
    }

    std::optional<Error> convert(const AVFrame* frame) {
        int count = frame->nb_samples;
        // With a limit of 1000 and frames of 960, the first is used whole, the second gives 1000 -
        // 960 = 40, and the third is clamped from -920 to 0 and skipped.
        if (frameLimit_) count = static_cast<int>(std::clamp<std::int64_t>(*frameLimit_ - decodedFrames_, 0, count));
        // Adds the full frame even when it is cut, so this counts what was decoded, not what was
        // kept; run() relies on that to tell silence from failure.
        decodedFrames_ += frame->nb_samples;
        if (count <= 0) return std::nullopt;
        if (!sameInput(frame)) {
            // The old resampler still holds a few samples, which would be lost if it were replaced
            // first.
            if (auto error = flushResampler()) return error;
            if (auto error = makeResampler(frame)) return error;
        }
        return resample(const_cast<const std::uint8_t**>(frame->extended_data), count);
    }

    bool sameInput(const AVFrame* frame) const {
        // Without a resampler this is false, so the first frame builds one.
        return resampler_ && frame->format == inputFormat_ && frame->sample_rate == inputRate_ &&
               frame->ch_layout.nb_channels == inputChannels_;
    }

    std::optional<Error> makeResampler(const AVFrame* frame) {
        AVChannelLayout input{};
        // Some streams give only a channel count, or a layout that does not hold together; the
        // usual layout for the count is used then, such as stereo for 2.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame->ch_layout) == 0) {
            av_channel_layout_default(&input, frame->ch_layout.nb_channels);
        } else {
            av_channel_layout_copy(&input, &frame->ch_layout);
        }
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* context = nullptr;
        int status = swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, audioFileSampleRate, &input,
                                         static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        // Owned from here on, so each later return frees it. If the allocation failed, context is
        // null and status keeps the next two steps from running.
        resampler_.reset(context);
        // Without a ceiling on the mixing coefficients a stereo mix-down comes out 3 dB too loud.
        if (status >= 0) status = av_opt_set_double(context, "rematrix_maxval", 1.0, 0);
        if (status >= 0) status = swr_init(context);
        if (status < 0) {
            // Dropped so that sameInput cannot take a context that was never initialised for a
            // usable one.
            resampler_.reset();
            return loaderError(name_, "Cannot convert the audio of file", status);
        }
        inputFormat_ = frame->format;
        inputRate_ = frame->sample_rate;
        inputChannels_ = frame->ch_layout.nb_channels;
        return std::nullopt;
    }

    std::optional<Error> resample(const std::uint8_t** input, int count) {
        // An upper bound that includes samples held back from earlier calls. The vector grows by
        // this much and is then cut to what was produced: 960 frames at 48 kHz end up as about 320
        // samples at 16 kHz.
        const int room = swr_get_out_samples(resampler_.get(), count);
        if (room < 0) return loaderError(name_, "Cannot convert the audio of file", room);
        const std::size_t start = samples_.size();
        samples_.resize(start + static_cast<std::size_t>(room));
        // Taken after the resize, which may have moved the samples.
        auto* output = reinterpret_cast<std::uint8_t*>(samples_.data() + start);
        const int produced = swr_convert(resampler_.get(), &output, room, input, count);
        if (produced < 0) {
            // Takes the unused room away again, so a failure leaves no stray zeros behind.
            samples_.resize(start);
            return loaderError(name_, "Cannot convert the audio of file", produced);
        }
        samples_.resize(start + static_cast<std::size_t>(produced));
        return std::nullopt;
    }

    std::optional<Error> flushResampler() {
        if (!resampler_) return std::nullopt;
        // Converting no input draws out what the resampler holds. Since the estimate is only an
        // upper bound and may stay above 0, a pass that adds nothing ends the loop too.
        while (swr_get_out_samples(resampler_.get(), 0) > 0) {
            const std::size_t before = samples_.size();
            if (auto error = resample(nullptr, 0)) return error;
            if (samples_.size() == before) break;
        }
        return std::nullopt;
    }

    // Borrowed, like the two pointers after it: the caller must keep all three alive until run()
    // returns.
    const std::string& name_;
    AVFormatContext* format_;
    AVCodecContext* codec_;
    int stream_;
    std::optional<std::int64_t> frameLimit_;
    std::optional<std::size_t> maxSamples_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
    int inputFormat_ = -1;
    int inputRate_ = 0;
    int inputChannels_ = 0;
    // Frames the decoder gave at the stream's own rate, before the limit is applied.
    std::int64_t decodedFrames_ = 0;
    // Counts refusals both on sending a packet and on receiving a frame.
    int rejectedPackets_ = 0;
    std::vector<float> samples_;
};

// FFmpeg writes its decoders' complaints to standard error; our errors already say what failed.
void silenceFFmpeg() {
    static std::once_flag once;
    // The log level belongs to the whole process, so once is enough, and it silences every other
    // use of FFmpeg in it as well.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

Outcome<std::vector<float>> openAndDecode(const fs::path& path, const std::string& name,
                                          std::optional<std::size_t> maxSamples) {
    silenceFFmpeg();
    AVFormatContext* rawFormat = nullptr;
    // On failure FFmpeg frees the context itself, so it gets an owner only after this succeeds.
    if (const int status = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr); status < 0) {
        return loaderError(name, "Cannot open audio file", status);
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (const int status = avformat_find_stream_info(format.get(), nullptr); status < 0) {
        return loaderError(name, "Cannot read audio file", status);
    }
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // FFmpeg's code is kept only when a stream exists but has no decoder; otherwise 0 leaves its
    // text out of the message.
    if (stream < 0) return loaderError(name, "No audio in file", stream == AVERROR_DECODER_NOT_FOUND ? stream : 0);

    // FFmpeg's own Opus decoder strays far from the reference decoder on speech (SILK) packets.
    if (decoder->id == AV_CODEC_ID_OPUS) {
        // Where FFmpeg was built without libopus, the decoder found above stays in use.
        if (const AVCodec* reference = avcodec_find_decoder_by_name("libopus")) decoder = reference;
    }
    std::unique_ptr<AVCodecContext, CodecFreer> codec(avcodec_alloc_context3(decoder));
    if (!codec) return loaderError(name, "Out of memory reading audio file", AVERROR(ENOMEM));
    const AVStream* audio = format->streams[stream];
    if (const int status = avcodec_parameters_to_context(codec.get(), audio->codecpar); status < 0) {
        return loaderError(name, "Cannot decode audio file", status);
    }
    // Gives the decoder the unit of the packets' timestamps, which it needs to shift them when it
    // skips samples.
    codec->pkt_timebase = audio->time_base;
    // libopus decodes to floats and, for 16-bit output, clips and converts them; the loader wants
    // floats, so it takes them as they are.
    if (std::strcmp(decoder->name, "libopus") == 0) codec->request_sample_fmt = AV_SAMPLE_FMT_FLT;

    std::optional<std::int64_t> frameLimit;
    const bool cafOpus = std::strcmp(format->iformat->name, "caf") == 0 && codec->codec_id == AV_CODEC_ID_OPUS;
    // Only a stream without a header gets one made here; one that brings its own keeps it, and no
    // frame limit is set. If no packet table can be read, the pre-skip is 0 and nothing is cut
    // from the end.
    if (cafOpus && codec->extradata_size == 0) {
        const auto window = readCafKeepWindow(path);
        if (!setOpusHead(codec.get(), codec->ch_layout.nb_channels, window ? window->primingFrames : 0)) {
            return loaderError(name, "Out of memory reading audio file", AVERROR(ENOMEM));
        }
        if (window) frameLimit = window->validFrames;
    }
    // Must follow the header, which the decoder reads as it opens.
    if (const int status = avcodec_open2(codec.get(), decoder, nullptr); status < 0) {
        return loaderError(name, "Cannot decode audio file", status);
    }
    // The decoder only borrows the format and codec, which are freed when this function returns,
    // after run() has finished.
    return StreamDecoder(name, format.get(), codec.get(), stream, frameLimit, maxSamples).run();
}

}  // namespace

Outcome<std::vector<float>> loadAudioFile(const fs::path& path, const std::string& nameInErrors,
                                          std::optional<std::size_t> maxSamples) {
    // Without a given name, errors show the file name alone: "/a/b/note.opus" becomes "note.opus".
    const std::string name = nameInErrors.empty() ? path.filename().string() : nameInErrors;
    return guarded<std::vector<float>>("to read the audio file " + name, [&] { return openAndDecode(path, name, maxSamples); });
}

}  // namespace quorvel::engine
