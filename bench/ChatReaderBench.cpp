// The chat reader's two reads on an in-memory window of 20 visible rows: accessibility calls and
// microseconds per read, warm full read against position-only read while the content scrolls.
#include "bench/support/RatioReporter.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "platform/FakeWorkspace.h"
#include "platform/InMemoryAccessibility.h"

#include <string>
#include <vector>

namespace {

using quorvel::WhatsAppAX;
using quorvel::platform::InMemoryAccessibility;

constexpr int visibleRows = 20;

struct Window {
    Window() {
        workspace.launch(1, WhatsAppAX::bundleIdentifier);
        const auto app = ax->addApplication(1);
        const auto window = ax->add(app, {.frame = QRectF(0, 0, 1200, 1400), .isWindow = true});
        ax->add(window, {.identifier = "ChatListView_TableView", .frame = QRectF(0, 0, 400, 1400)});
        const auto bar = ax->add(window, {.identifier = "WDSNavigationBar", .frame = QRectF(400, 0, 800, 60)});
        ax->add(bar, {.identifier = "NavigationBar_HeaderViewButton", .description = "Ana Lima", .frame = QRectF(420, 5, 200, 50)});
        table = ax->add(window, {.identifier = "ChatMessagesTableView", .frame = QRectF(400, 0, 800, 1340)});
        ax->add(window, {.identifier = "ChatBar_ComposerTextView", .frame = QRectF(410, 1350, 780, 40)});
        for (int i = 0; i < visibleRows; ++i) {
            const auto description = i % 2 ? "Text message " + std::to_string(i)
                                            : "Voice message, Duration: " + std::to_string(5 + i) + " seconds, 10 August at 9:" +
                                                  std::to_string(10 + i);
            rows.push_back(ax->add(table, {.description = description, .frame = QRectF(400, 60 + 64 * i, 800, 60)}));
        }
    }

    void scroll(double dy) {
        for (const auto& row : rows) InMemoryAccessibility::move(row, 0, dy);
    }

    std::shared_ptr<InMemoryAccessibility> ax = std::make_shared<InMemoryAccessibility>();
    quorvel::platform::FakeWorkspace workspace;
    InMemoryAccessibility::NodePtr table;
    std::vector<InMemoryAccessibility::NodePtr> rows;
    WhatsAppAX reader{ax, workspace};
};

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
    w.ax->calls.clear();
    double direction = 1;
    for (auto _ : state) {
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
        benchmark::DoNotOptimize(w.reader.trackSnapshot());
    }
    report(state, *w.ax);
}

BENCHMARK(BM_WarmFullRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PositionOnlyRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return quorvel::bench::runWithRatios(argc, argv, {{"BM_PositionOnlyRead", "BM_WarmFullRead"}});
}
