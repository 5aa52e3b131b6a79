#pragma once

#include "core/speech/SpeechEngine.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// What follows "--bench" on the command line.
struct BenchArguments {
    static constexpr std::int64_t defaultCount = 8;

    std::optional<std::string> model;  // absent: the default model
    std::int64_t count = defaultCount;
    std::optional<std::string> error;  // set when the arguments cannot be used

    static BenchArguments parse(const std::vector<std::string_view>& arguments);
};

// The "--bench" mode: transcribes the newest voice notes of WhatsApp's database, one line each, and
// a total with the real-time factor. Returns the exit status.
int runBench(int argc, char** argv);

// The benchmark itself, on any engine.
QCoro::Task<int> runBenchmark(BenchArguments arguments, std::shared_ptr<SpeechEngine> engine);

}  // namespace quorvel
