// The overlay wired as the application wires it, end to end: chat-sim on the demo home read through
// the desktop's accessibility bus, the real transcription service with a random-weight model from a
// loopback endpoint, card windows on the X server, and real input from xdotool. Screenshots of each
// card state go to <build>/screenshots/overlay/.
#include "core/base/Paths.h"
#include "core/chat/DBWatcher.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "core/overlay/CardPanel.h"
#include "core/overlay/OverlayController.h"
#include "core/overlay/ServiceCardStates.h"
#include "core/speech/TranscriptStore.h"
#include "core/speech/TranscriptionService.h"
#include "tests/overlay/OverlayControllerPeer.h"
#include "engine/ModelDownloader.h"
#include "platform/AtspiAccessibility.h"
#include "platform/FakePowerState.h"
#include "platform/LinuxWorkspace.h"
#include "platform/X11Display.h"
#include "tests/support/Await.h"
#include "tests/support/ChatSim.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ModelServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/VisibleItem.h"
#include "tests/support/X11Client.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WhatsAppStandIn.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The cards must be X11 windows; the test programs default to Qt's offscreen platform.
[[maybe_unused]] const bool cardsOnX11 = [] {
    if (std::getenv("DISPLAY") != nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

constexpr int gap = 8;         // between a bubble and its card
constexpr int badgeSize = 24;  // a card without room beside its bubble
// chat-sim's chat list, newest first.
constexpr int martaChat = 1;
constexpr int familyChat = 3;

// chat-sim lays out in GTK's units of GDK_SCALE device pixels, the cards are placed in Qt's units
// of the screen's device-pixel ratio: geometry is compared in the X server's device pixels.
int gtkScale() {
    const int scale = qEnvironmentVariableIntValue("GDK_SCALE");
    return scale > 0 ? scale : 1;
}

qreal qtScale() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }

// How far apart in device pixels two places may be that Qt rounded in its own units.
int slack() { return static_cast<int>(std::ceil(qtScale())); }

QRect inDevicePixels(const QRect& r) {
    const int scale = gtkScale();
    return QRect(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale);
}

std::optional<test::ChatSimLayout> deviceLayout(const std::string& answer) {
    auto drawn = test::ChatSimLayout::parse(answer);
    if (!drawn) return drawn;
    drawn->table = inDevicePixels(drawn->table);
    for (auto& [id, rect] : drawn->rows) rect = inDevicePixels(rect);
    return drawn;
}

std::string displayName() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

// Runs xdotool and waits for it, at most 10 seconds.
bool xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString number(int value) { return QString::number(value); }

using test::visibleItem;

// Card minus bubble, per note.
using Offsets = std::map<std::string, QPoint>;

class OverlayOnChatSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures::buildDemoHome(Paths::home(), fixtures::builtChatSim());
        modelFolder = new test::TempDir;
        modelServer = new test::LoopbackServer;
        test::serveRandomTinyModel(*modelServer, modelFolder->path());
        qputenv(engine::modelEndpointVariable, QByteArray::fromStdString(modelServer->url()));
    }

    static void TearDownTestSuite() {
        delete modelServer;
        delete modelFolder;
    }

    void SetUp() override {
        ASSERT_TRUE(x11.connected()) << "run inside scripts/desktop-session.sh";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        chatSim = std::make_unique<test::ChatSim>(Paths::home());
        ASSERT_TRUE(chatSim->ready()) << chatSim->failure();
        db = WADatabase::init(Paths::chatDB(), Paths::mediaRoot());
        ASSERT_TRUE(db);
        const auto notes = test::await(db->recentNotes(std::chrono::system_clock::now() - 14 * 24h, 300));
        ASSERT_TRUE(notes.hasValue());
        for (const auto& note : notes.value()) voiceNotes[note.id] = note;
        forgetTranscripts();
        startPipeline();
    }

    void TearDown() override {
        if (overlay) overlay->stop();
        overlay.reset();
        watcher.stop();
        if (service) service->stop();
        // The service's last awaits end and let go of its state before the leak check looks.
        service.reset();
        test::waitUntil([this] { return transcriber.use_count() <= 1; }, 10s);
    }

    // Every test starts as a first run does, whatever ran before it in this process.
    static void forgetTranscripts() {
        std::error_code ignored;
        for (const auto& path : {Paths::store(), Paths::storeDB()}) {
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
        }
    }

    // As the application's start-up does it, with the power state held still.
    void startPipeline() {
        transcriber = std::make_shared<Transcriber>("tiny", &modelStatus);
        service = std::make_shared<TranscriptionService>(db, std::make_shared<TranscriptStore>(Paths::storeDB(), Paths::store()),
                                                         transcriber, std::make_shared<platform::FakePowerState>());
        OverlayPlatform platform;
        platform.ax = std::make_shared<WhatsAppAX>(std::make_shared<platform::AtspiAccessibility>(), workspace);
        platform.panelFactory = [] { return std::make_unique<CardPanel>(); };
        platform.workspace = &workspace;
        platform.notifications = platform::WorkspaceNotifications::create(workspace);
        platform.inputMonitor = platform::InputMonitor::create();
        platform.windowList = platform::WindowList::create();
        ASSERT_TRUE(platform.notifications && platform.inputMonitor && platform.windowList);
        overlay = std::make_unique<OverlayController>(db, std::make_shared<ServiceCardStates>(service), std::move(platform));
        QPointer<OverlayController> shown(overlay.get());
        std::weak_ptr<TranscriptionService> running(service);
        service->setOnChange([shown] {
            if (shown) shown->onTranscriptionChange();
        });
        watcher.addObserver([running, shown] {
            if (const auto locked = running.lock()) locked->refresh();
            if (shown) shown->onDatabaseChanged();
        });
        watcher.start();
        service->start();
        started = std::chrono::steady_clock::now();
        overlay->start();
    }

    test::ChatSimLayout layout() {
        const auto answer = chatSim->command("layout");
        const auto parsed = deviceLayout(answer.value_or(""));
        EXPECT_TRUE(parsed) << answer.value_or("no answer");
        return parsed.value_or(test::ChatSimLayout{});
    }

    std::string open(int chat) {
        const auto answer = chatSim->command("open " + std::to_string(chat));
        EXPECT_TRUE(answer && answer->starts_with("opened ")) << answer.value_or("no answer");
        return answer.value_or("");
    }

    // The voice rows wholly inside the chat's table, whose cards are not cut off.
    std::map<std::string, QRect> voiceRowsInView(const test::ChatSimLayout& drawn) const {
        std::map<std::string, QRect> rows;
        for (const auto& [id, rect] : drawn.rows) {
            if (voiceNotes.contains(id) && drawn.table.contains(rect)) rows[id] = rect;
        }
        return rows;
    }

    CardPanel* panel(const std::string& id) const {
        const auto found = OverlayControllerPeer::panels(*overlay).find(id);
        return found == OverlayControllerPeer::panels(*overlay).end() ? nullptr : dynamic_cast<CardPanel*>(found->second.get());
    }

    // The shown card windows by note, where the X server has them.
    std::map<std::string, QRect> cardWindows() {
        std::map<std::string, QRect> windows;
        for (const auto& [id, card] : OverlayControllerPeer::panels(*overlay)) {
            auto* shown = dynamic_cast<CardPanel*>(card.get());
            if (!shown || !shown->isVisible()) continue;
            if (const auto bounds = x11.frameBounds(shown->window().winId())) windows[id] = *bounds;
        }
        return windows;
    }

    // Every voice row in view has its card, and each card is beside its bubble: on the side with
    // room, `gap` away, level with it.
    bool cardsBesideTheirBubbles(const test::ChatSimLayout& drawn, std::string* why = nullptr) {
        const auto rows = voiceRowsInView(drawn);
        const auto cards = cardWindows();
        for (const auto& [id, row] : rows) {
            const auto card = cards.find(id);
            std::string fault;
            if (card == cards.end()) {
                fault = "no card";
            } else if (!besideBubble(card->second, row, drawn.table)) {
                fault = "card at " + describe(card->second);
            }
            if (!fault.empty()) {
                if (why) *why = id + " (bubble at " + describe(row) + "): " + fault;
                return false;
            }
        }
        return !rows.empty();
    }

    static bool besideBubble(const QRect& card, const QRect& bubble, const QRect& table) {
        const int away = qRound(gap * qtScale());
        const bool right = std::abs(card.left() - (bubble.x() + bubble.width() + away)) <= slack();
        const bool left = std::abs(card.x() + card.width() + away - bubble.left()) <= slack();
        const bool level = card.top() <= bubble.center().y() && card.bottom() >= bubble.center().y();
        return (left || right) && level && table.contains(card);
    }

    static std::string describe(const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" + std::to_string(r.height());
    }

    // Every voice row in view, as chat-sim draws them now, has its card as a badge level with it
    // inside the table.
    bool badgesOnTheirRows(std::string* why) {
        const auto drawn = layout();
        const auto rows = voiceRowsInView(drawn);
        const auto cards = cardWindows();
        for (const auto& [id, row] : rows) {
            const auto badge = cards.find(id);
            std::string fault;
            if (badge == cards.end()) {
                fault = "no card";
            } else if (badge->second.size() != QSize(badgeSize, badgeSize) ||
                       std::abs(badge->second.center().y() - row.center().y()) > 1 || !drawn.table.contains(badge->second)) {
                fault = "card at " + describe(badge->second);
            }
            if (!fault.empty()) {
                *why = id + " (bubble at " + describe(row) + "): " + fault;
                return false;
            }
        }
        return !rows.empty();
    }

    Offsets offsets(const test::ChatSimLayout& drawn) {
        Offsets result;
        const auto cards = cardWindows();
        for (const auto& [id, row] : voiceRowsInView(drawn)) {
            if (const auto card = cards.find(id); card != cards.end()) result[id] = card->second.topLeft() - row.topLeft();
        }
        return result;
    }

    NoteState::Kind kindOf(const std::string& id) const {
        auto* card = panel(id);
        return card ? card->model().state().kind() : NoteState::Kind::notDownloaded;
    }

    // Every card shows a state that lasts: a transcript, a failure or a note to download.
    bool allCardsFinal() const {
        return std::all_of(OverlayControllerPeer::panels(*overlay).begin(), OverlayControllerPeer::panels(*overlay).end(), [](const auto& entry) {
            const auto kind = entry.second->model().state().kind();
            return kind == NoteState::Kind::done || kind == NoteState::Kind::failed || kind == NoteState::Kind::notDownloaded;
        });
    }

    // The first shown card in that state, or nothing.
    std::optional<std::string> cardIn(NoteState::Kind kind) const {
        for (const auto& [id, card] : OverlayControllerPeer::panels(*overlay)) {
            if (card->isVisible() && card->model().state().kind() == kind) return id;
        }
        return std::nullopt;
    }

    // The bubble and its card, with a margin, as the screen shows them.
    void screenshot(const std::string& name, const std::string& id) {
        const auto drawn = layout();
        const auto row = std::find_if(drawn.rows.begin(), drawn.rows.end(), [&](const auto& r) { return r.first == id; });
        const auto cards = cardWindows();
        ASSERT_NE(row, drawn.rows.end()) << id;
        ASSERT_TRUE(cards.contains(id)) << id;
        const QRect area = row->second.united(cards.at(id)).adjusted(-16, -16, 16, 16);
        const auto path = save(name, area);
        std::printf("screenshot %s: note %s, bubble %s, card %s\n", path.c_str(), id.c_str(), describe(row->second).c_str(),
                    describe(cards.at(id)).c_str());
    }

    // The screen's device pixels in `area`, as a PNG of that name; its path.
    static std::string save(const std::string& name, const QRect& area) {
        const QDir folder(QStringLiteral(QUORVEL_BINARY_DIR "/screenshots/overlay"));
        folder.mkpath(QStringLiteral("."));
        const auto path = folder.filePath(QString::fromStdString(name) + ".png");
        const auto shot = platform::isWaylandSession() ? compositorShot().copy(area) : serverShot(area);
        EXPECT_TRUE(shot.save(path)) << path.toStdString();
        return path.toStdString();
    }

    static QImage serverShot(const QRect& area) {
        // Qt grabs in its own units.
        const QRectF logical(QPointF(area.topLeft()) / qtScale(), QSizeF(area.size()) / qtScale());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, qRound(logical.x()), qRound(logical.y()), qRound(logical.width()), qRound(logical.height()))
            .toImage();
    }

    // XWayland's root window holds no picture of the desktop; weston, started with --debug, takes
    // one of its output.
    static QImage compositorShot() {
        test::TempDir folder;
        QProcess shooter;
        shooter.setWorkingDirectory(QString::fromStdString(folder.path().string()));
        shooter.start(QStringLiteral("weston-screenshooter"), {});
        if (!shooter.waitForFinished(10000) || shooter.exitCode() != 0) return {};
        const auto shots = QDir(shooter.workingDirectory()).entryList({QStringLiteral("*.png")});
        return shots.isEmpty() ? QImage() : QImage(QDir(shooter.workingDirectory()).filePath(shots.front()));
    }

    // Waits for a card in `kind` that stays so while the screen catches up, and photographs it.
    std::optional<std::string> screenshotWhen(NoteState::Kind kind, const std::string& name,
                                              std::chrono::steady_clock::duration patience = 5min) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<std::string> id;
            if (!test::waitUntil([&] { return (id = cardIn(kind)).has_value(); }, deadline - std::chrono::steady_clock::now())) break;
            test::processEventsFor(150ms);
            if (kindOf(*id) != kind) continue;
            screenshot(name, *id);
            if (kindOf(*id) == kind) return id;
        }
        ADD_FAILURE() << "no card became " << name;
        return std::nullopt;
    }

    static void clickAt(QPoint point) {
        ASSERT_TRUE(xdotool({"mousemove", "--sync", number(point.x()), number(point.y()), "click", "1"}));
    }

    static inline test::TempDir* modelFolder = nullptr;
    static inline test::LoopbackServer* modelServer = nullptr;

    test::X11Client x11{displayName()};
    std::unique_ptr<test::ChatSim> chatSim;
    std::shared_ptr<WADatabase> db;
    std::map<std::string, VoiceNote> voiceNotes;
    platform::LinuxWorkspace workspace;
    ModelStatus modelStatus;
    std::shared_ptr<Transcriber> transcriber;
    std::shared_ptr<TranscriptionService> service;
    DBWatcher watcher;
    std::unique_ptr<OverlayController> overlay;
    std::chrono::steady_clock::time_point started;
};

// Samples card-minus-bubble offsets once a chat-sim frame on a thread of its own, from chat-sim's
// rows and the card windows on the X server, while the main thread runs the overlay.
class OffsetSampler {
public:
    OffsetSampler(test::ChatSim& chatSim, std::map<std::string, unsigned long> windows, const Offsets& before)
        : chatSim_(chatSim), windows_(std::move(windows)), before_(before), thread_([this] { run(); }) {}
    ~OffsetSampler() { finish(); }

    void finish() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // How far each note's card strayed from where it sits at rest, in pixels, for the notes in `tracked`.
    void print(const std::set<std::string>& tracked) const {
        double largest = 0, sum = 0;
        int count = 0;
        for (const auto& sample : samples_) {
            for (const auto& [id, offset] : sample) {
                if (!tracked.contains(id)) continue;
                const double strayed = std::abs(offset.y() - before_.at(id).y()) + std::abs(offset.x() - before_.at(id).x());
                largest = std::max(largest, strayed);
                sum += strayed;
                ++count;
            }
        }
        std::printf("card vs bubble while scrolling: %zu frames, %d card samples, max %.0f px, mean %.2f px\n",
                    samples_.size(), count, largest, count ? sum / count : 0.0);
    }

private:
    void run() {
        test::X11Client x11(displayName());
        while (running_) {
            const auto drawn = deviceLayout(chatSim_.command("layout", 2s).value_or(""));
            if (!drawn) continue;
            Offsets sample;
            for (const auto& [id, rect] : drawn->rows) {
                const auto window = windows_.find(id);
                if (window == windows_.end() || !drawn->table.contains(rect)) continue;
                if (const auto card = x11.frameBounds(window->second)) sample[id] = card->topLeft() - rect.topLeft();
            }
            samples_.push_back(std::move(sample));
        }
    }

    test::ChatSim& chatSim_;
    const std::map<std::string, unsigned long> windows_;
    const Offsets before_;
    std::vector<Offsets> samples_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

TEST_F(OverlayOnChatSimTest, CardsSitBesideTheirBubblesFollowTheWheelAndChangeWithTheChat) {
    std::string why;
    const auto first = layout();
    EXPECT_TRUE(test::waitUntil([&] { return cardsBesideTheirBubbles(first, &why); }, 10s)) << why;
    std::printf("cards beside the open chat's bubbles %.0f ms after start\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());

    const auto opened = open(familyChat);
    const auto family = layout();
    ASSERT_TRUE(test::waitUntil([&] { return cardsBesideTheirBubbles(family, &why); }, 10s)) << why;
    for (const auto& [id, card] : cardWindows()) {
        EXPECT_TRUE(std::any_of(family.rows.begin(), family.rows.end(), [&](const auto& row) { return row.first == id; }))
            << id << " is not a note of " << opened;
    }

    // A card that changes state changes height and so its offset: the notes are transcribed first.
    ASSERT_TRUE(test::waitUntil([&] { return allCardsFinal(); }, 5min));
    test::processEventsFor(200ms);

    // Wheel turns over the table's left edge, where no card lies, scroll to older messages.
    const auto before = offsets(family);
    ASSERT_FALSE(before.empty());
    std::map<std::string, unsigned long> windows;
    for (const auto& [id, offset] : before) windows[id] = panel(id)->window().winId();
    const QPoint wheel(family.table.left() + 5, family.table.center().y());
    ASSERT_TRUE(xdotool({"mousemove", "--sync", number(wheel.x()), number(wheel.y())}));
    OffsetSampler sampler(*chatSim, windows, before);
    QProcess wheelTurns;
    wheelTurns.start(QStringLiteral("xdotool"), {"click", "--repeat", "2", "--delay", "80", "4"});
    ASSERT_TRUE(test::waitUntil([&] { return wheelTurns.state() == QProcess::NotRunning; }, 10s));
    test::processEventsFor(1500ms);
    sampler.finish();

    const auto scrolled = layout();
    EXPECT_NE(scrolled.rows, family.rows) << "the wheel scrolled the chat";
    const auto after = offsets(scrolled);
    std::set<std::string> tracked;
    for (const auto& [id, offset] : after) {
        const auto was = before.find(id);
        if (was == before.end()) continue;
        tracked.insert(id);
        EXPECT_LE((offset - was->second).manhattanLength(), 2 * slack() - 1) << id << ": the card moved with its bubble";
    }
    EXPECT_FALSE(tracked.empty()) << "a card stayed in view through the scroll";
    EXPECT_TRUE(cardsBesideTheirBubbles(scrolled, &why)) << why;
    sampler.print(tracked);
}

// What every desktop must show, with no input of ours: the scales of Qt and GTK, XWayland under a
// Wayland compositor. Each chat's cards beside its bubbles, photographed, named after the session.
TEST_F(OverlayOnChatSimTest, CardsSitBesideTheirBubblesOnThisDesktop) {
    const auto session = (platform::isWaylandSession() ? std::string("xwayland-") : std::string()) + "qt-" +
                         QString::number(qtScale()).toStdString() + "-gtk-" + std::to_string(gtkScale());
    std::string why;
    for (const int chat : {familyChat, martaChat}) {
        open(chat);
        const auto drawn = layout();
        ASSERT_TRUE(test::waitUntil([&] { return cardsBesideTheirBubbles(drawn, &why); }, 10s)) << session << ": " << why;
        // Cards just shown paint in their next frames.
        test::processEventsFor(500ms);
        const auto name = "chat-" + std::to_string(chat) + "-" + session;
        std::printf("screenshot %s\n", save(name, drawn.table.adjusted(-16, -16, 16, 16)).c_str());
    }
}

TEST_F(OverlayOnChatSimTest, AWindowRaisedOverTheChatHidesTheCardsAndTheChatInFrontShowsThemAgain) {
    std::string why;
    const auto drawn = layout();
    ASSERT_TRUE(test::waitUntil([&] { return cardsBesideTheirBubbles(drawn, &why); }, 10s)) << why;

    const auto other = x11.create({.geometry = drawn.table.adjusted(-40, -40, 40, 40)});
    ASSERT_NE(other, 0u);
    EXPECT_TRUE(test::waitUntil([&] { return cardWindows().empty(); }, 5s)) << "cards are hidden under another window";
    EXPECT_FALSE(OverlayControllerPeer::isFront(*overlay));

    // A click on the chat's window brings it in front again; the other window stays where it is.
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", number(chatSim->pid())});
    ASSERT_TRUE(search.waitForFinished(10000));
    const auto chatWindow = search.readAllStandardOutput().split('\n').value(0);
    ASSERT_FALSE(chatWindow.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::fromLatin1(chatWindow)}));
    EXPECT_TRUE(test::waitUntil([&] { return cardsBesideTheirBubbles(drawn, &why); }, 10s)) << why;
    EXPECT_TRUE(OverlayControllerPeer::isFront(*overlay));
    x11.destroy(other);
}

// Every state a card shows, reached through the real service, photographed beside its bubble; a
// click expands a card and its copy button copies the transcript.
TEST_F(OverlayOnChatSimTest, EveryCardStateShowsBesideItsBubbleAndAClickedCardCopiesItsTranscript) {
    // The family chat's notes wait in line while one is transcribed.
    open(familyChat);
    screenshotWhen(NoteState::Kind::queued, "queued");
    screenshotWhen(NoteState::Kind::transcribing, "transcribing");
    const auto done = screenshotWhen(NoteState::Kind::done, "done-collapsed");
    ASSERT_TRUE(done);
    std::string why;
    EXPECT_TRUE(cardsBesideTheirBubbles(layout(), &why)) << why;

    const auto collapsed = cardWindows().at(*done);
    clickAt(collapsed.center());
    ASSERT_TRUE(test::waitUntil([&] { return panel(*done) && panel(*done)->model().expanded(); }, 5s)) << "a click expands the card";
    ASSERT_TRUE(test::waitUntil([&] { return cardWindows().at(*done).height() > collapsed.height(); }, 5s));
    EXPECT_EQ(cardWindows().at(*done).left(), collapsed.left());
    auto& card = panel(*done)->cardItem();
    auto* language = visibleItem(&card, QStringLiteral("language"));
    ASSERT_NE(language, nullptr) << "the transcript's language shows";
    EXPECT_FALSE(language->childItems().isEmpty());
    test::processEventsFor(150ms);
    screenshot("done-expanded", *done);

    auto* copy = visibleItem(&card, QStringLiteral("copy"));
    ASSERT_NE(copy, nullptr);
    QGuiApplication::clipboard()->clear();
    clickAt(copy->mapToGlobal(QPointF(copy->width() / 2, copy->height() / 2)).toPoint());
    const auto transcript = QString::fromStdString(service->state(voiceNotes.at(*done)).text());
    EXPECT_FALSE(transcript.isEmpty());
    EXPECT_TRUE(test::waitUntil([&] { return QGuiApplication::clipboard()->text() == transcript; }, 5s))
        << "clipboard: " << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(panel(*done)->model().expanded()) << "copying leaves the card open";

    // Marta's notes: one never downloaded, one whose file no reader accepts.
    open(martaChat);
    screenshotWhen(NoteState::Kind::notDownloaded, "not-downloaded", 30s);
    screenshotWhen(NoteState::Kind::failed, "failed");

    // Without room beside the bubbles the cards become badges by them.
    const auto resized = chatSim->command("resize 560 720");
    ASSERT_TRUE(resized && resized->starts_with("resized ")) << resized.value_or("no answer");
    ASSERT_TRUE(test::waitUntil([&] { return cardIn(NoteState::Kind::failed) && panel(*cardIn(NoteState::Kind::failed))->model().compact(); }, 10s));
    // The rows settle into the narrower chat over a few frames of chat-sim's.
    EXPECT_TRUE(test::waitUntil([&] { return badgesOnTheirRows(&why); }, 10s)) << why;
    // A card window that just shrank to a badge paints in its next frames.
    test::processEventsFor(600ms);
    screenshot("compact-badge", *cardIn(NoteState::Kind::failed));
}

// chat-sim narrows its own window: no input to see, so the window's frame events alone must bring
// the badges, long before the next idle tick would.
TEST_F(OverlayOnChatSimTest, AChatWindowResizedByItsProgramShowsItsBadgesAtOnce) {
    open(martaChat);
    std::string why;
    const auto wide = layout();
    ASSERT_TRUE(test::waitUntil([&] { return cardsBesideTheirBubbles(wide, &why); }, 10s)) << why;
    // No transcription and no idle tick may lay the cards out again in its place.
    service->setOnChange({});
    OverlayControllerPeer::setIdleSecondsInFront(*overlay, 600);
    test::processEventsFor(200ms);

    const auto resized = chatSim->command("resize 560 720");
    ASSERT_TRUE(resized && resized->starts_with("resized ")) << resized.value_or("no answer");
    // chat-sim answers once its rows have settled; the overlay's events wait for the answer.
    const auto resizedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::waitUntil([&] { return badgesOnTheirRows(&why); }, 10s)) << why;
    std::printf("badges on their rows %.0f ms after chat-sim answered that it resized its window\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resizedAt).count());
}

}  // namespace
}  // namespace quorvel
