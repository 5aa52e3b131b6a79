#include "core/chatwindow/AXTiming.h"

#include "core/base/Logger.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace quorvel {

namespace {

using Totals = AXTiming::Totals;

struct Statistics {
    std::map<std::string, Totals> byLabel;
    AXTiming::Instant windowStart = std::chrono::steady_clock::now();
};

Statistics& statistics() {
    static Statistics shared;
    return shared;
}

// `snprintf` returns the length it wanted, not what it wrote: 600 is cut to the 511 characters
// that fit, and a negative error result gives an empty string.
std::string format(const char* pattern, auto... values) {
    char buffer[512];
    const int length = std::snprintf(buffer, sizeof buffer, pattern, values...);
    return std::string(buffer, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof buffer) - 1)));
}

// `record` ensures a span above zero and at least one call per label, which the divisions need.
// Ten calls taking 20 ms in all over 5 s read as 2.0/s 2.00ms.
void logAndRestart(Statistics& stats, AXTiming::Instant now) {
    const double span = std::chrono::duration<double>(now - stats.windowStart).count();
    std::int64_t calls = 0;
    std::int64_t blocked = 0;
    std::vector<std::pair<std::string, Totals>> labels(stats.byLabel.begin(), stats.byLabel.end());
    for (const auto& [label, totals] : labels) {
        calls += totals.count;
        blocked += totals.nanoseconds;
    }
    // Costliest label first; ties keep the map's label order.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const auto& a, const auto& b) { return a.second.nanoseconds > b.second.nanoseconds; });
    std::string line = format("AX: %.0f calls/s, %.1f ms/s blocked | ", static_cast<double>(calls) / span,
                              static_cast<double>(blocked) / 1e6 / span);
    for (size_t i = 0; i < labels.size(); ++i) {
        const auto& [label, totals] = labels[i];
        if (i > 0) line += " | ";
        line += label + format(" %.1f/s %.2fms", static_cast<double>(totals.count) / span,
                               static_cast<double>(totals.nanoseconds) / 1e6 / static_cast<double>(totals.count));
    }
    log(line);
    stats.byLabel.clear();
    stats.windowStart = now;
}

}  // namespace

bool AXTiming::enabled() {
    static const bool profiling = qEnvironmentVariableIsSet("WA_PROFILE");
    return profiling;
}

namespace {

void add(const std::string& label, std::int64_t nanoseconds, AXTiming::Instant now) {
    auto& stats = statistics();
    auto& totals = stats.byLabel[label];
    totals.count += 1;
    totals.nanoseconds += nanoseconds;
    if (now - stats.windowStart <= std::chrono::seconds(5)) return;
    logAndRestart(stats, now);
}

}  // namespace

void AXTiming::record(const std::string& label, Instant start) {
    if (!enabled()) return;
    const auto now = std::chrono::steady_clock::now();
    add(label, std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count(), now);
}

void AXTiming::count(const std::string& label) {
    if (enabled()) add(label, 0, std::chrono::steady_clock::now());
}

AXTiming::Totals AXTiming::totals(const std::string& label) {
    const auto& byLabel = statistics().byLabel;
    const auto found = byLabel.find(label);
    return found == byLabel.end() ? Totals{} : found->second;
}

}  // namespace quorvel
