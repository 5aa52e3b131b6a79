// A 60-second mono speech note: our Ogg/Opus route (own parser, libopus, soxr) against the general
// FFmpeg audio-file loader on the same file. Also prints the peak resident memory each adds while
// decoding the note once, measured in this process: /proc/self/clear_refs resets the peak (VmHWM)
// to the current resident size just before the decode.
#include "bench/support/RatioReporter.h"
#include "core/audio/AudioLoader.h"
#include "engine/AudioFileLoader.h"
#include "tools/fixtures/OggOpusWriter.h"
#include "tools/fixtures/SpeechFixture.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr double noteSeconds = 60.0;

const fs::path& noteFile() {
    static const fs::path file = [] {
        const auto path = fs::temp_directory_path() / ("quorvel-bench-note-" + std::to_string(getpid()) + ".opus");
        quorvel::fixtures::OggOpusOptions options;
        options.bitrate = 24000;
        const auto bytes = quorvel::fixtures::encodeOggOpus(quorvel::fixtures::speech(noteSeconds), options);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }();
    return file;
}

using Loader = std::function<quorvel::Outcome<std::vector<float>>(const fs::path&)>;

const Loader ours = [](const fs::path& file) { return quorvel::AudioLoader::load16kMono(file); };
const Loader ffmpeg = [](const fs::path& file) { return quorvel::engine::loadAudioFile(file); };

void run(benchmark::State& state, const Loader& load) {
    for (auto _ : state) {
        auto samples = load(noteFile());
        if (!samples.hasValue()) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(samples.value().data());
    }
    state.counters["x_realtime"] = benchmark::Counter(noteSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_Load16kMono(benchmark::State& state) {
    run(state, ours);
}
BENCHMARK(BM_Load16kMono)->Unit(benchmark::kMillisecond);

void BM_FFmpegLoader(benchmark::State& state) {
    run(state, ffmpeg);
}
BENCHMARK(BM_FFmpegLoader)->Unit(benchmark::kMillisecond);

std::optional<long> statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

// Runs in a fresh copy of this program, so that no earlier decode has warmed the heap: resets the
// peak resident size to the current one, decodes once, and prints how far the peak rose.
int measurePeakMemory(const std::string& route, const fs::path& file) {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    const auto before = statusKiB("VmRSS");
    const auto samples = (route == "ours" ? ours : ffmpeg)(file);
    const auto peak = statusKiB("VmHWM");
    if (!reset || !before || !peak || !samples.hasValue()) return 1;
    std::printf("%.1f\n", static_cast<double>(*peak - *before) / 1024.0);
    return 0;
}

void printPeakMemory(const char* name, const std::string& route, const fs::path& file) {
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " --peak-memory " + route + " " + file.string();
    std::string output;
    if (FILE* child = popen(command.c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, child)) output += line;
        if (pclose(child) != 0) output.clear();
    }
    if (output.empty()) {
        std::printf("peak memory of %s: not measurable here\n", name);
    } else {
        std::printf("peak memory of %s: %.1f MiB above the resident size before it\n", name, std::stod(output));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--peak-memory") return measurePeakMemory(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    const auto& file = noteFile();
    std::printf("note: %.0f s mono speech, %ju bytes of Ogg Opus\n", noteSeconds, static_cast<std::uintmax_t>(fs::file_size(file)));
    printPeakMemory("load16kMono", "ours", file);
    printPeakMemory("the FFmpeg loader", "ffmpeg", file);
    const int status = quorvel::bench::runWithRatios(argc, argv, {{"BM_Load16kMono", "BM_FFmpegLoader"}});
    fs::remove(file);
    return status;
}
