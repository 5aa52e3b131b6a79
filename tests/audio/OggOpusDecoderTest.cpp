/*
 * Builds Ogg/Opus streams page by page and checks the decoder in stages: parsing, packet
 * durations, the CAF container, direct decoding, decoding a window, and decode(), which joins
 * them. Parsing tests go through parsed() or parseError(), depending on whether they expect a
 * stream or an error. The decoding tests compare samples with referenceDecode(), which uses
 * libopus and soxr without the code under test. Positions and durations count 48 kHz frames, while
 * decoded output is 16 kHz mono, so three frames make one sample.
 */
#include "core/audio/OggOpusDecoder.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/OggOpusWriter.h"
#include "tools/fixtures/WavFile.h"

#include <gtest/gtest.h>

#include <opus.h>
#include <soxr.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace quorvel {
namespace {

using namespace fixtures;
using OggOpusDecoder::DecodeError;
using OggOpusDecoder::PacketEntry;
using OggOpusDecoder::ParsedStream;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// A stream's two header pages, as every test file starts.
OggWriter headers(int channels = 1, int preSkip = 312, std::int16_t gain = 0) {
    OggWriter writer;
    writer.addPage({opusHead(channels, preSkip, gain)}, beginningOfStream);
    writer.addPage({opusTags()});
    return writer;
}

// For input that must parse. An error is reported and an empty stream returned, so the caller's
// own checks still run.
ParsedStream parsed(const Bytes& bytes) {
    auto result = OggOpusDecoder::parse(bytes);
    if (auto* error = std::get_if<DecodeError>(&result)) ADD_FAILURE() << error->description();
    return std::get_if<ParsedStream>(&result) ? std::get<ParsedStream>(result) : ParsedStream{};
}

// For input that must fail. Success gives nullopt, which does not equal an expected error, so a
// stream accepted by mistake fails the comparison.
std::optional<DecodeError> parseError(const Bytes& bytes) {
    auto result = OggOpusDecoder::parse(bytes);
    if (auto* error = std::get_if<DecodeError>(&result)) return *error;
    return std::nullopt;
}

TEST(DecodeErrorTest, DescriptionsAndEquality) {
    const std::pair<DecodeError, std::string> cases[] = {
        {DecodeError::fileNotFound("note.opus"), "Audio file not found (note.opus)"},
        {DecodeError::unsupportedChannels(6), "Unsupported Opus channel count (6)"},
        {DecodeError::corruptStream("lost OggS sync at byte 47"), "Corrupt Ogg/Opus audio (lost OggS sync at byte 47)"},
        {DecodeError::notOgg(), "Not an Ogg audio file"},
        {DecodeError::notOpus(), "Ogg stream is not Opus audio"},
        {DecodeError::emptyAudio(), "Audio file contains no playable frames"},
        {DecodeError::converterUnavailable(), "System Opus audio decoder unavailable"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // The text and the kind must both survive the change to a plain Error, since callers such
        // as AudioLoader see just that form.
        const Error generic = error.toError();
        EXPECT_EQ(generic.description, text);
        EXPECT_TRUE(DecodeError::matches(generic, error.kind()));
    }
    // Equality includes the value carried: 6 channels and 0 channels are the same kind of error
    // but not equal.
    EXPECT_EQ(DecodeError::unsupportedChannels(6), DecodeError::unsupportedChannels(6));
    EXPECT_NE(DecodeError::unsupportedChannels(6), DecodeError::unsupportedChannels(0));
    EXPECT_NE(DecodeError::notOgg(), DecodeError::notOpus());
    EXPECT_FALSE(DecodeError::matches(DecodeError::notOgg().toError(), DecodeError::Case::notOpus));
}

TEST(OggOpusParseTest, RejectsWhatIsNotAnOggOpusStream) {
    // OpusHead is 19 bytes here, so this one is a single byte too short.
    auto head18 = opusHead(1, 0, 0);
    head18.pop_back();
    auto vorbis = Bytes{0x01, 'v', 'o', 'r', 'b', 'i', 's'};
    // Padded well past 19 bytes, so that the wrong signature is the reason for the refusal, not
    // the length.
    vorbis.resize(30, 0);
    const auto wav = wavFile(std::vector<float>(100, 0.1f), 16000, 1);
    const auto valid = headers().bytes();

    OggWriter vorbisFile, shortHead, zeroChannels, sixChannels, endsEarly, openPacketAtEnd;
    vorbisFile.addPage({vorbis}, beginningOfStream);
    shortHead.addPage({head18}, beginningOfStream);
    zeroChannels.addPage({opusHead(0, 0, 0)}, beginningOfStream);
    sixChannels.addPage({opusHead(6, 0, 0)}, beginningOfStream);
    // The stream begins and ends on a page without packets, so the valid OpusHead on the next page
    // comes too late.
    endsEarly.addPage({}, beginningOfStream | endOfStream);
    endsEarly.addPage({opusHead(1, 0, 0)});
    // A length value of 255 means that the packet goes on. With no further page it stays open, and
    // the parser has no first packet to judge.
    openPacketAtEnd.addPage({filled(255, 'x')}, beginningOfStream, 0, LastPacket::continues);
    auto garbageSecondPage = headers().bytes();
    // 27 bytes of page header, one length byte and 19 bytes of OpusHead make 47.
    garbageSecondPage.resize(47);  // just the identification page
    // Forty bytes are more than a page header needs, so this is a lost page start and not merely a
    // short end.
    garbageSecondPage.insert(garbageSecondPage.end(), 40, 0xAB);

    const struct {
        const char* name;
        Bytes input;
        DecodeError expected;
    } cases[] = {
        {"26 bytes", Bytes(valid.begin(), valid.begin() + 26), DecodeError::notOgg()},
        {"WAV file", wav, DecodeError::notOgg()},
        {"Vorbis header", vorbisFile.bytes(), DecodeError::notOpus()},
        {"18-byte OpusHead", shortHead.bytes(), DecodeError::notOpus()},
        {"channel count 0", zeroChannels.bytes(), DecodeError::unsupportedChannels(0)},
        {"channel count 6", sixChannels.bytes(), DecodeError::unsupportedChannels(6)},
        {"end of stream before any packet", endsEarly.bytes(), DecodeError::notOpus()},
        {"input ends inside the first packet", openPacketAtEnd.bytes(), DecodeError::notOpus()},
        {"garbage where the second page starts", garbageSecondPage, DecodeError::corruptStream("lost OggS sync at byte 47")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseError(c.input), c.expected) << c.name;
    }
    EXPECT_EQ(parseError(sixChannels.bytes())->description(), "Unsupported Opus channel count (6)");
}

TEST(OggOpusParseTest, ReadsHeaderFieldsPacketsAndEndGranule) {
    // Unequal values with a negative gain, so that swapped fields, a wrong byte order or a lost
    // sign would show.
    auto head19 = opusHead(2, 3840, -256);
    OggWriter writer;
    writer.addPage({head19}, beginningOfStream);
    writer.addPage({opusTags()});
    // 300 bytes need two length values, 255 + 45. The position 1000 is on a page that does not end
    // the stream, so it must not become eosGranule.
    writer.addPage({filled(3, 1), filled(300, 2)}, 0, 1000);
    writer.addPage({filled(5, 3)}, endOfStream, 4800);

    const auto stream = parsed(writer.bytes());
    EXPECT_EQ(stream.channels, 2);
    EXPECT_EQ(stream.preSkip, 3840);
    EXPECT_EQ(stream.outputGain, -256);
    EXPECT_EQ(stream.packets, (std::vector<Bytes>{filled(3, 1), filled(300, 2), filled(5, 3)}));
    EXPECT_EQ(stream.eosGranule, 4800u);
}

// Parsing accepts a stream without audio; it is decode() that reports emptyAudio, as
// NoPlayablePacketsIsEmptyAudio shows.
TEST(OggOpusParseTest, OnlyTheIdentificationHeaderGivesAnEmptyStream) {
    OggWriter writer;
    writer.addPage({opusHead(1, 0, 0)}, beginningOfStream);
    const auto stream = parsed(writer.bytes());
    EXPECT_TRUE(stream.packets.empty());
    EXPECT_FALSE(stream.eosGranule);
}

TEST(OggOpusParseTest, PacketsAcrossPages) {
    // A 510-byte packet split over two pages comes out whole.
    auto split = headers();
    // The last length value is 255, so the second packet stays open at the page's end.
    split.addPage({filled(1, 9), filled(255, 7)}, 0, 0, LastPacket::continues);
    // The flag says that the page starts in the middle of a packet, so its 255 bytes join the
    // earlier 255.
    split.addPage({filled(255, 7)}, continuedPacket);
    EXPECT_EQ(parsed(split.bytes()).packets, (std::vector<Bytes>{filled(1, 9), filled(510, 7)}));

    // Without the continued-packet flag the unfinished bytes are dropped; the next packet starts clean.
    auto dropped = headers();
    dropped.addPage({filled(255, 7)}, 0, 0, LastPacket::continues);
    dropped.addPage({filled(4, 8)});
    EXPECT_EQ(parsed(dropped.bytes()).packets, (std::vector<Bytes>{filled(4, 8)}));

    // An empty packet counts as a packet (here: it stands in for the comment header) but is not kept.
    OggWriter empties;
    empties.addPage({opusHead(1, 0, 0)}, beginningOfStream);
    empties.addPage({Bytes{}, filled(2, 1), Bytes{}, filled(3, 2)});
    EXPECT_EQ(parsed(empties.bytes()).packets, (std::vector<Bytes>{filled(2, 1), filled(3, 2)}));
}

TEST(OggOpusParseTest, WhereTheStreamEnds) {
    const Bytes garbage(64, 0xAB);

    // The end-of-stream flag is final: the garbage after it is not an error, and the valid page
    // behind it is not read.
    auto afterEnd = headers();
    afterEnd.addPage({filled(4, 1)}, endOfStream, 960);
    afterEnd.addBytes(garbage);
    afterEnd.addPage({filled(4, 2)});
    EXPECT_EQ(parsed(afterEnd.bytes()).packets, (std::vector<Bytes>{filled(4, 1)}));

    // Losing sync after audio has been found ends the stream and keeps what was read. Garbage
    // straight after the identification page is an error instead, as tested above.
    auto damagedTail = headers();
    damagedTail.addPage({filled(4, 1)});
    damagedTail.addBytes(garbage);
    EXPECT_EQ(parsed(damagedTail.bytes()).packets, (std::vector<Bytes>{filled(4, 1)}));

    auto truncated = headers();
    truncated.addPage({filled(10, 1), filled(10, 2)});
    Bytes cut = truncated.bytes();
    // The cut takes half of the second 10-byte packet. The first is complete and is kept although
    // its page is not.
    cut.resize(cut.size() - 5);
    EXPECT_EQ(parsed(cut).packets, (std::vector<Bytes>{filled(10, 1)}));

    auto allOnes = headers();
    // In Ogg, a position with all bits set means that no packet ends on the page, so it must count
    // as no end position and not as a huge length.
    allOnes.addPage({filled(4, 1)}, endOfStream, UINT64_MAX);
    EXPECT_FALSE(parsed(allOnes.bytes()).eosGranule);
}

TEST(OggOpusParseTest, OtherLogicalStreams) {
    // A different serial number makes this page part of another stream. It has no beginning flag,
    // which is what sets it apart from the chained one below.
    OggWriter other(0xDEAD);
    other.addPage({filled(6, 0xEE)});
    OggWriter chained(0xBEEF);
    chained.addPage({opusHead(2, 0, 0)}, beginningOfStream);
    chained.addPage({filled(6, 0xCC)});

    auto writer = headers();
    writer.addBytes(other.bytes());  // interleaved page of another stream: skipped
    writer.addPage({filled(4, 1)});
    writer.addBytes(chained.bytes());  // a new stream begins: the note ends here
    writer.addPage({filled(4, 2)});

    const auto stream = parsed(writer.bytes());
    // The chained stream's header says 2 channels and must not replace the first one's.
    EXPECT_EQ(stream.channels, 1);
    EXPECT_EQ(stream.packets, (std::vector<Bytes>{filled(4, 1)}));
}

TEST(OggOpusParseTest, PacketFrameCount) {
    // The first byte holds the configuration in its top five bits and the frame code in the low
    // two. For 0x0B that is configuration 1, 20 ms or 960 frames, and code 3, where the next byte
    // gives the count: 3 × 960 = 2880. A packet whose duration cannot be read counts as 0.
    const struct {
        Bytes packet;
        std::uint32_t frames;
    } cases[] = {
        {{}, 0},
        {{0xF8}, 960},              // CELT 20 ms, one frame
        {{0x0B, 0x03}, 2880},       // SILK 20 ms, code 3 with three frames
        {{0x03}, 0},                // code 3 without its count byte
        {{0x68}, 960},              // hybrid 20 ms
        {{0x60}, 480},              // hybrid 10 ms
        {{0x00}, 480},              // SILK 10 ms
        {{0x19}, 5760},             // SILK 60 ms, code 1: two frames
        {{0x82}, 240},              // CELT 2.5 ms, code 2: two frames
        {{0xFB, 0xC0 | 0x05}, 4800},  // count from the low six bits only
    };
    for (const auto& c : cases) {
        // An empty packet has no first byte to print, so -1 stands in for it.
        EXPECT_EQ(OggOpusDecoder::packetFrameCount(c.packet), c.frames) << "TOC " << (c.packet.empty() ? -1 : c.packet[0]);
    }
}

// Gives the packets one common duration without looking at their first bytes, so the caller must
// pass the real one. Tests with other durations build their own entries.
std::vector<PacketEntry> entriesOf(const std::vector<Bytes>& packets, std::uint32_t frames) {
    std::vector<PacketEntry> entries;
    for (const auto& packet : packets) entries.push_back({packet, frames});
    return entries;
}

// Turns spaced hex text into bytes. Spaces may stand only between whole bytes, because two
// characters are read at a time; the index moves by one for a space and by two for a byte.
Bytes hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// With one common duration the description holds it (0x3C0 = 960), and the table lists just the
// sizes, 3 and 2. The valid frames are 2 × 960 - 312 = 1608, or 0x648. The data chunk's size is 9:
// four bytes ahead of the packets and the five bytes of the packets themselves.
TEST(MakeCafTest, UniformPacketsByteExact) {
    const std::vector<Bytes> packets{{0xF8, 0x01, 0x02}, {0xF8, 0x03}};
    const auto expected = hex(
        "63616666 0001 0000"
        "64657363 0000000000000020 40E7700000000000 6F707573 00000000 00000000 000003C0 00000001 00000000"
        "70616B74 000000000000001A 0000000000000002 0000000000000648 00000138 00000000 03 02"
        "64617461 0000000000000009 00000000 F80102 F803");
    EXPECT_EQ(OggOpusDecoder::makeCAF(1, 312, std::nullopt, entriesOf(packets, 960)), expected);
}

TEST(MakeCafTest, MixedDurationsListEachPacketsSizeAndDuration) {
    const Bytes big(300, 0xF8), small(127, 0xF8);
    const std::vector<PacketEntry> entries{{big, 960}, {small, 1920}};
    const auto caf = OggOpusDecoder::makeCAF(2, 0, std::nullopt, entries);
    // The file header takes 8 bytes and the chunk header 12, and the field lies 20 bytes into the
    // description, so it starts at 40. Zero there says that durations vary, and the table must
    // then give one after each size.
    const auto framesPerPacket = Bytes(caf.begin() + 40, caf.begin() + 44);
    const auto channels = Bytes(caf.begin() + 44, caf.begin() + 48);
    EXPECT_EQ(framesPerPacket, hex("00000000"));
    EXPECT_EQ(channels, hex("00000002"));
    // Table: 300 → 82 2C, 960 → 87 40, 127 → 7F, 1920 → 8F 00.
    const std::size_t table = 52 + 12 + 24;
    EXPECT_EQ(Bytes(caf.begin() + static_cast<std::ptrdiff_t>(table), caf.begin() + static_cast<std::ptrdiff_t>(table + 7)),
              hex("822C 8740 7F 8F00"));
    EXPECT_EQ(Bytes(caf.begin() + 52 + 4, caf.begin() + 52 + 12), hex("000000000000001F"));  // pakt size 24 + 7
}

TEST(MakeCafTest, PrimingRemainderAndValidFrames) {
    const std::vector<Bytes> packets(51, Bytes{0xF8, 0x00});  // T = 48960
    // Valid, priming and remainder frames must add up to T. With the end at 48312, 648 frames are
    // cut at the end, and 48312 - 312 = 48000 stay valid. An end position outside the range from
    // the pre-skip to T is ignored, leaving 48960 - 312 = 48648. A pre-skip beyond T is held to
    // 48960, so nothing stays valid.
    const struct {
        int preSkip;
        std::optional<std::uint64_t> endGranule;
        std::int64_t valid;
        std::int32_t priming, remainder;
    } cases[] = {
        {312, 48312, 48000, 312, 648},
        {312, std::nullopt, 48648, 312, 0},
        {312, 312, 48648, 312, 0},     // end at the priming: no end trimming
        {312, 48961, 48648, 312, 0},   // end beyond T: no end trimming
        {60000, 48312, 0, 48960, 0},  // pre-skip beyond T
    };
    for (const auto& c : cases) {
        const auto caf = OggOpusDecoder::makeCAF(1, c.preSkip, c.endGranule, entriesOf(packets, 960));
        // CAF stores its numbers with the highest byte first, so each step shifts the value and
        // adds the next byte.
        auto readBE = [&](std::size_t at, int width) {
            std::int64_t value = 0;
            for (int i = 0; i < width; ++i) value = (value << 8) | caf[at + static_cast<std::size_t>(i)];
            return value;
        };
        // The start of the packet table's fields: file header, description chunk with its header,
        // then the table's own chunk header. The packet count comes first, then the three frame
        // counts checked below.
        const std::size_t pakt = 8 + 12 + 32 + 12;
        EXPECT_EQ(readBE(pakt, 8), 51);
        EXPECT_EQ(readBE(pakt + 8, 8), c.valid) << c.preSkip;
        EXPECT_EQ(readBE(pakt + 16, 4), c.priming) << c.preSkip;
        EXPECT_EQ(readBE(pakt + 20, 4), c.remainder) << c.preSkip;
    }
}

// --- Direct decoding, held against an independent reference: whole-file libopus decode, mix-down by
// hand, keep window, one-shot resampling.

constexpr double pi = std::numbers::pi;

// The two channels get different pitches, so a mix that drops one, or counts one twice, cannot
// pass for the average.
std::vector<float> tones(std::size_t frames, int channels) {
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double frequency = c == 0 ? 440.0 : 1230.0;
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(0.4 * std::sin(2 * pi * frequency * static_cast<double>(i) / 48000.0));
        }
    }
    return samples;
}

// The window from keepFrom to keepTo is in 48 kHz frames, and gain is a plain factor, not
// decibels. The whole file is decoded before anything is cut, so the decoder's state at the window
// is the one that the real stream would give.
std::vector<float> referenceDecode(const std::vector<Bytes>& packets, int channels, std::size_t keepFrom,
                                   std::size_t keepTo, double gain) {
    int status = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, channels, &status);
    std::vector<float> all;
    // 5760 frames are 120 ms at 48 kHz, the longest packet that Opus allows.
    std::vector<float> pcm(5760 * static_cast<std::size_t>(channels));
    for (const auto& packet : packets) {
        const int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
        all.insert(all.end(), pcm.begin(), pcm.begin() + n * channels);
    }
    opus_decoder_destroy(decoder);
    std::vector<float> mono;
    // keepTo may lie past the end: SIZE_MAX simply means up to the last decoded frame.
    for (std::size_t i = keepFrom; i < std::min(keepTo, all.size() / static_cast<std::size_t>(channels)); ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += all[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        mono.push_back(static_cast<float>(gain * sum / channels));
    }
    // One sample for three frames, with 64 to spare; the vector is cut afterwards to what the
    // resampler really produced.
    std::vector<float> out(mono.size() / 3 + 64);
    std::size_t produced = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_oneshot(48000, 16000, 1, mono.data(), mono.size(), nullptr, out.data(), out.size(), &produced, nullptr, &quality, nullptr);
    out.resize(produced);
    return out;
}

// Compares just the length that both have, so a missing tail goes unnoticed here and sizes need a
// check of their own.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
}

// Declares 960 frames for each packet, so it suits packets of 20 ms. A failure is reported and
// gives no samples.
std::vector<float> decodeDirect(int channels, int preSkip, std::int16_t gain, std::optional<std::uint64_t> end,
                                const std::vector<Bytes>& packets) {
    const auto entries = entriesOf(packets, 960);
    auto result = OggOpusDecoder::decodeDirect(channels, preSkip, gain, end, entries);
    if (!result.hasValue()) {
        ADD_FAILURE() << result.error().description;
        return {};
    }
    return result.value();
}

TEST(OggOpusDecodeDirectTest, KeepWindowFollowsPreSkipAndEndGranule) {
    // The input is 400 frames short of 51 packets, yet 51 come out, the last one filled up. The
    // end positions below depend on that total, hence the ASSERT.
    const auto packets = encodeOpusPackets(tones(51 * 960 - 400, 1), 1, 960, 32000);  // T = 51 × 960 = 48960
    ASSERT_EQ(packets.size(), 51u);
    const struct {
        const char* name;
        std::optional<std::uint64_t> end;
        std::size_t keepTo;
    } cases[] = {
        {"end granule 48312", 48312, 48312},
        {"no end granule", std::nullopt, 48960},
        {"end at the pre-skip", 312, 48960},
        {"end beyond the packets", 48961, 48960},
    };
    for (const auto& c : cases) {
        const auto samples = decodeDirect(1, 312, 0, c.end, packets);
        const auto reference = referenceDecode(packets, 1, 312, c.keepTo, 1.0);
        // For the end at 48312 this is (48312 - 312) / 3 = 16000 samples. Where the end position
        // is missing or unusable it is (48960 - 312) / 3 = 16216.
        EXPECT_EQ(samples.size(), (c.keepTo - 312) / 3) << c.name;
        EXPECT_LT(maxDifference(samples, reference), 1e-4) << c.name;
    }
}

TEST(OggOpusDecodeDirectTest, StereoIsAveragedAndGainScales) {
    const auto packets = encodeOpusPackets(tones(30 * 960, 2), 2, 960, 32000);
    const auto plain = decodeDirect(2, 312, 0, std::nullopt, packets);
    EXPECT_LT(maxDifference(plain, referenceDecode(packets, 2, 312, SIZE_MAX, 1.0)), 1e-4);

    const auto quieter = decodeDirect(2, 312, -256, std::nullopt, packets);
    ASSERT_EQ(quieter.size(), plain.size());
    // A gain of -256 is -1 dB, so the factor is 10^(-1/20), about 0.891. The louder case below
    // uses 512, or +2 dB, which gives 10^0.1, about 1.259.
    const double factor = std::pow(10.0, -0.05);
    // Looking at one sample in 97 is enough, since the same factor applies to the whole signal.
    for (std::size_t i = 0; i < plain.size(); i += 97) EXPECT_NEAR(quieter[i], factor * plain[i], 1e-5);

    // The mono route with a gain leaves the fast path but must give the same scaled samples.
    const auto monoPackets = encodeOpusPackets(tones(30 * 960, 1), 1, 960, 32000);
    const auto mono = decodeDirect(1, 312, 0, std::nullopt, monoPackets);
    const auto louder = decodeDirect(1, 312, 512, std::nullopt, monoPackets);
    ASSERT_EQ(louder.size(), mono.size());
    for (std::size_t i = 0; i < mono.size(); i += 97) EXPECT_NEAR(louder[i], std::pow(10.0, 0.1) * mono[i], 1e-5);
}

TEST(OggOpusDecodeDirectTest, LongPacketsAndManyPassesJoinWithoutSeams) {
    // 60 ms packets over 10 s: many 16384-frame passes, every join inside the resampler's stream.
    const auto packets = encodeOpusPackets(tones(480000, 1), 1, 2880, 32000);
    std::vector<PacketEntry> entries;
    for (const auto& packet : packets) entries.push_back({packet, OggOpusDecoder::packetFrameCount(packet)});
    ASSERT_EQ(entries.front().frames, 2880u);
    // The end position is the 480000 input frames plus the pre-skip of 312, so exactly ten
    // seconds, or 160000 samples, must remain.
    auto samples = OggOpusDecoder::decodeDirect(1, 312, 0, 480312, entries);
    ASSERT_TRUE(samples.hasValue());
    EXPECT_EQ(samples.value().size(), 160000u);
    EXPECT_LT(maxDifference(samples.value(), referenceDecode(packets, 1, 312, 480312, 1.0)), 1e-4);
}

// A long note is decoded window by window; each window must be the whole decode's samples there.
TEST(OggOpusDecodeRangeTest, WindowsMatchTheWholeDecode) {
    OggOpusOptions options;
    options.channels = 2;
    // Stereo with a gain that is not a whole decibel, so that the windows also have to mix and
    // scale as the whole decode does.
    options.outputGain = -300;
    const auto file = encodeOggOpus(tones(48000 * 12, 2), options);
    const auto parsed = OggOpusDecoder::parse(file);
    ASSERT_TRUE(std::holds_alternative<OggOpusDecoder::ParsedStream>(parsed));
    const auto& stream = std::get<OggOpusDecoder::ParsedStream>(parsed);
    std::vector<PacketEntry> entries;
    for (const auto& packet : stream.packets) entries.push_back({packet, OggOpusDecoder::packetFrameCount(packet)});
    const auto whole = OggOpusDecoder::decode(file);
    ASSERT_TRUE(whole.hasValue());
    ASSERT_EQ(whole.value().size(), 192000u);

    // Start and count are in 16 kHz samples of the finished output, after the pre-skip. The whole
    // note has 12 × 16000 = 192000, so a window of 32000 from 180000 is cut to 12000. A window
    // that starts at the end succeeds with no samples.
    const struct {
        std::size_t from, count, expected;
    } cases[] = {
        {0, 16000, 16000},           // the start, with the pre-skip
        {700, 1000, 1000},           // inside the resampler's lead
        {80001, 32000, 32000},       // mid-packet, far from the start
        {180000, 32000, 12000},      // the end granule cuts it
        {192000, 16000, 0},          // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto window = OggOpusDecoder::decodeRange(stream, entries, c.from, c.count);
        ASSERT_TRUE(window.hasValue()) << window.error().description;
        ASSERT_EQ(window.value().size(), c.expected);
        // Holding the offset to the size keeps the pointer inside the data for the window that
        // starts at the end.
        const std::span<const float> there(whole.value().data() + std::min(c.from, whole.value().size()), c.expected);
        // The tolerance is wider than the 1e-4 used elsewhere, because an Opus decoder that starts
        // in mid-stream lacks the exact state that a whole decode has at that point.
        EXPECT_LT(maxDifference(window.value(), std::vector<float>(there.begin(), there.end())), 2e-3);
    }
}

TEST(OggOpusDecodeDirectTest, DurationsClaimedByPacketsReserveNoMemory) {
    // 200000 two-byte packets that each claim 63 × 60 ms: 3.6e10 frames that no decoder will produce.
    const Bytes packet{0x1B, 0x3F};
    ASSERT_EQ(OggOpusDecoder::packetFrameCount(packet), 181440u);
    const std::vector<PacketEntry> entries(200000, PacketEntry{packet, 181440});
    const auto result = OggOpusDecoder::decodeDirect(1, 312, 0, std::nullopt, entries);
    ASSERT_TRUE(result.isError());
    // The decoder's own complaint about the first packet must be what comes back, not a failed
    // allocation.
    EXPECT_EQ(result.error().description, "Opus decoding failed: corrupted stream");
}

TEST(OggOpusDecodeTest, NoPlayablePacketsIsEmptyAudio) {
    auto onlyHeaders = headers();
    auto zeroDuration = headers();
    // Both packets count as 0 frames, so a file can contain packets and still have nothing to
    // play. It must give the same error as a file with headers alone.
    zeroDuration.addPage({Bytes{0x03}, Bytes{0x0B}}, endOfStream, 312);  // code 3 without a frame count
    for (const auto& file : {onlyHeaders.bytes(), zeroDuration.bytes()}) {
        const auto result = OggOpusDecoder::decode(file);
        ASSERT_TRUE(result.isError());
        EXPECT_TRUE(DecodeError::matches(result.error(), DecodeError::Case::emptyAudio)) << result.error().description;
    }
}

TEST(OggOpusDecodeTest, ParseErrorsReachTheCaller) {
    auto garbage = headers().bytes();
    garbage.resize(47);
    garbage.insert(garbage.end(), 40, 0xAB);
    // The input is the garbage case from the parsing tests; here its message has to arrive
    // unchanged through decode().
    const auto result = OggOpusDecoder::decode(garbage);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().description, "Corrupt Ogg/Opus audio (lost OggS sync at byte 47)");
}

TEST(OggOpusDecodeTest, DecoderFailureFallsBackToCafAndLeavesNoTemporaryFile) {
    // Packets that claim 63 frames of 20 ms exceed Opus's 120 ms limit: every decoder rejects them.
    test::TempDir temp;
    const char* previous = std::getenv("TMPDIR");
    // Copied before setenv, which may overwrite or free the text that getenv pointed to. Later on,
    // previous is used only to tell whether the variable was set.
    const std::string saved = previous ? previous : "";
    // Points temporary files at an empty folder of the test's own, so a file left behind can be
    // seen at the end.
    setenv("TMPDIR", temp.path().c_str(), 1);

    auto writer = headers();
    // The packets claim 63 × 960 = 60480 frames each, so the note does not count as empty and
    // decoding is really attempted. The end position leaves 960 frames after the pre-skip.
    writer.addPage({Bytes{0x0B, 0x3F, 0x00}, Bytes{0x0B, 0x3F, 0x01}}, endOfStream, 312 + 960);
    // The notice about the fallback goes to standard output. Capturing covers just the decode()
    // call and ends when the text is fetched.
    testing::internal::CaptureStdout();
    const auto result = OggOpusDecoder::decode(writer.bytes());
    const std::string output = testing::internal::GetCapturedStdout();

    // Restored before the first ASSERT, which would leave the function on failure and pass the
    // changed variable on to later tests.
    if (previous) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    ASSERT_TRUE(result.isError());
    // This domain shows that the error comes from the second attempt, through the CAF file, and
    // not from the direct decoder.
    EXPECT_EQ(result.error().domain, "AudioFileLoader") << result.error().description;
    EXPECT_NE(output.find("] Opus direct converter failed (Opus decoding failed: corrupted stream); retrying via CAF container"),
              std::string::npos)
        << output;
    // The temporary file must be removed even though loading it failed.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace quorvel
