// This engine against faster-whisper (CTranslate2, int8 and float32 products), the fastest CPU peer,
// on the same audio, cores and decoding: greedy, no temperature fallback, no timestamps, the
// language given. Both read the same hub checkpoint (faster-whisper's converted by CTranslate2's
// converter). The language is given to both: faster-whisper detects it with an encoder pass of its
// own, which would time that pass twice on its side only. Each core count runs in a child pinned to that many CPUs, where the rounds take the
// three in turn; it prints each one's real-time factor and the ratios ours / int8 and ours / float32
// on the demo chat's notes and on a 60-second note, and each one's word error rate on the notes;
// with --notes=1 also each note's seconds and text from each of the three.
//
//   build/bench/PeerSpeedBench [--models=tiny,base] [--cores=2,4,8,all] [--rounds=3] [--notes=1]
//
// faster-whisper runs in a virtual environment under the build folder (bench/peer/setup-venv.sh);
// when that cannot be made the bench says so and skips. Not part of the test suite.
#include "core/base/Paths.h"
#include "engine/AudioFileLoader.h"
#include "engine/WhisperEngine.h"
#include "engine/WorkerPool.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WordErrorRate.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

// The build passes both base folders in as macros. The demo home, audio, models and setup logs go
// under peer-bench, while the virtual environment has a folder of its own beside it.
const fs::path buildFolder = QUORVEL_BUILD_FOLDER;
const fs::path peerScripts = fs::path(QUORVEL_SOURCE_FOLDER) / "bench" / "peer";
const fs::path workFolder = buildFolder / "peer-bench";
const fs::path venv = buildFolder / "peer-venv";
constexpr double longNoteSeconds = 60.0;
// The id under which the joined note shares the audio, language and text maps with the demo notes.
// runChild compares ids with it to keep this note's time out of the demo sum.
const std::string longNote = "LONG-60";

// Starts from the defaults and lets each --name=value replace one, the last of a repeated name
// winning. For "--cores=2,4" the equals sign is at 7, so the name is the 5 characters from 2,
// "cores", and the value "2,4". Names without a default are kept too, which is how main receives
// child, on, ours and peer; arguments of another shape are passed over.
std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> values = {{"models", "tiny,base"}, {"cores", "2,4,8,all"}, {"rounds", "3"}, {"notes", "0"}};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) values[argument.substr(2, equals - 2)] = argument.substr(equals + 1);
    }
    return values;
}

// Empty items are dropped, so "2,,4," gives 2 and 4, and an empty list gives nothing for main to
// loop over.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// Reads the affinity mask of the calling process rather than the machine's CPU count, so a run
// under taskset stays within its limits. The numbers ascend but may have gaps, such as 0, 2, 4, so
// callers must index this list instead of counting up from zero.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Both engines take their audio from this path: readSamples loads the file for ours, and
// Peer::transcribe sends its name to the worker.
fs::path samplesFile(const std::string& id) { return workFolder / "audio" / (id + ".f32"); }

// The demo notes as 16 kHz f32 files, and a 60-second note of the English ones one after another.
bool writeAudio() {
    const fs::path home = workFolder / "home";
    fixtures::buildDemoHome(home);
    const fs::path media = Paths::locations(home).mediaRoot / "Media";
    fs::create_directories(workFolder / "audio");
    std::vector<float> joined;
    for (const auto& script : fixtures::demoNoteScripts()) {
        auto samples = engine::loadAudioFile(media / (script.id + ".opus"));
        if (!samples.hasValue()) {
            std::printf("cannot read the demo note %s\n", script.id.c_str());
            return false;
        }
        // The file holds bare floats in the machine's own byte order with no header, so its length
        // is the only record of the sample count.
        std::ofstream(samplesFile(script.id), std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.value().data()), std::streamsize(samples.value().size() * sizeof(float)));
        if (script.language == "en") joined.insert(joined.end(), samples.value().begin(), samples.value().end());
    }
    // Cuts or pads with silence to exactly 960,000 samples (60 × 16,000), because the report
    // divides the long note's time by longNoteSeconds and not by a measured length.
    joined.resize(std::size_t(longNoteSeconds * 16000), 0.0f);
    std::ofstream(samplesFile(longNote), std::ios::binary)
        .write(reinterpret_cast<const char*>(joined.data()), std::streamsize(joined.size() * sizeof(float)));
    return true;
}

std::vector<float> readSamples(const std::string& id) {
    // Opening at the end makes tellg the file size: 640,000 bytes are 160,000 floats, or 10
    // seconds. The seek back to the start must come before the read.
    std::ifstream in(samplesFile(id), std::ios::binary | std::ios::ate);
    std::vector<float> samples(std::size_t(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    return samples;
}

// faster-whisper behind a pipe, pinned to the child's CPUs as the child is.
class Peer {
public:
    // Starts the Python worker with two pipes as its standard input and output, then blocks until
    // its first line; anything but "ready" leaves ready_ false. The worker inherits the CPU mask
    // through fork and exec, so the caller must pin itself before making a Peer.
    Peer(const fs::path& model, unsigned threads) {
        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            dup2(toPeer[0], 0);
            dup2(fromPeer[1], 1);
            // The worker must not keep the parent's ends: while it held a copy of the writing end
            // of its own input, it would never see that input end when the destructor closes it.
            close(toPeer[1]);
            close(fromPeer[0]);
            const std::string python = (venv / "bin" / "python").string(), script = (peerScripts / "faster_whisper_worker.py").string();
            const std::string modelPath = model.string(), threadCount = std::to_string(threads);
            execl(python.c_str(), python.c_str(), script.c_str(), modelPath.c_str(), threadCount.c_str(), nullptr);
            // Reached only when execl fails. _Exit leaves without flushing the output buffers
            // copied by fork, which would print the parent's pending text twice. The parent then
            // reads an empty first line and stays not ready.
            std::_Exit(127);
        }
        // The parent lets go of the worker's ends. If it kept the writing end of fromPeer, a dead
        // worker would not show as end of file and line() would block for good.
        close(toPeer[0]);
        close(fromPeer[1]);
        in_ = fdopen(toPeer[1], "w");
        out_ = fdopen(fromPeer[0], "r");
        ready_ = line() == "ready";
    }
    // Input is closed before the wait, since a worker reading requests until end of input would
    // otherwise never finish and waitpid would hang. The checks cover a constructor that returned
    // early with no pipes or child.
    ~Peer() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    bool ready() const { return ready_; }

    // Seconds and text of one transcription.
    std::pair<double, std::string> transcribe(const std::string& computeType, const std::string& language, const std::string& id) {
        std::fprintf(in_, "%s %s %s\n", computeType.c_str(), language.c_str(), samplesFile(id).c_str());
        // A stream on a pipe is fully buffered, so without the flush the request would stay here
        // while line() waits for its answer.
        std::fflush(in_);
        const std::string answer = line();
        // An answer is fields parted by tabs: seconds first, text after the second tab, and what
        // lies between is ignored. The seconds are the worker's own figure, not the round trip
        // through the pipe. A line with fewer than two tabs, such as the empty one from an ended
        // worker, gives -1 and no text.
        const auto tab = answer.find('\t'), second = answer.find('\t', tab + 1);
        if (tab == std::string::npos || second == std::string::npos) return {-1.0, {}};
        return {std::atof(answer.substr(0, tab).c_str()), answer.substr(second + 1)};
    }

private:
    // Returns the line without its newline, or whatever came before end of file. The character is
    // held in an int so that EOF stays distinct from the byte 0xFF, which a char could confuse
    // with it.
    std::string line() {
        std::string text;
        for (int c; out_ && (c = std::fgetc(out_)) != EOF && c != '\n';) text += char(c);
        return text;
    }
    pid_t child_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    bool ready_ = false;
};

// Sorts its own copy, so the caller's times keep their order. An even count takes the upper middle
// value: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// One model on the first `cores` CPUs: the rounds, then the figures.
int runChild(const std::string& model, unsigned cores, int rounds, bool eachNote, const fs::path& ourFolder, const fs::path& peerFolder) {
    const auto cpus = allowedCpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < cores && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
    // Must come before the Peer and the pipeline are made: processes and threads started from here
    // on inherit the mask, while threads already running would keep the old one.
    sched_setaffinity(0, sizeof(set), &set);
    // Side by side both run at normal priority.
    setenv(engine::WorkerPool::priorityVariable, "normal", 1);

    Peer peer(peerFolder, cores);
    if (!peer.ready()) {
        std::printf("%s, %u cores: faster-whisper did not start\n", model.c_str(), cores);
        return 1;
    }
    auto pipeline = engine::whisperEngine::createPipeline(engine::ModelFolder{ourFolder}, {}, {});
    if (!pipeline.hasValue() || !pipeline.value()) {
        std::printf("%s: the engine cannot load %s\n", model.c_str(), ourFolder.c_str());
        return 1;
    }
    engine::DecodingOptions decoding;
    decoding.temperatureFallbackCount = 0;
    // Gives the same pair as Peer::transcribe, so the rounds can treat the three alike. Only the
    // transcribe call lies between the clock readings; joining the parts is not timed. A failed
    // transcription still counts its time and returns empty text, which the error rate then scores
    // as missing words.
    const auto ours = [&](const std::vector<float>& samples, const std::string& language) {
        decoding.language = language;
        const auto start = std::chrono::steady_clock::now();
        auto result = pipeline.value()->transcribe(samples, decoding, {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string text;
        if (result.hasValue()) {
            for (const auto& part : result.value()) text += part.text;
        }
        return std::pair(seconds, text);
    };

    const auto scripts = fixtures::demoNoteScripts();
    std::map<std::string, std::vector<float>> audio;
    std::map<std::string, std::string> languages = {{longNote, "en"}};
    double demoSeconds = 0;
    for (const auto& script : scripts) {
        audio[script.id] = readSamples(script.id);
        languages[script.id] = script.language;
        // Sums the demo notes only; the long note is added to the audio map after this loop and
        // has its own length in the report.
        demoSeconds += double(audio[script.id].size()) / 16000.0;
    }
    audio[longNote] = readSamples(longNote);
    const char* engines[] = {"ours", "int8", "float32"};
    // Warm-up: the first pass of each pays for its buffers.
    const std::string& first = scripts.front().id;
    ours(audio[first], languages[first]);
    peer.transcribe("int8", languages[first], first);
    peer.transcribe("float32", languages[first], first);

    std::map<std::string, std::vector<double>> demoTimes, longTimes;
    std::map<std::string, std::map<std::string, std::vector<double>>> noteTimes;
    std::map<std::string, std::map<std::string, std::string>> texts;
    for (int round = 0; round < rounds; ++round) {
        std::map<std::string, double> demo;
        for (const auto& [id, samples] : audio) {
            // The order turns round by round, so no one always runs on a cache the other warmed.
            for (int k = 0; k < 3; ++k) {
                // Round 0 runs ours, int8, float32; round 1 int8, float32, ours; round 2 float32,
                // ours, int8. Three rounds therefore give each engine every place once, and a
                // multiple of three keeps that balance.
                const std::string who = engines[(k + round) % 3];
                const auto [seconds, text] = who == "ours" ? ours(samples, languages[id]) : peer.transcribe(who, languages[id], id);
                // Each round overwrites the text, so the error rates and the printed notes come
                // from the last round, while the times are kept from all of them.
                texts[who][id] = text;
                noteTimes[who][id].push_back(seconds);
                if (id == longNote) {
                    longTimes[who].push_back(seconds);
                } else {
                    demo[who] += seconds;
                }
            }
        }
        // One total per engine and round: the median is later taken over whole passes through the
        // demo notes, not over single notes.
        for (const auto& [who, seconds] : demo) demoTimes[who].push_back(seconds);
    }

    // The real-time factor is the median time over the audio length: 3 s for the 60 s note is
    // 0.05. Against a peer's 6 s the ratio is 0.5, so below 1 means ours is faster. At least one
    // round must have run, as at() throws for an engine without times.
    const auto report = [&](const char* what, double audioSeconds, const std::map<std::string, std::vector<double>>& times) {
        const double o = median(times.at("ours")), i = median(times.at("int8")), f = median(times.at("float32"));
        std::printf("%s, %u cores (taskset %d-%d), %s (%.1f s): real-time factor ours %.4f, faster-whisper int8 %.4f, float32 %.4f; "
                    "ratio ours / int8 = %.3f, ours / float32 = %.3f\n",
                    model.c_str(), cores, cpus.front(), cpus[std::min<std::size_t>(cores, cpus.size()) - 1], what, audioSeconds,
                    o / audioSeconds, i / audioSeconds, f / audioSeconds, o / i, o / f);
    };
    report("demo notes", demoSeconds, demoTimes);
    report("60 s note", longNoteSeconds, longTimes);
    for (const char* who : engines) {
        // Words and errors are summed before dividing, so long notes weigh more: one error in 10
        // words and none in 90 gives 0.01, not the mean of the two rates, 0.05.
        std::size_t words = 0, errors = 0;
        for (const auto& script : scripts) {
            if (script.twoVoices) continue;
            const auto reference = fixtures::scoredWords(script.words);
            words += std::size_t(reference.size());
            errors += fixtures::wordErrors(reference, fixtures::scoredWords(texts[who][script.id]));
        }
        std::printf("%s, %u cores: word error rate %s %.3f over the notes of one voice\n", model.c_str(), cores, who,
                    double(errors) / double(words));
    }
    if (eachNote) {
        for (const auto& [id, samples] : audio) {
            std::printf("%s, %u cores, %s (%.1f s, %s):\n", model.c_str(), cores, id.c_str(), double(samples.size()) / 16000.0,
                        languages[id].c_str());
            for (const char* who : engines) {
                std::printf("  %-7s %.3f s  %s\n", who, median(noteTimes[who][id]), texts[who][id].c_str());
            }
        }
    }
    std::fflush(stdout);
    return 0;
}

// Runs this program again for one core count, so that the narrowed CPU mask, the priority variable
// and the loaded model end with that process and the next count starts from the parent's full
// mask. Returns the child's exit code, or 1 if a signal ended it.
int spawnChild(const std::string& model, unsigned cores, const std::string& rounds, const std::string& notes, const fs::path& ourFolder,
               const fs::path& peerFolder) {
    const pid_t child = fork();
    if (child == 0) {
        // The link names the running binary itself, whatever argv[0] says and whichever folder the
        // bench was started from.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string args[] = {"--child=" + model, "--on=" + std::to_string(cores), "--rounds=" + rounds, "--notes=" + notes,
                                    "--ours=" + ourFolder.string(), "--peer=" + peerFolder.string()};
        execl(self.c_str(), self.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(), args[5].c_str(),
              nullptr);
        std::_Exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto values = options(argc, argv);
    // "child" has no default, so only spawnChild's command line brings it here. The branch comes
    // before writeAudio because a child reads the files its parent has already written.
    if (values.count("child")) {
        return runChild(values.at("child"), unsigned(std::stoi(values.at("on"))), std::stoi(values.at("rounds")), values.at("notes") == "1",
                        values.at("ours"), values.at("peer"));
    }
    if (!writeAudio()) return 1;
    const unsigned all = unsigned(allowedCpus().size());
    for (const auto& model : split(values.at("models"))) {
        const fs::path peerFolder = workFolder / "models" / ("faster-whisper-" + model);
        const fs::path log = workFolder / ("setup-" + model + ".log");
        // The quotes keep paths with spaces in one piece. The script receives the environment
        // folder, the model name and the folder for the converted model, and both its output
        // streams go to the log.
        const std::string setup = "bash '" + (peerScripts / "setup-venv.sh").string() + "' '" + venv.string() + "' '" + model + "' '" +
                                  peerFolder.string() + "' > '" + log.string() + "' 2>&1";
        if (std::system(setup.c_str()) != 0) {
            std::printf("PeerSpeedBench skipped: the Python environment for faster-whisper (%s) or its %s model could not be made; see %s\n",
                        venv.c_str(), model.c_str(), log.c_str());
            // Zero, so that a machine without the Python environment counts as skipped rather than
            // failed. The models still to come are dropped as well.
            return 0;
        }
        const auto ourFolder = engine::whisperEngine::download(model, workFolder / "models", {}, {});
        if (!ourFolder.hasValue()) {
            std::printf("PeerSpeedBench skipped: the engine's %s model could not be downloaded (%s)\n", model.c_str(),
                        ourFolder.isError() ? ourFolder.error().description.c_str() : "cancelled");
            return 0;
        }
        for (const auto& count : split(values.at("cores"))) {
            const unsigned cores = count == "all" ? all : unsigned(std::stoi(count));
            // Counts above the allowed CPUs are left out: with 4 CPUs the default list runs 2, 4,
            // and then 4 again for "all".
            if (cores > all) continue;
            // The exit code is not used, so a count that fails prints its reason and the remaining
            // ones still run.
            spawnChild(model, cores, values.at("rounds"), values.at("notes"), ourFolder.value(), peerFolder);
        }
    }
    return 0;
}
