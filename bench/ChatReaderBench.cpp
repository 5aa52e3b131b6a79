// The chat reader's two reads, warm full read against position-only read while the content scrolls:
// accessibility calls and microseconds per read, on an in-memory window of 20 visible rows and, inside
// a desktop session (scripts/desktop-session.sh), on chat-sim showing a chat of 200 voice notes
// through the accessibility bus.
#include "bench/support/RatioReporter.h"
#include "core/base/WhatsAppBundle.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "platform/AtspiAccessibility.h"
#include "platform/FakeWorkspace.h"
#include "platform/InMemoryAccessibility.h"
#include "platform/LinuxWorkspace.h"
#include "tests/support/LongChatOnChatSim.h"


#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

namespace {

using quorvel::WhatsAppAX;
using quorvel::platform::InMemoryAccessibility;

// Rows sit 64 apart from y = 60, so the twentieth spans 1276 to 1336 and still fits in the table,
// which ends at 1340. A larger count would put rows below the table's edge.
constexpr int visibleRows = 20;

// Builds the accessibility tree in the constructor body, after `reader` has been constructed on
// the still empty `ax`. The reader therefore first meets the tree when a benchmark asks it for a
// snapshot.
struct Window {
    Window() {
        // The workspace and the accessibility tree must use the same process id, here 1, so that
        // both describe one application.
        workspace.launch(1, quorvel::whatsAppBundleIdentifier);
        const auto app = ax->addApplication(1);
        const auto window = ax->add(app, {.frame = QRectF(0, 0, 1200, 1400), .isWindow = true});
        ax->add(window, {.identifier = "ChatListView_TableView", .frame = QRectF(0, 0, 400, 1400)});
        const auto bar = ax->add(window, {.identifier = "WDSNavigationBar", .frame = QRectF(400, 0, 800, 60)});
        ax->add(bar, {.identifier = "NavigationBar_HeaderViewButton", .description = "Ana Lima", .frame = QRectF(420, 5, 200, 50)});
        table = ax->add(window, {.identifier = "ChatMessagesTableView", .frame = QRectF(400, 0, 800, 1340)});
        ax->add(window, {.identifier = "ChatBar_ComposerTextView", .frame = QRectF(410, 1350, 780, 40)});
        // Even rows are voice notes and odd rows plain text, ten of each. Row 18, for example,
        // reads "Voice message, Duration: 23 seconds, 10 August at 9:28".
        for (int i = 0; i < visibleRows; ++i) {
            const auto description = i % 2 ? "Text message " + std::to_string(i)
                                            : "Voice message, Duration: " + std::to_string(5 + i) + " seconds, 10 August at 9:" +
                                                  std::to_string(10 + i);
            rows.push_back(ax->add(table, {.description = description, .frame = QRectF(400, 60 + 64 * i, 800, 60)}));
        }
    }

    // Moves only the message rows; the table, header and composer keep their frames, as when
    // content scrolls inside a fixed view.
    void scroll(double dy) {
        for (const auto& row : rows) InMemoryAccessibility::move(row, 0, dy);
    }

    std::shared_ptr<InMemoryAccessibility> ax = std::make_shared<InMemoryAccessibility>();
    quorvel::platform::FakeWorkspace workspace;
    InMemoryAccessibility::NodePtr table;
    std::vector<InMemoryAccessibility::NodePtr> rows;
    // Declared after `ax` and `workspace` because members are initialised in declaration order and
    // the reader is built from both.
    WhatsAppAX reader{ax, workspace};
};

// Call it after the timing loop, when the iteration count is final. Dividing by that count keeps
// the figures comparable between runs of different length.
void report(benchmark::State& state, const InMemoryAccessibility& ax) {
    const auto reads = static_cast<double>(state.iterations());
    state.counters["calls/read"] = ax.totalCalls() / reads;
    state.counters["descriptions/read"] = ax.descriptionReads() / reads;
}

// Scrolls a little before every read, so each read sees moved rows.
void BM_WarmFullRead(benchmark::State& state) {
    Window w;
    w.reader.snapshot();
    w.reader.snapshot();
    // Drops the calls of the warm-up reads, which would otherwise be spread over the measured
    // ones.
    w.ax->calls.clear();
    double direction = 1;
    for (auto _ : state) {
        // The sign flips before use, so the rows move by -3, then +3, and alternate between two
        // positions instead of drifting out of the table.
        direction = -direction;
        w.scroll(direction * 3);
        benchmark::DoNotOptimize(w.reader.snapshot());
    }
    // The header check every 0.3 s costs one call more now and then; the rows cost one call each.
    report(state, *w.ax);
}

void BM_PositionOnlyRead(benchmark::State& state) {
    Window w;
    w.reader.snapshot();
    w.ax->calls.clear();
    double direction = 1;
    for (auto _ : state) {
        direction = -direction;
        w.scroll(direction * 3);
        // Uses the state left by the one full read above; that read stays outside the timing and
        // the count.
        benchmark::DoNotOptimize(w.reader.trackSnapshot());
    }
    report(state, *w.ax);
}

BENCHMARK(BM_WarmFullRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PositionOnlyRead)->Unit(benchmark::kMicrosecond);

// Counts the calls that reach the accessibility bus.
class CountingAccessibility final : public quorvel::platform::AccessibilityAPI {
public:
    using AXElement = quorvel::platform::AXElement;
    using AXAttribute = quorvel::platform::AXAttribute;
    using AXValue = quorvel::platform::AXValue;

    // Forwarded without counting: only attribute reads add to `calls`.
    AXElement systemWide() override { return inner.systemWide(); }
    AXElement application(std::int32_t pid) override { return inner.application(pid); }
    void setMessagingTimeout(const AXElement& element, float seconds) override { inner.setMessagingTimeout(element, seconds); }
    AXValue attribute(const AXElement& element, AXAttribute attribute) override {
        ++calls;
        return inner.attribute(element, attribute);
    }
    // A batch counts as one call however many attributes it asks for.
    std::vector<AXValue> attributes(const AXElement& element, std::span<const AXAttribute> attributes) override {
        ++calls;
        return inner.attributes(element, attributes);
    }
    std::int32_t processId(const AXElement& element) override { return inner.processId(element); }
    bool isProcessTrusted() override { return inner.isProcessTrusted(); }
    void requestTrust() override { inner.requestTrust(); }

    quorvel::platform::AtspiAccessibility inner;
    long calls = 0;
};

// chat-sim showing a chat of 200 voice notes.
using ChatSimWindow = quorvel::test::LongChatOnChatSim;

// The window is created on first use and shared by later calls. It is never deleted, so it lives
// until the process ends. A failed start is printed once, while every caller gets null and skips
// its benchmark.
ChatSimWindow* chatSimWindow() {
    static ChatSimWindow* window = [] {
        auto* made = new ChatSimWindow(200);
        if (!made->chatSim->ready()) std::fprintf(stderr, "chat-sim: %s\n", made->chatSim->failure().c_str());
        return made;
    }();
    return window->chatSim->ready() ? window : nullptr;
}

void atspiRead(benchmark::State& state, bool positionOnly) {
    auto* window = chatSimWindow();
    if (!window) {
        state.SkipWithError("no chat-sim: run inside scripts/desktop-session.sh");
        return;
    }
    auto ax = std::make_shared<CountingAccessibility>();
    quorvel::platform::LinuxWorkspace workspace;
    WhatsAppAX reader(ax, workspace);
    // Both warm-up reads must succeed before timing starts; otherwise the benchmark is skipped
    // with the reader's own reason.
    if (!reader.snapshot() || !reader.snapshot()) {
        state.SkipWithError(("no chat read: " + reader.failure()).c_str());
        return;
    }
    size_t bubbles = 0;
    ax->calls = 0;
    for (auto _ : state) {
        auto snapshot = positionOnly ? reader.trackSnapshot() : reader.snapshot();
        // When a read yields nothing, a full read follows in the same iteration, so its time and
        // calls count towards the result, also for the position-only benchmark.
        if (!snapshot) snapshot = reader.snapshot();
        // Keeps the last read's count only; 0 shows that even the full read returned nothing.
        bubbles = snapshot ? snapshot->bubbles.size() : 0;
    }
    state.counters["calls/read"] = static_cast<double>(ax->calls) / static_cast<double>(state.iterations());
    state.counters["bubbles"] = static_cast<double>(bubbles);
}

void BM_AtspiWarmFullRead(benchmark::State& state) { atspiRead(state, false); }
void BM_AtspiPositionOnlyRead(benchmark::State& state) { atspiRead(state, true); }
// The minimum time becomes part of the registered name, as "/min_time:2.000". The pairs in `main`
// spell it out, so change both together.
BENCHMARK(BM_AtspiWarmFullRead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_AtspiPositionOnlyRead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(
        argc, argv, {{"BM_PositionOnlyRead", "BM_WarmFullRead"}, {"BM_AtspiPositionOnlyRead/min_time:2.000", "BM_AtspiWarmFullRead/min_time:2.000"}});
}
