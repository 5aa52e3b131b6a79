// With the base model's dimensions (large-v3-turbo's with QUORVEL_BENCH_LARGE=1, minutes and
// 3.5 GB of disk): peak resident memory of a process that prepares a model file, and of one that
// loads the prepared bundle and transcribes a note, against the size of the file; and the time to
// load a prepared bundle against the time to prepare it.
#include "bench/support/RatioReporter.h"
#include "engine/ModelFile.h"
#include "engine/PreparedBundle.h"
#include "engine/WhisperPipeline.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <sys/resource.h>

namespace {

using namespace quorvel;

constexpr const char* childFlag = "--peak-memory-child";
constexpr const char* prepareChildFlag = "--prepare-child";

bool large() {
    const char* value = std::getenv("QUORVEL_BENCH_LARGE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

struct Files {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quorvel-memory-bench-" + std::to_string(::getpid()));
    std::filesystem::path model = folder / "ggml-base.bin";
    std::filesystem::path bundle = folder / ("openai_whisper-base." + std::string(engine::preparedBundleExtension));

    Files() {
        std::filesystem::create_directories(folder);
        fixtures::RandomModelSpec spec;
        spec.hparams = large() ? fixtures::RandomModelSpec::largeV3TurboDimensions() : fixtures::RandomModelSpec::baseDimensions();
        fixtures::writeRandomModel(model, spec);
        engine::preparedBundle::write(engine::WhisperModel::prepare(engine::ModelFile::open(model)), bundle);
    }
    ~Files() { std::filesystem::remove_all(folder); }
};

const Files& files() {
    static const Files shared;
    return shared;
}

void BM_PrepareBundle(benchmark::State& state) {
    const auto target = files().folder / "prepared.qvmodel";
    for (auto _ : state) engine::preparedBundle::write(engine::WhisperModel::prepare(engine::ModelFile::open(files().model)), target);
}

void BM_LoadBundle(benchmark::State& state) {
    for (auto _ : state) {
        engine::WhisperPipeline pipeline("openai_whisper-base", engine::preparedBundle::map(files().bundle));
        benchmark::DoNotOptimize(&pipeline);
    }
}

// Runs the child below in a fresh process and reads its figures.
void BM_PeakResidentMemory(benchmark::State& state) {
    double peak = 0, weights = 0, before = 0;
    for (auto _ : state) {
        const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " + childFlag + " " + files().bundle.string();
        std::FILE* child = ::popen(command.c_str(), "r");
        if (child == nullptr || std::fscanf(child, "%lf %lf %lf", &peak, &weights, &before) != 3) state.SkipWithError("the child failed");
        if (child) ::pclose(child);
    }
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["weights_MiB"] = weights / 1048576.0;
    state.counters["peak_over_weights"] = weights > 0 ? peak / weights : 0;
    const double file = double(std::filesystem::file_size(files().model));
    state.counters["peak_over_file"] = peak / file;
    state.counters["bundle_over_file"] = double(std::filesystem::file_size(files().bundle)) / file;
    // The same without what the process held before loading the model (its shared libraries).
    state.counters["libraries_MiB"] = before / 1048576.0;
    state.counters["engine_over_weights"] = weights > 0 ? (peak - before) / weights : 0;
}

std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Loads the bundle, transcribes ten seconds, prints peak resident bytes, prepared weight bytes and
// the resident bytes of the process before loading (its libraries).
int runChild(const char* bundle) {
    const std::uint64_t before = residentBytes();
    engine::WhisperPipeline pipeline("openai_whisper-base", engine::preparedBundle::map(bundle));
    engine::DecodingOptions options;
    options.sampleLength = 30;
    options.temperatureFallbackCount = 0;
    std::vector<float> samples(10 * engine::sampleRate);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * float((i * 7919) % 200) / 200.0f - 0.1f;
    pipeline.transcribe(samples, options, {});
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.0f %.0f %.0f\n", double(usage.ru_maxrss) * 1024.0, double(pipeline.model().weights().totalBytes()),
                double(before));
    return 0;
}

// Prepares the model file into a bundle and prints the peak resident bytes.
int runPrepareChild(const char* model, const char* bundle) {
    engine::preparedBundle::write(engine::WhisperModel::prepare(engine::ModelFile::open(model)), bundle);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.0f\n", double(usage.ru_maxrss) * 1024.0);
    return 0;
}

void BM_PreparingPeakResidentMemory(benchmark::State& state) {
    double peak = 0;
    const auto target = files().folder / "prepared-in-child.qvmodel";
    for (auto _ : state) {
        const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " + prepareChildFlag + " " +
                                    files().model.string() + " " + target.string();
        std::FILE* child = ::popen(command.c_str(), "r");
        if (child == nullptr || std::fscanf(child, "%lf", &peak) != 1) state.SkipWithError("the child failed");
        if (child) ::pclose(child);
    }
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["peak_over_file"] = peak / double(std::filesystem::file_size(files().model));
}

BENCHMARK(BM_PrepareBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreparingPeakResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], childFlag) == 0) return runChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], prepareChildFlag) == 0) return runPrepareChild(argv[2], argv[3]);
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_LoadBundle", "BM_PrepareBundle"}});
}
