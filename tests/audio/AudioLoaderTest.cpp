/*
 * Writes small audio files to a temporary folder and loads them through AudioLoader, checking
 * which are refused, which are decoded as Ogg/Opus and which go to the general loader. loaded()
 * takes the normal way in, while viaEngine() and viaCaf() call one route directly for comparison.
 * The quality test measures both Opus routes against ffmpeg, which some tests also use to make
 * their input, so it must be available. The long notes for that test are made once and shared.
 */
#include "core/audio/AudioLoader.h"
#include "core/audio/OggOpusDecoder.h"
#include "engine/AudioFileLoader.h"
#include "tests/support/AudioCompare.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/OggOpusWriter.h"
#include "tools/fixtures/SpeechFixture.h"
#include "tools/fixtures/WavFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using OggOpusDecoder::DecodeError;
using OggOpusDecoder::PacketEntry;

// The samples of a load that must succeed; a failure is reported and gives no samples.
std::vector<float> samplesOf(Outcome<std::vector<float>> result, const fs::path& file) {
    if (!result.hasValue()) {
        // An outcome with neither a value nor an error is a cancelled one, so error() is read only
        // after isError().
        ADD_FAILURE() << file.filename() << ": " << (result.isError() ? result.error().description : "cancelled");
        return {};
    }
    return std::move(result).value();
}

std::vector<float> loaded(const fs::path& file) { return samplesOf(AudioLoader::load16kMono(file), file); }

// Goes past AudioLoader, to give the samples its hand-over must reproduce.
std::vector<float> viaEngine(const fs::path& file) { return samplesOf(engine::loadAudioFile(file), file); }

class AudioLoaderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object per test, so files from one test do not reach
    // another.
    test::TempDir dir;

    fs::path write(const std::string& name, const Bytes& bytes) {
        test::writeBytes(dir / name, bytes);
        return dir / name;
    }
};

TEST_F(AudioLoaderTest, MissingFileNamesOnlyTheLastPathComponent) {
    // The "Media" folder does not exist either, and the message must still name just the file.
    const auto result = AudioLoader::load16kMono(dir / "Media" / "note.opus");
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().description, "Audio file not found (note.opus)");
    EXPECT_TRUE(DecodeError::matches(result.error(), DecodeError::Case::fileNotFound));
}

TEST_F(AudioLoaderTest, IsOggFile) {
    // The four letters "OggS" are enough; the rest of the file is not looked at here. Three
    // letters, a missing file or a folder give false instead of an error.
    EXPECT_TRUE(AudioLoader::isOggFile(write("a.ogg", {'O', 'g', 'g', 'S'})));
    EXPECT_FALSE(AudioLoader::isOggFile(write("b.ogg", {'O', 'g', 'g'})));
    EXPECT_FALSE(AudioLoader::isOggFile(write("c.ogg", {'R', 'I', 'F', 'F', 0})));
    EXPECT_FALSE(AudioLoader::isOggFile(dir / "missing.ogg"));
    EXPECT_FALSE(AudioLoader::isOggFile(dir.path()));
}

TEST_F(AudioLoaderTest, WhatCannotBeAVoiceNoteIsRefusedWithoutWaitingOnIt) {
    const auto pipe = dir / "pipe.opus";
    // Opening a pipe for reading normally blocks until a writer appears. None does here, so a
    // loader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // "OggS" then a hole up to past the limit: costs no disk, and must cost no memory either.
    const auto huge = write("huge.opus", {'O', 'g', 'g', 'S'});
    // One byte over the limit is the smallest refused size. Rounded to whole megabytes it equals
    // the limit, which is why the message says 64 MB twice.
    fs::resize_file(huge, AudioLoader::maxOggBytes + 1);
    const struct {
        fs::path file;
        const char* says;
    } cases[] = {
        {pipe, "Cannot read audio file pipe.opus: not a regular file"},
        {dir.path(), "not a regular file"},
        {huge, "Cannot read audio file huge.opus: it is 64 MB, more than the 64 MB a voice note can take"},
    };
    for (const auto& c : cases) {
        const auto result = AudioLoader::load16kMono(c.file);
        ASSERT_TRUE(result.isError()) << c.file;
        // A substring is enough because the folder's message would otherwise contain the temporary
        // folder's name.
        EXPECT_NE(result.error().description.find(c.says), std::string::npos) << result.error().description;
    }
    EXPECT_FALSE(AudioLoader::isOggFile(pipe));
}

TEST_F(AudioLoaderTest, FilesThatAreNotOggOpusGoToTheGeneralLoader) {
    const auto source = write("source.wav", wavFile(speech(2.0, 44100), 44100, 1));
    const auto m4a = dir / "note.m4a";
    const auto vorbis = dir / "note.ogg";
    // This one is Ogg/Opus, but with a channel count that OggOpusDecoder refuses as unsupported,
    // so it must take the general route as well.
    const auto sixChannels = dir / "six.opus";
    ASSERT_TRUE(test::runFfmpeg({"-i", source.string(), "-c:a", "aac", m4a.string()}));
    ASSERT_TRUE(test::runFfmpeg({"-i", source.string(), "-c:a", "libvorbis", vorbis.string()}));
    ASSERT_TRUE(test::runFfmpeg({"-i", source.string(), "-ac", "6", "-c:a", "libopus", sixChannels.string()}));

    for (const auto& file : {source, m4a, vorbis, sixChannels}) {
        const auto samples = loaded(file);
        // Two seconds at 16 kHz are 32000 samples; 30000 leaves room for what the codecs add or
        // cut at the ends.
        EXPECT_GT(samples.size(), 30000u) << file.filename();
        // Exact equality, since AudioLoader must pass the general loader's samples on untouched.
        EXPECT_EQ(samples, viaEngine(file)) << file.filename();
    }
    // The general loader's own error reaches the caller unchanged.
    const auto broken = write("broken.m4a", Bytes(500, 0x11));
    const auto result = AudioLoader::load16kMono(broken);
    ASSERT_TRUE(result.isError());
    // The domain shows which loader made the error.
    EXPECT_EQ(result.error().domain, "AudioFileLoader");
    EXPECT_NE(result.error().description.find("broken.m4a"), std::string::npos) << result.error().description;
}

TEST_F(AudioLoaderTest, ALimitEndsTheDecodeOnBothRoutesWithTheSamplesAWholeDecodeStartsWith) {
    const auto ogg = write("long.opus", encodeOggOpus(speech(20.0, 48000)));
    const auto wav = write("long.wav", wavFile(speech(20.0, 16000), 16000, 1));
    // 80123 samples: the extra 123 keep the cut off a whole second. Twenty seconds give about
    // 320000, so the limit falls well inside the file, as the ASSERT on 3 * limit confirms.
    constexpr std::size_t limit = 5 * 16000 + 123;
    for (const auto& file : {ogg, wav}) {
        SCOPED_TRACE(file.filename().string());
        const auto whole = loaded(file);
        const auto first = samplesOf(AudioLoader::load16kMono(file, limit), file);
        ASSERT_GT(whole.size(), 3 * limit);
        ASSERT_EQ(first.size(), limit);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
        // A limit past the end must neither pad the result nor fail.
        EXPECT_EQ(samplesOf(AudioLoader::load16kMono(file, whole.size() + 1000), file), whole) << "a limit past the end";
    }
}

TEST_F(AudioLoaderTest, DamagedOggOpusIsReportedNotHandedOn) {
    OggWriter writer;
    // This page takes 47 bytes: a 27-byte page header, one length byte and the 19-byte OpusHead.
    // The garbage therefore starts at byte 47, the position in the message.
    writer.addPage({opusHead(1, 312, 0)}, beginningOfStream);
    writer.addBytes(Bytes(100, 0xAB));
    const auto result = AudioLoader::load16kMono(write("damaged.opus", writer.bytes()));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().description, "Corrupt Ogg/Opus audio (lost OggS sync at byte 47)");
}

// Our decode of a realistic note against ffmpeg's decode of the same file at 16 kHz mono.
struct Note {
    const char* name;
    std::vector<float> samples;
    int channels;
    // In steps of 1/256 dB, as in the Opus header: -768 / 256 = -3 dB.
    std::int16_t outputGain;

    OggOpusOptions options() const {
        OggOpusOptions options;
        options.channels = channels;
        options.outputGain = outputGain;
        options.bitrate = 24000;
        return options;
    }
};

class AudioQualityTest : public AudioLoaderTest {
protected:
    // Runs once before the suite's first test. The notes sit behind a static pointer so that
    // TearDownTestSuite can free them after the last one.
    static void SetUpTestSuite() {
        notes = new std::vector<Note>{
            {"mono speech", speech(20.0), 1, 0},
            {"stereo speech, output gain -3 dB", stereoSpeech(20.0), 2, -768},
        };
    }
    static void TearDownTestSuite() { delete notes; }

    static inline std::vector<Note>* notes = nullptr;
};

// Calls the CAF route directly, because decode() turns to it only after direct decoding has
// failed, which these files do not cause. std::get throws if the file did not parse.
std::vector<float> viaCaf(const Bytes& file) {
    const auto parsed = std::get<OggOpusDecoder::ParsedStream>(OggOpusDecoder::parse(file));
    std::vector<PacketEntry> entries;
    for (const auto& packet : parsed.packets) entries.push_back({packet, OggOpusDecoder::packetFrameCount(packet)});
    auto result = OggOpusDecoder::decodeViaCAF(parsed.channels, parsed.preSkip, parsed.outputGain, parsed.eosGranule, entries);
    if (!result.hasValue()) {
        ADD_FAILURE() << (result.isError() ? result.error().description : "cancelled");
        return {};
    }
    return result.value();
}

TEST_F(AudioQualityTest, MatchesFfmpegOnBothRoutes) {
    for (const auto& note : *notes) {
        const auto bytes = encodeOggOpus(note.samples, note.options());
        const auto file = write("note.opus", bytes);
        // The reference averages the channels; ffmpeg's own "-ac 1" would mix stereo 3 dB louder.
        const auto reference = test::ffmpegDecode16kMono(file, note.channels == 2 ? "pan=mono|c0=0.5*c0+0.5*c1" : "", true);
        const std::pair<const char*, std::vector<float>> routes[] = {{"direct", loaded(file)}, {"CAF", viaCaf(bytes)}};
        for (const auto& [route, samples] : routes) {
            const auto alignment = test::align(reference, samples);
            std::cout << note.name << ", " << route << " route: " << samples.size() << " samples (ffmpeg "
                      << reference.size() << "), lag " << alignment.lag << ", SNR " << alignment.snrDb << " dB\n";
            // 16 samples are 1 ms at 16 kHz. The sizes are cast to signed first, as an unsigned
            // difference would wrap when ours is the shorter.
            EXPECT_LE(std::abs(static_cast<long>(samples.size()) - static_cast<long>(reference.size())), 16)
                << note.name << ", " << route;
            // At 30 dB the difference has a thousandth of the signal's power.
            EXPECT_GE(alignment.snrDb, 30.0) << note.name << ", " << route;
        }
    }
}

}  // namespace
}  // namespace quorvel
