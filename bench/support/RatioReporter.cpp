/*
 * Keeps one time figure per benchmark while the runs pass through to the console reporter, then
 * prints the ratios after the console's own closing output. Pairs are looked up by the full name
 * the library reports, so they must be spelled that way.
 */
#include "bench/support/RatioReporter.h"

#include <cstdio>

namespace quorvel::bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
        // Aggregates such as mean and median are left out. With repetitions, the last one replaces
        // those before it.
        if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
            nanosPerIteration_[run.benchmark_name()] =
                run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    for (const auto& [numerator, denominator] : pairs_) {
        const auto a = nanosPerIteration_.find(numerator);
        const auto b = nanosPerIteration_.find(denominator);
        // A pair is skipped when either side did not run, for example because a filter excluded
        // it.
        if (a == nanosPerIteration_.end() || b == nanosPerIteration_.end() || b->second <= 0) continue;
        std::printf("ratio %s / %s = %.3f\n", numerator.c_str(), denominator.c_str(), a->second / b->second);
    }
}

int runWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace quorvel::bench
