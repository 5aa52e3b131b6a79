/*
 * Runs the ffmpeg command-line tool and compares audio sample by sample. Decoding collects
 * ffmpeg's raw float output from its standard output into a vector, and a failed or overlong run
 * ends in an exception that carries ffmpeg's own error text. Alignment tries each lag in a window
 * and keeps the one whose overlap has the highest signal-to-noise ratio.
 */
#include "tests/support/AudioCompare.h"

#include <QProcess>
#include <QStringList>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorvel::test {

namespace {

QStringList toArguments(const std::vector<std::string>& arguments) {
    // With -nostdin ffmpeg doesn't wait for input, and -y lets it overwrite an output file without
    // asking.
    QStringList list{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    return list;
}

// Pairs reference[i] with actual[i + lag] and skips indices outside `actual`. With reference {0,
// 1, 0}, actual {0, 0, 1} and lag 1, the two remaining pairs match, so the result is infinite.
double overlapSnr(std::span<const float> reference, std::span<const float> actual, int lag) {
    double signal = 0;
    double noise = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const auto j = static_cast<std::ptrdiff_t>(i) + lag;
        if (j < 0 || j >= static_cast<std::ptrdiff_t>(actual.size())) continue;
        const double r = reference[i];
        const double d = r - actual[static_cast<std::size_t>(j)];
        signal += r * r;
        noise += d * d;
    }
    return noise == 0 ? INFINITY : 10 * std::log10(signal / noise);
}

}  // namespace

std::vector<float> ffmpegDecode16kMono(const std::filesystem::path& file, const std::string& filter, bool opus) {
    // FFmpeg with the reference Opus decoder: its own Opus decoder strays far from it on speech.
    std::vector<std::string> arguments;
    // Placed before -i, the codec option selects the input's decoder, not an output encoder.
    if (opus) arguments.insert(arguments.end(), {"-c:a", "libopus"});
    arguments.insert(arguments.end(), {"-i", file.string()});
    if (filter.empty()) {
        arguments.insert(arguments.end(), {"-ac", "1"});
    } else {
        // No -ac is passed here, so the filter itself must leave a single channel; otherwise the
        // returned floats would be interleaved channels.
        arguments.insert(arguments.end(), {"-af", filter});
    }
    arguments.insert(arguments.end(), {"-ar", "16000", "-f", "f32le", "pipe:1"});
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", toArguments(arguments));
    if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitCode() != 0) {
        throw std::runtime_error("ffmpeg could not decode " + file.string() + ": " + ffmpeg.readAllStandardError().toStdString());
    }
    const QByteArray output = ffmpeg.readAllStandardOutput();
    // Integer division drops an incomplete last sample: 10 bytes give 2 floats, and 8 bytes are
    // copied.
    std::vector<float> samples(static_cast<std::size_t>(output.size()) / sizeof(float));
    std::memcpy(samples.data(), output.constData(), samples.size() * sizeof(float));
    return samples;
}

bool runFfmpeg(const std::vector<std::string>& arguments) {
    return QProcess::execute("ffmpeg", toArguments(arguments)) == 0;
}

Alignment align(std::span<const float> reference, std::span<const float> actual, int maxLag) {
    Alignment best{0, -INFINITY};
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        const double snr = overlapSnr(reference, actual, lag);
        // The strict comparison keeps the smallest lag among equal results.
        if (snr > best.snrDb) best = {lag, snr};
    }
    return best;
}

void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quorvel::test
