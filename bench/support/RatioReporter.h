#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

// Console output plus, at the end, the ratio of each named pair of benchmarks measured in the same
// run: "ratio <numerator> / <denominator> = x".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> nanosPerIteration_;
};

// Runs every registered benchmark with a RatioReporter; the body of a bench program's main.
int runWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace quorvel::bench
