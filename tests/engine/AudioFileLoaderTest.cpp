/*
 * Checks that audio files of several formats come out as 16 kHz mono samples, and that unreadable
 * ones give an error naming the file. Inputs are made on the spot from synthetic speech, partly by
 * running ffmpeg, and written to a temporary folder. The results are compared with an independent
 * decode of the same file, with sums worked out in the test, or with a direct decode of the same
 * Opus packets.
 */
#include "core/audio/OggOpusDecoder.h"
#include "engine/AudioFileLoader.h"
#include "tests/support/AudioCompare.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/OggOpusWriter.h"
#include "tools/fixtures/SpeechFixture.h"
#include "tools/fixtures/WavFile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

class AudioFileLoaderTest : public ::testing::Test {
protected:
    test::TempDir dir;

    fs::path write(const std::string& name, const Bytes& bytes) {
        test::writeBytes(dir / name, bytes);
        return dir / name;
    }
};

TEST_F(AudioFileLoaderTest, ReadsCommonFormatsMixedTo16kMono) {
    // Two channels at 44100 Hz, so each format goes through both the mixing and the change of
    // rate.
    const auto source = write("source.wav", fixtures::wavFile(fixtures::stereoSpeech(3.0, 44100), 44100, 2));
    const struct {
        // Null for the source itself, which is loaded as written instead of being encoded first.
        const char* file;
        const char* codec;
    } formats[] = {
        {"source.wav", nullptr},      {"note.m4a", "aac"},        {"note.ogg", "libvorbis"},
        {"note.mp3", "libmp3lame"}, {"note.caf", "pcm_s16be"}, {"note.flac", "flac"},
    };
    for (const auto& format : formats) {
        const auto file = dir / format.file;
        if (format.codec) {
            ASSERT_TRUE(test::runFfmpeg({"-i", source.string(), "-c:a", format.codec, file.string()}));
        }
        const auto result = loadAudioFile(file);
        ASSERT_TRUE(result.hasValue()) << format.file << ": " << result.error().description;
        // The reference is decoded from the encoded file, not from the source, so what the codec
        // lost does not count against the loader. The mix is spelled out as a plain average of
        // both channels.
        const auto reference = test::ffmpegDecode16kMono(file, "pan=mono|c0=0.5*c0+0.5*c1");
        const auto& samples = result.value();
        // Sixteen samples are 1 ms, which leaves room for small differences at the ends of the
        // resampled audio.
        EXPECT_LE(std::abs(static_cast<long>(samples.size()) - static_cast<long>(reference.size())), 16) << format.file;
        // 30 dB means that the difference has at most a thousandth of the signal's power.
        EXPECT_GE(test::align(reference, samples, 16).snrDb, 30.0) << format.file;
    }
}

TEST_F(AudioFileLoaderTest, ChannelsAreAveraged) {
    std::vector<float> stereo;
    // The channels differ, so taking just one of them would fail: at i = 0 they hold 0 and 0.25,
    // and the result must be 0.125. The file is already at 16 kHz, so sample i of the result
    // belongs to frame i of the input.
    for (int i = 0; i < 16000; ++i) {
        stereo.push_back(0.5f * std::sin(0.05f * static_cast<float>(i)));
        stereo.push_back(0.25f);
    }
    const auto result = loadAudioFile(write("stereo.wav", fixtures::wavFile(stereo, 16000, 2)));
    ASSERT_TRUE(result.hasValue()) << result.error().description;
    ASSERT_EQ(result.value().size(), 16000u);
    for (std::size_t i = 0; i < 16000; i += 37) {
        EXPECT_NEAR(result.value()[i], 0.5 * (stereo[2 * i] + stereo[2 * i + 1]), 1e-4) << i;
    }
}

TEST_F(AudioFileLoaderTest, UnreadableFilesGiveErrorsNamingTheFile) {
    const struct {
        const char* name;
        fs::path file;
        // Only the beginning of the message is compared. For the files that exist, the reason
        // after the colon is left open.
        const char* start;
    } cases[] = {
        {"missing", dir / "missing.wav", "Cannot open audio file (missing.wav): No such file or directory"},
        {"not audio", write("notes.txt", Bytes(64, 'a')), "Cannot open audio file (notes.txt): "},
        {"truncated WAV header", write("cut.wav", Bytes{'R', 'I', 'F', 'F', 0, 0}), "Cannot open audio file (cut.wav): "},
    };
    for (const auto& c : cases) {
        const auto result = loadAudioFile(c.file);
        ASSERT_TRUE(result.isError()) << c.name;
        EXPECT_EQ(result.error().domain, "AudioFileLoader");
        EXPECT_EQ(result.error().description.rfind(c.start, 0), 0u) << c.name << ": " << result.error().description;
    }
    // A file read on behalf of another is named as that one.
    const auto onBehalf = loadAudioFile(write("scratch.caf", Bytes(64, 'a')), "note.opus");
    ASSERT_TRUE(onBehalf.isError());
    EXPECT_EQ(onBehalf.error().description.rfind("Cannot open audio file (note.opus): ", 0), 0u) << onBehalf.error().description;
}

TEST_F(AudioFileLoaderTest, CafOfOpusPacketsKeepsOnlyThePacketTablesValidFrames) {
    // 51 packets of 20 ms: T = 48960 frames; priming 312 and end 48312 leave exactly one second.
    const auto packets = fixtures::encodeOpusPackets(fixtures::speech(1.01), 1, 960, 24000);
    // Fifty packets would hold exactly 1.00 s, so 1.01 s of speech needs one more. The frame
    // counts below depend on this number.
    ASSERT_EQ(packets.size(), 51u);
    std::vector<OggOpusDecoder::PacketEntry> entries;
    for (const auto& packet : packets) entries.push_back({packet, 960});
    const struct {
        // Absent means that nothing is cut off at the end.
        std::optional<std::uint64_t> end;
        std::size_t expected;
    } cases[] = {{48312, 16000}, {std::nullopt, 16216}};
    // At 48 kHz, 48312 - 312 = 48000 frames, a third of which is 16000 samples. Without an end,
    // 48960 - 312 = 48648 frames remain, which makes 16216.
    for (const auto& c : cases) {
        const auto caf = write("note.caf", OggOpusDecoder::makeCAF(1, 312, c.end, entries));
        const auto result = loadAudioFile(caf);
        ASSERT_TRUE(result.hasValue()) << result.error().description;
        EXPECT_NEAR(static_cast<double>(result.value().size()), static_cast<double>(c.expected), 1.0);

        // The same packets without the CAF around them. A lag of 0 shows that both ways drop the
        // priming at the same place; a length check alone would miss a shift.
        const auto direct = OggOpusDecoder::decodeDirect(1, 312, 0, c.end, entries);
        ASSERT_TRUE(direct.hasValue());
        const auto alignment = test::align(direct.value(), result.value(), 8);
        EXPECT_EQ(alignment.lag, 0);
        EXPECT_GE(alignment.snrDb, 30.0);
    }
}

}  // namespace
}  // namespace quorvel::engine
