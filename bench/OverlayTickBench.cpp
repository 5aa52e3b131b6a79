// One overlay update (OverlayController::tick) at 60 Hz while the chat scrolls, with fake card windows:
// time and heap allocations per update on an in-memory WhatsApp window of 20 voice bubbles over a chat
// of 2,000 notes; and, inside a desktop session (scripts/desktop-session.sh), on chat-sim through the
// accessibility bus (a chat of 200 notes), with the share of each update spent waiting on the bus. The frame budget at
// 60 Hz is 16.7 ms; an update should take at most 2 ms of it and allocate nothing once warm.
// QUORVEL_ALLOC_TRACE=1 prints the call stack of every allocation of one warm update.
#include "bench/support/RatioReporter.h"
#include "core/chat/WADatabase.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "core/overlay/OverlayController.h"
#include "platform/AtspiAccessibility.h"
#include "platform/LinuxWorkspace.h"
#include "tests/overlay/OverlayControllerPeer.h"
#include "tests/support/ChatSim.h"
#include "tests/support/LongChatOnChatSim.h"
#include "tests/support/FakeCardWindow.h"
#include "tests/support/FixtureDates.h"
#include "tests/support/WhatsAppWindow.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// Counted at malloc rather than operator new: Qt's strings and containers allocate with malloc.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace {

thread_local long allocationsHere = 0;
thread_local bool tracing = false;
thread_local bool inTrace = false;

void counted() {
    ++allocationsHere;
    if (!tracing || inTrace) return;
    inTrace = true;
    void* frames[24];
    const int depth = backtrace(frames, 24);
    const char line[] = "--- allocation\n";
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
    backtrace_symbols_fd(frames + 2, depth - 2, STDERR_FILENO);
    inTrace = false;
}

}  // namespace

extern "C" void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size) {
    counted();
    return __libc_realloc(pointer, size);
}

namespace {

using namespace std::chrono_literals;
using quorvel::ChatSnapshot;
using quorvel::NoteState;
using quorvel::OverlayController;
using quorvel::OverlayControllerPeer;
using quorvel::VoiceNote;
using quorvel::WhatsAppAX;
using quorvel::platform::AccessibilityAPI;
using quorvel::platform::InMemoryAccessibility;

constexpr int visibleBubbles = 20;
constexpr int chatNotes = 2000;
constexpr int chatSimNotes = 200;
constexpr auto frame = std::chrono::duration<double>(1.0 / 60);

const std::string transcript =
    "Quick update about Thursday. The meeting moved to half past three, in the big room on the second floor.";

// Splits an update's cost: the time and allocations inside the accessibility API (the bus or the
// in-memory tree), and the allocations of the chat reader around those calls.
struct Phases {
    std::chrono::steady_clock::duration inApi{};
    long apiAllocations = 0;
    long readerAllocations = 0;
    long serviceAllocations = 0;
    // Whether the update at hand read the whole chat (every 0.12 s while it moves) or only moved it.
    bool fullRead = false;
};

// Every card shows a finished transcript, as most cards of a chat read before do. Like the service,
// it keeps the state of each finished note and hands out copies that share its text.
class DoneStates final : public quorvel::CardStates {
public:
    explicit DoneStates(Phases& phases) : phases_(phases) {}

    NoteState state(const VoiceNote&) const override {
        const long allocations = allocationsHere;
        auto state = done_;
        phases_.serviceAllocations += allocationsHere - allocations;
        return state;
    }
    void setVisible(const std::vector<VoiceNote>&) override {}
    void retranscribe(const VoiceNote&) override {}

private:
    Phases& phases_;
    NoteState done_ = NoteState::done(transcript, "en");
};

class MeasuredAccessibility final : public AccessibilityAPI {
public:
    using AXElement = quorvel::platform::AXElement;
    using AXAttribute = quorvel::platform::AXAttribute;
    using AXValue = quorvel::platform::AXValue;

    MeasuredAccessibility(std::shared_ptr<AccessibilityAPI> inner, Phases& phases) : inner_(std::move(inner)), phases_(phases) {}

    AXElement systemWide() override { return measured([&] { return inner_->systemWide(); }); }
    AXElement application(std::int32_t pid) override { return measured([&] { return inner_->application(pid); }); }
    void setMessagingTimeout(const AXElement& element, float seconds) override { inner_->setMessagingTimeout(element, seconds); }
    AXValue attribute(const AXElement& element, AXAttribute attribute) override {
        return measured([&] { return inner_->attribute(element, attribute); });
    }
    std::vector<AXValue> attributes(const AXElement& element, std::span<const AXAttribute> attributes) override {
        return measured([&] { return inner_->attributes(element, attributes); });
    }
    std::int32_t processId(const AXElement& element) override { return measured([&] { return inner_->processId(element); }); }
    bool isProcessTrusted() override { return inner_->isProcessTrusted(); }
    void requestTrust() override { inner_->requestTrust(); }

private:
    template <class Call>
    std::invoke_result_t<Call> measured(Call&& call) {
        const long allocations = allocationsHere;
        const auto start = std::chrono::steady_clock::now();
        auto result = call();
        phases_.inApi += std::chrono::steady_clock::now() - start;
        phases_.apiAllocations += allocationsHere - allocations;
        return result;
    }

    std::shared_ptr<AccessibilityAPI> inner_;
    Phases& phases_;
};

// The reader as the controller sees it, counting its own allocations apart from the API's.
class MeasuredReader final : public quorvel::ChatAccessibilitySource {
public:
    MeasuredReader(std::shared_ptr<WhatsAppAX> reader, Phases& phases) : reader_(std::move(reader)), phases_(phases) {}

    std::int32_t pid() const override { return reader_->pid(); }
    quorvel::ChatReaderHealth health() const override { return reader_->health(); }
    const std::string& failure() const override { return reader_->failure(); }
    bool isWhatsAppFrontmost() override { return reader_->isWhatsAppFrontmost(); }
    std::optional<ChatSnapshot> snapshot() override {
        phases_.fullRead = true;
        return measured([&] { return reader_->snapshot(); });
    }
    std::optional<ChatSnapshot> trackSnapshot() override { return measured([&] { return reader_->trackSnapshot(); }); }
    bool trackSnapshotInto(ChatSnapshot& snapshot) override {
        return measured([&] { return reader_->trackSnapshotInto(snapshot); });
    }
    void resetSearch() override { reader_->resetSearch(); }
    void invalidateDescriptions() override { reader_->invalidateDescriptions(); }

private:
    template <class Call>
    std::invoke_result_t<Call> measured(Call&& call) {
        const long allocations = allocationsHere;
        const long inApi = phases_.apiAllocations;
        auto result = call();
        phases_.readerAllocations += allocationsHere - allocations - (phases_.apiAllocations - inApi);
        return result;
    }

    std::shared_ptr<WhatsAppAX> reader_;
    Phases& phases_;
};

// The in-memory WhatsApp window showing 20 received voice bubbles, 32 points apart, of a chat of 2,000 notes
// (the others older), and the overlay over it.
struct InMemoryOverlay : quorvel::test::WhatsAppWindow {
    InMemoryOverlay() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        quorvel::fixtures::FixtureChat chat{"Ana Lima", "5511987654321@s.whatsapp.net", {}};
        for (int i = 0; i < chatNotes; ++i) {
            const int minute = i - (chatNotes - visibleBubbles);
            chat.messages.push_back({"NOTE-" + std::to_string(i), false, quorvel::test::tenthOfAugust(9, minute), 10.0 + i % 40, "Media/n.opus"});
        }
        quorvel::fixtures::ChatStoreBuilder store(std::filesystem::path(folder.path().toStdString()) / "container");
        store.addChat(chat);
        for (int i = 0; i < visibleBubbles; ++i) {
            const int note = chatNotes - visibleBubbles + i;
            auto row = addRow(quorvel::test::voiceDescription(10 + note % 40, 9, i), 0);
            row->frame = QRectF(420, 112 + 32 * i, 300, 30);
        }
        ax->focusedPid = quorvel::test::whatsAppPid;
        auto measured = std::make_shared<MeasuredAccessibility>(ax, phases);
        quorvel::OverlayPlatform platform;
        platform.ax = std::make_shared<MeasuredReader>(std::make_shared<WhatsAppAX>(measured, workspace, clock), phases);
        platform.panelFactory = cards.factory();
        platform.workspace = &workspace;
        platform.clock = clock;
        controller = std::make_unique<OverlayController>(
            quorvel::WADatabase::init(store.databasePath(), store.mediaRoot()), std::make_shared<DoneStates>(phases), std::move(platform));
        controller->start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (OverlayControllerPeer::panels(*controller).size() < visibleBubbles && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Down 2 points a frame for a quarter of a second, then back up: 120 points a second, the pace
    // of a gentle wheel scroll, with every bubble staying in view.
    void nextFrame() {
        scroll(step_ < 15 ? 2 : -2);
        step_ = (step_ + 1) % 30;
        clock->advance(frame);
    }

    QTemporaryDir folder;
    Phases phases;
    quorvel::test::FakeCardFactory cards;
    std::unique_ptr<OverlayController> controller;

private:
    int step_ = 0;
};

constexpr auto target = std::chrono::duration<double>(0.002);

// Ticks one update, adding its time and allocations.
struct TickTotals {
    std::chrono::steady_clock::duration time{};
    long allocations = 0;
    long fastTicks = 0;
    long fastAllocations = 0;

    void tick(OverlayController& controller, Phases& phases) {
        phases.fullRead = false;
        const long before = allocationsHere;
        const auto start = std::chrono::steady_clock::now();
        OverlayControllerPeer::tick(controller);
        time += std::chrono::steady_clock::now() - start;
        allocations += allocationsHere - before;
        if (phases.fullRead) return;
        ++fastTicks;
        fastAllocations += allocationsHere - before;
    }
};

void report(benchmark::State& state, const Phases& phases, const TickTotals& totals) {
    const auto n = static_cast<double>(state.iterations());
    const long allocations = totals.allocations;
    state.counters["x 2ms"] = std::chrono::duration<double>(totals.time).count() / n / target.count();
    state.counters["allocs/tick"] = static_cast<double>(allocations) / n;
    const double fullTicks = n - static_cast<double>(totals.fastTicks);
    state.counters["allocs/fast"] = totals.fastTicks ? static_cast<double>(totals.fastAllocations) / static_cast<double>(totals.fastTicks) : 0;
    state.counters["allocs/full"] = fullTicks > 0 ? static_cast<double>(allocations - totals.fastAllocations) / fullTicks : 0;
    state.counters["in API"] = static_cast<double>(phases.apiAllocations) / n;
    state.counters["in reader"] = static_cast<double>(phases.readerAllocations) / n;
    state.counters["in service"] = static_cast<double>(phases.serviceAllocations) / n;
    state.counters["in overlay"] =
        static_cast<double>(allocations - phases.apiAllocations - phases.readerAllocations - phases.serviceAllocations) / n;
}

void BM_TickInMemory(benchmark::State& state) {
    InMemoryOverlay overlay;
    if (OverlayControllerPeer::panels(*overlay.controller).size() != visibleBubbles) {
        state.SkipWithError("the cards did not appear");
        return;
    }
    // Warm: every pool, cache and buffer has reached its size.
    for (int i = 0; i < 240; ++i) {
        overlay.nextFrame();
        OverlayControllerPeer::tick(*overlay.controller);
    }
    if (std::getenv("QUORVEL_ALLOC_TRACE")) {
        overlay.nextFrame();
        tracing = true;
        OverlayControllerPeer::tick(*overlay.controller);
        tracing = false;
        overlay.nextFrame();
        OverlayControllerPeer::tick(*overlay.controller);
    }
    overlay.phases = {};
    TickTotals totals;
    for (auto _ : state) {
        state.PauseTiming();
        overlay.nextFrame();
        state.ResumeTiming();
        totals.tick(*overlay.controller, overlay.phases);
    }
    report(state, overlay.phases, totals);
    state.counters["cards"] = static_cast<double>(OverlayControllerPeer::panels(*overlay.controller).size());
}

// The bound: the reader's position-only read of the same window, which every update makes.
void BM_ReadInMemory(benchmark::State& state) {
    InMemoryOverlay overlay;
    overlay.controller->stop();
    WhatsAppAX reader(overlay.ax, overlay.workspace, overlay.clock);
    reader.snapshot();
    for (auto _ : state) {
        state.PauseTiming();
        overlay.nextFrame();
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader.trackSnapshot());
    }
}

BENCHMARK(BM_TickInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadInMemory)->Unit(benchmark::kMicrosecond);

// chat-sim on a home whose one chat holds 200 voice notes, opened at its newest, and an overlay over
// it with fake cards. chat-sim reports rows of a longer chat at wrong screen positions: the content
// of 2,000 notes is over 130,000 pixels tall, beyond what its row widgets' coordinates hold.
struct ChatSimOverlay {
    ChatSimOverlay() {
        if (!chat.chatSim->ready()) return;
        // Made once the desktop entry is where it looks.
        workspace = std::make_unique<quorvel::platform::LinuxWorkspace>();

        auto measured = std::make_shared<MeasuredAccessibility>(std::make_shared<quorvel::platform::AtspiAccessibility>(), phases);
        reader = std::make_shared<WhatsAppAX>(measured, *workspace);
        quorvel::OverlayPlatform platform;
        platform.ax = std::make_shared<MeasuredReader>(reader, phases);
        platform.panelFactory = cards.factory();
        platform.workspace = workspace.get();
        controller = std::make_unique<OverlayController>(
            quorvel::WADatabase::init(chat.store.databasePath(), chat.store.mediaRoot()), std::make_shared<DoneStates>(phases), std::move(platform));
        controller->start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (OverlayControllerPeer::panels(*controller).empty() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Three pixels down, then back, as chat-sim draws it.
    void scroll() {
        direction_ = -direction_;
        chat.chatSim->command("scroll " + std::to_string(3 * direction_));
    }

    quorvel::test::LongChatOnChatSim chat{chatSimNotes};
    std::unique_ptr<quorvel::platform::LinuxWorkspace> workspace;
    Phases phases;
    std::shared_ptr<WhatsAppAX> reader;
    quorvel::test::FakeCardFactory cards;
    std::unique_ptr<OverlayController> controller;

private:
    int direction_ = 1;
};

ChatSimOverlay* chatSimOverlay() {
    static ChatSimOverlay* overlay = [] {
        auto* made = new ChatSimOverlay;
        if (!made->chat.chatSim->ready()) std::fprintf(stderr, "chat-sim: %s\n", made->chat.chatSim->failure().c_str());
        return made;
    }();
    return overlay->controller && !OverlayControllerPeer::panels(*overlay->controller).empty() ? overlay : nullptr;
}

void BM_TickOnChatSim(benchmark::State& state) {
    auto* overlay = chatSimOverlay();
    if (!overlay) {
        state.SkipWithError("no cards over chat-sim: run inside scripts/desktop-session.sh");
        return;
    }
    overlay->phases = {};
    TickTotals totals;
    for (auto _ : state) {
        state.PauseTiming();
        overlay->scroll();
        state.ResumeTiming();
        totals.tick(*overlay->controller, overlay->phases);
    }
    report(state, overlay->phases, totals);
    state.counters["bus share"] = std::chrono::duration<double>(overlay->phases.inApi) / std::chrono::duration<double>(totals.time);
    state.counters["cards"] = static_cast<double>(OverlayControllerPeer::panels(*overlay->controller).size());
}

// The bound: the reader's position-only read alone, most of which is the bus.
void BM_ReadOnChatSim(benchmark::State& state) {
    auto* overlay = chatSimOverlay();
    if (!overlay) {
        state.SkipWithError("no cards over chat-sim: run inside scripts/desktop-session.sh");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        overlay->scroll();
        state.ResumeTiming();
        auto snapshot = overlay->reader->trackSnapshot();
        if (!snapshot) snapshot = overlay->reader->snapshot();
        benchmark::DoNotOptimize(snapshot);
    }
}

BENCHMARK(BM_TickOnChatSim)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadOnChatSim)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // Card text is measured with the desktop's fonts; no window is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return quorvel::bench::runWithRatios(argc, argv,
                                         {{"BM_TickInMemory", "BM_ReadInMemory"},
                                          {"BM_TickOnChatSim/min_time:2.000", "BM_ReadOnChatSim/min_time:2.000"}});
}
