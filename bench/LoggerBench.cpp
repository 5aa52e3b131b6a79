// The cost of one log line against the least it can cost: one unbuffered write of the same bytes.
#include "bench/support/RatioReporter.h"
#include "core/base/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string message = "note 1a2b3c4d: transcribed 12.4 s of audio in 0.82 s (openai_whisper-base)";

// The process id keeps runs at the same time apart, and name keeps the two benchmarks of one run
// apart.
std::filesystem::path scratchFile(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string("quorvel-bench-") + name + "-" + std::to_string(getpid()));
}

void BM_LoggerWrite(benchmark::State& state) {
    const auto path = scratchFile("logger");
    {
        // The inner block destroys the logger before its file and the backup are removed.
        quorvel::Logger logger(path);
        for (auto _ : state) logger.write(message);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(quorvel::Logger::backupPath(path));
}
BENCHMARK(BM_LoggerWrite);

void BM_RawWrite(benchmark::State& state) {
    const auto path = scratchFile("raw");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Put together once before the loop, so that the loop times the write alone. The fixed stamp
    // stands in for the one a log line starts with.
    const std::string line = "[2026-12-13 20:20:10.123] " + message + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    std::filesystem::remove(path);
}
BENCHMARK(BM_RawWrite);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_LoggerWrite", "BM_RawWrite"}});
}
