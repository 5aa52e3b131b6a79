// A long voice note (an hour, and four hours, of noise that swells and fades, encoded by opusenc as
// a recorder would) read as the transcriber reads it, window by window, against the whole note
// decoded at once: the peak resident memory each adds to the process and the time each takes. Each
// measurement runs in a child process of its own, so one peak does not hide another.
#include "core/audio/AudioLoader.h"
#include "core/audio/AudioWindows.h"
#include "core/speech/Transcriber.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

struct Measure {
    double peakMB = 0;
    double seconds = 0;
    double windows = 0;
};

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs `body` in a child and returns what it measured: the peak memory it added, its time, and the
// count it returns (negative on failure).
template <class Body>
Measure inChild(Body body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        const long before = peakKiB();
        const auto t0 = std::chrono::steady_clock::now();
        const double count = body();
        Measure measure{static_cast<double>(peakKiB() - before) / 1024.0,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), count};
        if (write(pipeEnds[1], &measure, sizeof measure) != sizeof measure) _exit(1);
        _exit(0);
    }
    close(pipeEnds[1]);
    Measure measure;
    if (read(pipeEnds[0], &measure, sizeof measure) != sizeof measure) measure.windows = -1;
    close(pipeEnds[0]);
    waitpid(child, nullptr, 0);
    return measure;
}

fs::path makeNote(const fs::path& folder, int hours) {
    const auto file = folder / ("note-" + std::to_string(hours) + "h.opus");
    const std::string command = "sox -n -r 16000 -c 1 -b 16 -t wav - synth " + std::to_string(hours * 3600) +
                                " pinknoise tremolo 0.3 90 vol 0.3 2>/dev/null | opusenc --quiet --bitrate 24 - '" +
                                file.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not make the note: %s\n", command.c_str());
        std::exit(1);
    }
    return file;
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("quorvel-long-note-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const auto window = static_cast<std::size_t>(Transcriber::windowSeconds * AudioLoader::sampleRate);
    std::printf("window %.0f s; peak memory added and time, window by window against whole\n", Transcriber::windowSeconds);
    for (const int hours : {1, 4}) {
        const auto note = makeNote(folder, hours);
        const auto windowed = inChild([&] {
            auto windows = AudioWindows::open(note);
            if (!windows.hasValue()) return -1.0;
            double count = 0;
            for (std::size_t from = 0;; from += window, ++count) {
                auto samples = windows.value()->read(from, window);
                if (!samples.hasValue()) return -1.0;
                if (samples.value().empty()) return count;
            }
        });
        const auto whole = inChild([&] {
            const auto samples = AudioLoader::load16kMono(note);
            return samples.hasValue() ? 1.0 : -1.0;
        });
        if (windowed.windows < 0 || whole.windows < 0) {
            std::fprintf(stderr, "decoding the %d-hour note failed\n", hours);
            return 1;
        }
        std::printf("%d h note (%.1f MB): windows %.0f, %.0f MB in %.1f s; whole %.0f MB in %.1f s; memory ratio %.1fx, time ratio %.2f\n",
                    hours, static_cast<double>(fs::file_size(note)) / 1e6, windowed.windows, windowed.peakMB,
                    windowed.seconds, whole.peakMB, whole.seconds, whole.peakMB / std::max(windowed.peakMB, 1.0),
                    windowed.seconds / whole.seconds);
    }
    fs::remove_all(folder);
    return 0;
}
