/*
 * Drives AppDelegate through start-up, database retries, its menu and shutdown, with fakes in
 * place of the desktop, accessibility, transcriber and timers. The fixture builds an environment
 * whose callbacks reach back into its own fakes and counters; a test adjusts it, launches a
 * delegate, fires timers by hand and reads the outcome from menu titles, log text and counts.
 * Delegates made in one test share those fakes and the lock folder, which is how two copies can
 * meet.
 */
#include "app/AppDelegate.h"
#include "core/base/Paths.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "platform/FakeWorkspace.h"
#include "platform/InMemoryAccessibility.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeCardWindow.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualTimers.h"
#include "tests/support/ScriptedTranscriber.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QPushButton>
#include <QCloseEvent>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> titles(const std::vector<MenuItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.title);
    return result;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lines of the log in the order they were written, that start with any of `prefixes`.
std::vector<std::string> linesStartingWith(const std::string& log, const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < log.size()) {
        // A last line without a newline ends at the end of the log; `at` then moves past it and
        // the loop stops.
        const auto end = std::min(log.find('\n', at), log.size());
        // After the "[date time] " stamp.
        const auto stamp = log.find("] ", at);
        // The stamp has to end inside this line, because the search may run on into a later one.
        // For "[d t] overlay stopped" it is found at 4 and the text starts at 6. A line without a
        // stamp becomes empty text and matches no prefix used here.
        const auto text = stamp != std::string::npos && stamp < end ? log.substr(stamp + 2, end - stamp - 2) : "";
        for (const auto& prefix : prefixes) {
            // There is no break, so a line would be listed once for each prefix it starts with.
            // Keep the prefixes of one call from overlapping.
            if (text.starts_with(prefix)) found.push_back(text);
        }
        at = end + 1;
    }
    return found;
}

// The environment's callbacks capture the fixture, so a delegate must not outlive it; a delegate
// local to the test body is destroyed before these members.
class AppDelegateTest : public ::testing::Test {
protected:
    // One chat without messages is enough for a store that opens and leaves nothing to transcribe,
    // hence the zero counts expected in the menu.
    AppDelegateTest() { chats.addChat({.name = "Ana", .contactJID = std::nullopt, .messages = {}}); }

    // A machine where both permissions are granted and the database opens from attempt `opensAt`.
    AppEnvironment environment(std::optional<Bundle> bundle, int opensAt = 0) {
        AppEnvironment environment;
        environment.desktop = desktop;
        environment.accessibility = accessibility;
        environment.bundle = std::move(bundle);
        environment.applicationsFolder = folder / "Applications";
        // Shared by the delegates of one test, so a second copy finds the first one's lock, while
        // the temporary folder keeps separate tests apart.
        environment.lockFolder = folder.path();
        environment.timers = timers.factory();
        environment.probes = PermissionProbes{[] { return true; }, [] { return Permissions::DatabaseAccess::granted; },
                                              [] { return true; }};
        environment.openDatabase = [this, opensAt]() -> std::shared_ptr<WADatabase> {
            // With `opensAt` 2 the first two calls see 0 and 1 and fail, the third sees 2 and
            // opens, and `openings` ends at 3. The counter belongs to the fixture, so a second
            // delegate goes on from where the first left it.
            if (openings++ < opensAt) return nullptr;
            return WADatabase::init(chats.databasePath(), chats.mediaRoot());
        };
        environment.makeTranscriber = [this](ModelStatus*) { return transcriber; };
        environment.overlayPlatform = [this] {
            OverlayPlatform platform;
            platform.ax = std::make_shared<WhatsAppAX>(accessibility, workspace);
            platform.panelFactory = cards.factory();
            platform.workspace = &workspace;
            return platform;
        };
        // The count shows whether a delegate asked for an update controller at all. The fetch
        // function always answers with an error, so no test depends on a network.
        environment.makeUpdateController = [this](const Bundle& bundle) {
            ++updateControllers;
            return std::make_unique<UpdateController>("https://updates.invalid/feed.json", bundle.shortVersion, desktop,
                                                      [](const std::string&) { return Outcome<std::string>(Error{"test", 1, "offline"}); });
        };
        // Off by default; the tray test turns it on for itself.
        environment.showStatusItem = false;
        return environment;
    }

    // Lies inside the environment's applicationsFolder, which makes it an installed copy. Version
    // "1.2" and build "34" give the "1.2 (34)" expected in the log and the menu.
    Bundle installedBundle() const {
        return {folder / "Applications" / "Quorvel.app", folder / "Applications/Quorvel.app/Contents/MacOS/quorvel",
                "app.quorvel.Quorvel", "1.2", "34"};
    }

    // Declared before `chats`, whose initializer uses it: members are initialized in the order of
    // declaration.
    test::TempDir folder;
    fixtures::ChatStoreBuilder chats{folder / "container"};
    std::shared_ptr<test::FakeDesktop> desktop = std::make_shared<test::FakeDesktop>();
    std::shared_ptr<platform::InMemoryAccessibility> accessibility = std::make_shared<platform::InMemoryAccessibility>();
    std::shared_ptr<test::ScriptedTranscriber> transcriber = std::make_shared<test::ScriptedTranscriber>();
    platform::FakeWorkspace workspace;
    test::FakeCardFactory cards;
    // Time passes only when a test calls fire, so the retry delays cost no waiting.
    test::ManualTimers timers;
    int openings = 0;
    int updateControllers = 0;
};

// An empty short version turns into "dev" and an empty build drops the parentheses. Having no
// bundle reads the same as having both empty.
TEST(AppDelegateVersionTest, TheVersionTextIsTheShortVersionOrDevWithTheBuildNumberWhenThereIsOne) {
    const struct {
        const char* shortVersion;
        const char* build;
        const char* expected;
    } cases[] = {{"1.2", "34", "1.2 (34)"}, {"1.2", "", "1.2"}, {"", "34", "dev (34)"}, {"", "", "dev"}};
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::versionText(Bundle{"/a/Quorvel.app", "", "id", c.shortVersion, c.build}), c.expected);
    }
    EXPECT_EQ(AppDelegate::versionText(std::nullopt), "dev");
}

TEST_F(AppDelegateTest, AnInstalledCopyStartsInOrderAndOpensTheDatabaseOnTheThirdAttempt) {
    test::LogCapture log;
    // Two failures are set up: launch makes the first attempt, and each of the two timer firings
    // below makes one more.
    AppDelegate delegate(environment(installedBundle(), 2));
    ASSERT_TRUE(delegate.launch());
    EXPECT_EQ(updateControllers, 1);
    EXPECT_FALSE(delegate.pipelineRunning());
    // The permissions are granted here, yet this entry stays until the database has opened.
    EXPECT_TRUE(contains(titles(delegate.menuItems()), "Needs permissions to start"));

    EXPECT_EQ(timers.fire(AppDelegate::openRetryDelay), 1);
    EXPECT_FALSE(delegate.pipelineRunning());
    EXPECT_EQ(timers.fire(AppDelegate::openRetryDelay), 1);
    ASSERT_TRUE(delegate.pipelineRunning());
    EXPECT_EQ(openings, 3);
    // Compared as a whole list, so the order counts, and so does the absence of a retry line for
    // the third attempt, which succeeds.
    EXPECT_EQ(linesStartingWith(log.text(), {"Quorvel ", "ChatStorage.sqlite"}),
              (std::vector<std::string>{
                  "Quorvel 1.2 (34) starting",
                  "ChatStorage.sqlite open failed after permissions granted (attempt 1); retrying in 2s",
                  "ChatStorage.sqlite open failed after permissions granted (attempt 2); retrying in 2s"}));

    const auto menu = titles(delegate.menuItems());
    EXPECT_TRUE(contains(menu, "0 transcribed \u00B7 0 waiting"));
    EXPECT_TRUE(contains(menu, "Check for Updates\u2026"));
    EXPECT_TRUE(contains(menu, "Quorvel 1.2 (34)"));
    EXPECT_FALSE(contains(menu, "Needs permissions to start"));

    delegate.terminate();
    // Shutdown order is part of what is tested: the watcher first, then the overlay, then the
    // transcription service.
    EXPECT_EQ(linesStartingWith(log.text(), {"database watcher", "overlay", "transcription service"}),
              (std::vector<std::string>{"database watcher stopped", "overlay stopped", "transcription service stopped"}));
}

// The window of every voice note is there before the permissions are granted (the transcripts of
// earlier runs) and takes the pipeline's states once it runs.
TEST_F(AppDelegateTest, TheVoiceNotesEntryOpensItsWindowBeforeAndAfterThePipelineStarts) {
    test::LogCapture log;
    // One failure keeps the pipeline from starting at launch, which gives the test its "before"
    // state.
    AppDelegate delegate(environment(installedBundle(), 1));
    ASSERT_TRUE(delegate.launch());
    ASSERT_FALSE(delegate.pipelineRunning());
    // Looks the entry up again at each call, so the action comes from the current menu. If the
    // entry were missing nothing would open, and the checks after the call would fail.
    const auto openVoiceNotes = [&delegate] {
        for (const auto& item : delegate.menuItems()) {
            if (item.title == "Voice Notes\u2026" && item.action) item.action();
        }
    };
    openVoiceNotes();
    ASSERT_NE(delegate.voiceNotes(), nullptr);
    EXPECT_TRUE(delegate.voiceNotes()->isShown());
    EXPECT_FALSE(delegate.voiceNotes()->canRetranscribe());

    // Closed first, so that finding it shown later proves the entry opened it again.
    delegate.voiceNotes()->close();
    EXPECT_EQ(timers.fire(AppDelegate::openRetryDelay), 1);
    ASSERT_TRUE(delegate.pipelineRunning());
    openVoiceNotes();
    EXPECT_TRUE(delegate.voiceNotes()->isShown());
    EXPECT_TRUE(delegate.voiceNotes()->canRetranscribe());
}

TEST_F(AppDelegateTest, SixFailedOpeningsGiveUpWithFiveRetryLines) {
    test::LogCapture log;
    // 100 is more failures than the delegate will ever try, so the database never opens.
    AppDelegate delegate(environment(installedBundle(), 100));
    ASSERT_TRUE(delegate.launch());
    // More firings than there are retries: the attempt at launch and five retries make six
    // openings, and the last three firings must add none.
    for (int retry = 0; retry < 8; ++retry) timers.fire(AppDelegate::openRetryDelay);
    EXPECT_EQ(openings, 6);
    EXPECT_FALSE(delegate.pipelineRunning());
    EXPECT_FALSE(timers.running(AppDelegate::openRetryDelay));
    const auto retries = linesStartingWith(log.text(), {"ChatStorage.sqlite"});
    // Five lines for six failures, as the last one has no retry to announce.
    ASSERT_EQ(retries.size(), 5U);
    EXPECT_EQ(retries.back(), "ChatStorage.sqlite open failed after permissions granted (attempt 5); retrying in 2s");
    EXPECT_TRUE(contains(titles(delegate.menuItems()), "Set Up\u2026"));
}

TEST_F(AppDelegateTest, ASecondCopyOfTheSameBundleEndsItselfAndTheFirstRunsOn) {
    AppDelegate first(environment(installedBundle()));
    ASSERT_TRUE(first.launch());
    ASSERT_TRUE(first.pipelineRunning());

    // Begins after the first copy is up, so the log examined is that of the second one.
    test::LogCapture log;
    // The lock belongs to this process, which is alive: exactly what a second process meets.
    AppDelegate second(environment(installedBundle()));
    EXPECT_FALSE(second.launch());
    EXPECT_NE(log.text().find("another instance of Quorvel is already running; exiting"), std::string::npos);
    // Both copies share this desktop, so a count of 1 means that one of them asked to end; the
    // checks below show that the first still runs.
    EXPECT_EQ(desktop->terminations, 1);
    EXPECT_FALSE(second.pipelineRunning());
    EXPECT_TRUE(first.pipelineRunning());
}

// A bare executable logs to standard output: there is no file for "Open Log" until one exists.
TEST_F(AppDelegateTest, OpenLogIsOnOnlyWhileTheLogFileExists) {
    AppDelegate delegate(environment(std::nullopt));
    ASSERT_TRUE(delegate.launch());
    // Fetches a fresh item each time, because the enabled state is taken when the menu items are
    // built and an older copy would not follow the file.
    const auto openLog = [&delegate] {
        for (const auto& item : delegate.menuItems()) {
            if (item.title == "Open Log") return item;
        }
        return MenuItem{};
    };
    // Removing a file that is not there is no error, so the test starts from the same state
    // whether or not an earlier run left a log.
    std::filesystem::remove(Paths::logURL());
    EXPECT_FALSE(openLog().enabled);
    test::writeFile(Paths::logURL(), "[2027-01-01 00:00:00.000] a line\n");
    EXPECT_TRUE(openLog().enabled);
    openLog().action();
    // Must stop the test here on failure, as back() on an empty list is undefined.
    ASSERT_FALSE(desktop->urls.empty());
    EXPECT_EQ(desktop->urls.back(), QUrl::fromLocalFile(QString::fromStdString(Paths::logURL().string())));
    // The log path comes from Paths and not from the fixture, so the test removes the file itself.
    std::filesystem::remove(Paths::logURL());
}

TEST_F(AppDelegateTest, ABareExecutableIsNeverSingleInstanceAndOffersNoUpdates) {
    AppDelegate first(environment(std::nullopt));
    // Uses the same lock folder as the first. Unlike two installed copies, both are expected to
    // launch.
    AppDelegate second(environment(std::nullopt));
    ASSERT_TRUE(first.launch());
    ASSERT_TRUE(second.launch());
    EXPECT_EQ(updateControllers, 0);
    EXPECT_EQ(first.updateController(), nullptr);
    const auto menu = titles(first.menuItems());
    EXPECT_FALSE(contains(menu, "Check for Updates\u2026"));
    EXPECT_TRUE(contains(menu, "Quorvel dev"));
}

TEST_F(AppDelegateTest, WithoutPlaceableWindowsTheServiceRunsAndTheMenuSaysWhyNoCardsShow) {
    test::LogCapture log;
    auto setting = environment(std::nullopt);
    // Only the cards are switched off: the pipeline must still start, with the reason shown in the
    // menu and the log and no card window made.
    setting.cardsSupported = false;
    AppDelegate delegate(std::move(setting));
    ASSERT_TRUE(delegate.launch());
    ASSERT_TRUE(delegate.pipelineRunning());
    EXPECT_TRUE(contains(titles(delegate.menuItems()), "Cards need an X11 session (Wayland is not supported)"));
    EXPECT_NE(log.text().find("Wayland session: transcript cards need an X11 session"), std::string::npos);
    EXPECT_EQ(*cards.made, 0);
}

// Without a tray the program is not invisible: a window says so, opens the tray's menu and quits;
// closing it keeps it within reach.
TEST_F(AppDelegateTest, WithoutATrayTheMenuIsOfferedInAWindow) {
    for (const bool trayThere : {true, false}) {
        SCOPED_TRACE(trayThere ? "a tray" : "no tray");
        auto setting = environment(std::nullopt);
        setting.showStatusItem = true;
        setting.trayAvailable = [trayThere] { return trayThere; };
        // Declared before the delegate because the quit callback refers to it. Counting in place
        // of quitting lets the test go on after each of the three ways to quit.
        int quits = 0;
        setting.quit = [&quits] { ++quits; };
        AppDelegate delegate(std::move(setting));
        ASSERT_TRUE(delegate.launch());
        ASSERT_NE(delegate.statusItem(), nullptr) << "the icon waits for a tray to appear";
        if (trayThere) {
            // With a tray there is nothing more to check, and the rest of the loop body covers the
            // case without one.
            EXPECT_EQ(delegate.noTrayWindow(), nullptr);
            continue;
        }
        auto* window = delegate.noTrayWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->quitButton()->text(), "Quit Quorvel");
        window->menuButton()->click();
        auto* menu = delegate.statusItem()->contextMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->isVisible()) << "Open Menu shows the tray's menu";
        EXPECT_EQ(menu->actions().last()->text(), "Quit Quorvel");
        QTest::keyClick(menu, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits, 1) << "Ctrl+Q, as the menu shows it";
        // An open popup takes the keyboard, so it has to go before the window's own shortcut can
        // be tried.
        menu->hide();
        window->activateWindow();
        // Qt matches a window's shortcuts only while that window is active, and activation arrives
        // asynchronously from the window system.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits, 2) << "Ctrl+Q in the window";
        window->quitButton()->click();
        EXPECT_EQ(quits, 3);
        // As the window manager's close button closes it.
        QCloseEvent userClose;
        // Marks the event as coming from the window system, which is how the handler can tell a
        // user's close from the program's own. The close() at the end sends an unmarked event and
        // must be accepted.
        QSpontaneKeyEvent::setSpontaneous(&userClose);
        // Straight to the handler: sending would take the mark off.
        static_cast<QObject*>(window)->event(&userClose);
        EXPECT_FALSE(userClose.isAccepted()) << "the user's close only minimises it";
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->close()) << "quitting closes every window, and this one must not refuse";
    }
}

// The extension is named on all three desktops. The last check compares two booleans: the "Start
// the desktop" advice must be absent on GNOME and present on the other two.
TEST(NoTrayWindowTest, SaysHowToGetATrayOnGnome) {
    for (const auto desktop : {DesktopKind::gnome, DesktopKind::kde, DesktopKind::other}) {
        const auto text = NoTrayWindow::explanation(desktop);
        EXPECT_TRUE(text.contains("gnome-shell-extension-appindicator"));
        EXPECT_TRUE(text.contains("Quit Quorvel"));
        EXPECT_EQ(text.contains("Start the desktop"), desktop != DesktopKind::gnome);
    }
}

}  // namespace
}  // namespace quorvel
