// parseBubble over 1,000 descriptions of the forms WhatsApp gives voice-note rows, in several
// languages; the figure to watch is the time per description (target: 20 µs at most).
#include "core/chatwindow/VoiceBubble.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Cycles through the eight forms to make 1,000 descriptions, the same ones on each run, so that
// timings of two runs compare the same work.
std::vector<std::string> descriptions() {
    // Each form must take exactly three ints, since all are filled by the same snprintf call. The
    // last one is a photo, so the figure also covers a row that is not a voice note.
    const char* forms[] = {
        "\u200EVoice message, \u200EDuration: %d seconds, %d August at 10:%02d",
        "\u200EYour voice message, \u200EDuration: 1 minute, %d seconds, %d March at 22:%02d, \u200EDelivered",
        "\u200EMensaje de voz, \u200EDuración: %d segundos, %d de agosto a la(s) 9:%02d",
        "\u200EVotre message vocal, \u200EDurée : %d secondes, %d août à 23:%02d, \u200ELu",
        "\u200EReplying to Ora Ti.\nVoice message, \u200EDuration: %d seconds, August %d at 9:%02d\u202FPM",
        "\u200EReplying to You.\nVoice message, \u200EDuration: %d seconds, August %d at 9:%02d\u202FAM.\nQuoted message.\nVoice message, 0:42, see you at 10:30",
        "Timo Varkhold Long Group Sender Name, Voice message, \u200EDuration: %d seconds, May %d at 7:%02d\u202FAM",
        "Photo, %d August %d at 10:%02d",
    };
    std::vector<std::string> all;
    char text[512];
    for (int i = 0; i < 1000; ++i) {
        // The numbers stay in range for seconds (1 to 59), days (1 to 28) and minutes (0 to 59).
        // For i = 61 this takes form 5 with 3, 6 and 1: "Duration: 3 seconds, August 6 at 9:01".
        std::snprintf(text, sizeof text, forms[i % 8], 1 + i % 59, 1 + i % 28, i % 60);
        all.emplace_back(text);
    }
    return all;
}

void BM_ParseBubble(benchmark::State& state) {
    const auto all = descriptions();
    const QRectF table(600, 0, 600, 800);
    const QRectF row(616, 100, 300, 71);
    quorvel::parseBubble(all[0], row, table);  // one-time word lists and patterns
    for (auto _ : state) {
        for (const auto& description : all) benchmark::DoNotOptimize(quorvel::parseBubble(description, row, table));
    }
    // The rate divides the count by the measured time and the inversion flips it, giving seconds
    // per description: 10 iterations in 0.1 s are 0.1 / 10,000, or 10 µs.
    state.counters["us_per_description"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(all.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_ParseBubble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
