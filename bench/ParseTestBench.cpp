// The parse test over 2,000 and 100,000 notes, timed per note: a ratio near 1 means the mode grows
// linearly with the number of notes.
#include "bench/support/RatioReporter.h"
#include "core/modes/ParseTestMode.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using quorvel::VoiceNote;

const system_clock::time_point now = system_clock::now();

// Notes of eight chats, a third sent, one every 37 minutes into the past, 3 s to 3 min long.
std::vector<VoiceNote> notes(int count) {
    std::vector<VoiceNote> all;
    all.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        VoiceNote note;
        note.id = "note-" + std::to_string(i);
        note.chat = "Chat " + std::to_string(i % 8);
        note.fromMe = i % 3 == 0;
        note.date = now - minutes(37 * i + i % 11);
        note.duration = 3 + (i * 7) % 180;
        all.push_back(note);
    }
    return all;
}

// Silences standard output while it lives: the mode's own lines would drown the report.
class QuietStandardOutput {
public:
    QuietStandardOutput() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStandardOutput() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// Reports the time per note, so that the two sizes compare directly.
void parseTestPerNote(benchmark::State& state, int count) {
    const auto all = notes(count);
    quorvel::ParseTestTotals totals;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        {
            QuietStandardOutput quiet;
            totals = quorvel::runParseSamples(all, now);
        }
        state.SetIterationTime(duration<double>(steady_clock::now() - start).count() / count);
    }
    state.counters["ok"] = totals.ok;
    state.counters["problems"] = totals.wrongOrUnmatched + totals.unparsed;
}

void BM_ParseTest2000Notes(benchmark::State& state) { parseTestPerNote(state, 2000); }
void BM_ParseTest100000Notes(benchmark::State& state) { parseTestPerNote(state, 100000); }
BENCHMARK(BM_ParseTest2000Notes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseTest100000Notes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_ParseTest100000Notes/iterations:1/manual_time", "BM_ParseTest2000Notes/iterations:3/manual_time"}});
}
