/*
 * Drives a DBWatcher through file changes and checks when its observers are told. A change starts
 * a debounce timer, further changes restart it, and its firing sends one notification to the main
 * thread; a file that goes away also starts a re-arm timer, after which the watcher follows the
 * new file at the same path. Most tests hand the watcher ManualTimers, so they wait until a timer
 * is running, let remaining events arrive, and then fire it themselves. The event loop has to run
 * in between, because notifications are delivered through it.
 */
#include "core/chat/DBWatcher.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ManualTimers.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::waitUntil;
using test::writeFile;

// Adds to the existing file instead of replacing it, so a watch on that file stays valid. The
// stream closes on return, which pushes the bytes out before the caller starts waiting.
void append(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Lets the rest of one change's file-system events arrive: they only restart a running timer.
constexpr auto eventsOfOneChange = 30ms;

// Waits until the debounce timer runs (the change was seen), fires it and expects one notification.
void expectOneNotification(test::ManualTimers& timers, std::chrono::milliseconds debounce, int& notifications) {
    ASSERT_TRUE(waitUntil([&] { return timers.running(debounce); }));
    test::processEventsFor(eventsOfOneChange);
    // Exactly one timer may fire: a change restarts the running debounce timer and does not add a
    // second one.
    ASSERT_EQ(timers.fire(debounce), 1);
    EXPECT_TRUE(waitUntil([&] { return notifications >= 1; }));
    EXPECT_EQ(notifications, 1);
    // Cleared so that the next call counts from zero; several tests call this once per write.
    notifications = 0;
}

// A container folder with plain files in place of the database, so each test decides exactly
// which file-system events happen; the watcher's timers fire when the test says.
class DBWatcherTest : public ::testing::Test {
public:
    // Both files are written before start() so that there is something to watch at each path. The
    // two delays differ because ManualTimers is asked for a timer by its duration: 200 ms names
    // the debounce and 100 ms the re-arm.
    DBWatcherTest() {
        writeFile(database, "db");
        writeFile(wal, "wal");
        watcher.debounce = 200ms;
        watcher.rearmDelay = 100ms;
        watcher.addObserver([this] { ++notifications; });
    }

    // start() returns once the files are watched: the next write is seen.
    void startAndPrime() { watcher.start(); }

    // The qualified name is needed, since the member hides the free function of the same name.
    void expectOneNotification() { quorvel::expectOneNotification(timers, watcher.debounce, notifications); }

    // Fires what a replaced file started: the re-arm at its path, then the notification.
    void followReplacement() {
        ASSERT_TRUE(waitUntil([this] { return timers.running(watcher.debounce); }));
        test::processEventsFor(eventsOfOneChange);
        // The re-arm goes first, so that the new file is watched before the notification is
        // awaited. The counts returned by fire are not checked, because the case that fires the
        // re-arm itself comes through here too.
        timers.fire(watcher.rearmDelay);
        timers.fire(watcher.debounce);
        // A replacement is several file-system changes, so more than one notification is accepted
        // here; the strict count comes with the write that follows.
        EXPECT_TRUE(waitUntil([this] { return notifications >= 1; }));
        notifications = 0;
    }

    TempDir dir;
    fs::path container = dir / "container";
    fs::path database = container / "ChatStorage.sqlite";
    fs::path wal = container / "ChatStorage.sqlite-wal";
    // Declared before the watcher that takes its factory, and so destroyed after it.
    test::ManualTimers timers;
    DBWatcher watcher{container, database, timers.factory()};
    int notifications = 0;
    // Descriptor of a log kept open across its deletion, or -1 when there is none.
    int heldOpen = -1;
};

TEST_F(DBWatcherTest, WritesToTheDatabaseOrItsLogNotify) {
    startAndPrime();
    append(database, "page");
    expectOneNotification();
    append(wal, "frame");
    expectOneNotification();
}

TEST_F(DBWatcherTest, DeletedOrReplacedFilesAreFollowedAtTheirPaths) {
    // Each case changes the files in its own way and names the file that must be watched
    // afterwards. The cases run in turn on one watcher, so each starts from the files the previous
    // one left.
    const struct {
        const char* what;
        std::function<void(DBWatcherTest&)> replace;
        std::function<fs::path(DBWatcherTest&)> file;
    } cases[] = {
        {"log deleted and recreated by a checkpoint",
         [](DBWatcherTest& t) {
             fs::remove(t.wal);
             writeFile(t.wal, "new log");
         },
         [](DBWatcherTest& t) { return t.wal; }},
        {"log unlinked while its writer still holds it open",
         [](DBWatcherTest& t) {
             // The open descriptor keeps the unlinked file alive, so for a while the old log and
             // the new one at its path exist side by side.
             t.heldOpen = ::open(t.wal.c_str(), O_RDONLY);
             fs::remove(t.wal);
             writeFile(t.wal, "new log");
         },
         [](DBWatcherTest& t) { return t.wal; }},
        {"database replaced by a rename",
         [](DBWatcherTest& t) {
             writeFile(t.container / "replacement", "new db");
             fs::rename(t.container / "replacement", t.database);
         },
         [](DBWatcherTest& t) { return t.database; }},
        {"log created long after it was deleted",
         [](DBWatcherTest& t) {
             fs::remove(t.wal);
             // The deletion has to be noticed before the re-arm can be fired against an empty
             // path. The log is written only after that attempt, so the watcher must still pick it
             // up when it appears later.
             ASSERT_TRUE(waitUntil([&t] { return t.timers.running(t.watcher.rearmDelay); }));
             t.timers.fire(t.watcher.rearmDelay);  // nothing at the path yet
             writeFile(t.wal, "new log");
         },
         [](DBWatcherTest& t) { return t.wal; }},
    };
    startAndPrime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.replace(*this);
        followReplacement();
        // Only a source on the new file sees a change of its contents.
        append(c.file(*this), "more");
        expectOneNotification();
        if (heldOpen >= 0) {
            ::close(heldOpen);
            heldOpen = -1;
            // Closing the last descriptor finally frees the old file, which can bring late events.
            // They are drained and the counter cleared, so that they are not counted in the next
            // case.
            test::processEventsFor(eventsOfOneChange);
            timers.fire(watcher.rearmDelay);
            timers.fire(watcher.debounce);
            test::processEventsFor(eventsOfOneChange);
            notifications = 0;
        }
    }
}

TEST_F(DBWatcherTest, ObserversRunOnTheMainThreadInOrderAndLateObserversJoin) {
    std::vector<int> calls;
    bool offMain = false;
    // Builds an observer that records its number and whether it ran on another thread than the
    // application's.
    const auto observer = [&](int n) {
        return [&, n] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMain = true;
            calls.push_back(n);
        };
    };
    watcher.addObserver(observer(1));
    watcher.addObserver(observer(2));
    startAndPrime();
    append(wal, "frame");
    expectOneNotification();
    watcher.addObserver(observer(3));
    append(wal, "frame");
    expectOneNotification();
    // The first write gives 1, 2 and the second 1, 2, 3: observers run in the order they were
    // added, and one added after start() joins from the next notification.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2, 3}));
    EXPECT_FALSE(offMain);
}

TEST_F(DBWatcherTest, NothingIsReportedAfterStopEvenWhenARearmWasPending) {
    startAndPrime();
    fs::remove(wal);
    // Stopping is of interest only while the re-arm is pending, so the test waits for it first.
    ASSERT_TRUE(waitUntil([this] { return timers.running(watcher.rearmDelay); }));
    watcher.stop();
    writeFile(wal, "new log");
    append(wal, "frame");
    append(database, "page");
    // Besides writes to the watched files, a new file in the folder must not wake a stopped
    // watcher either.
    writeFile(container / "ChatStorage.sqlite-shm", "shm");
    test::processEventsFor(eventsOfOneChange);
    EXPECT_EQ(timers.fire(watcher.rearmDelay), 0) << "the pending re-arm was cancelled";
    EXPECT_EQ(timers.fire(watcher.debounce), 0);
    test::processEventsFor(eventsOfOneChange);
    EXPECT_EQ(notifications, 0);
}

TEST_F(DBWatcherTest, ANotificationOnItsWayIsDroppedWhenTheWatcherStopsOrGoes) {
    // Each round makes its own watcher, because one is destroyed and the fixture's is not started
    // here. Both share the fixture's timers, told apart by the 20 ms debounce.
    for (const bool destroy : {false, true}) {
        auto own = std::make_unique<DBWatcher>(container, database, timers.factory());
        own->debounce = 20ms;
        int ownNotifications = 0;
        own->addObserver([&] { ++ownNotifications; });
        own->start();
        append(wal, "frame");
        ASSERT_TRUE(waitUntil([&] { return timers.running(own->debounce); }));
        test::processEventsFor(eventsOfOneChange);
        // The watcher's thread posts its notification while the main thread is busy elsewhere.
        ASSERT_EQ(timers.fire(own->debounce), 1);
        if (destroy) {
            own.reset();
        } else {
            own->stop();
        }
        // Runs the loop long enough for a queued notification to arrive if stopping or destroying
        // had not dropped it.
        test::processEventsFor(100ms);
        EXPECT_EQ(ownNotifications, 0) << (destroy ? "destroyed" : "stopped");
    }
}

// Real timers are used here, and 200 ms is ten times the debounce, so a notification would have
// had time to show. The file is written beside the missing container, which must not be taken for
// a change in it.
TEST(DBWatcherSetupTest, MissingContainerArmsNothingAndFailsNothing) {
    TempDir dir;
    DBWatcher watcher(dir / "never-run", dir / "never-run/ChatStorage.sqlite");
    watcher.debounce = 20ms;
    int notifications = 0;
    watcher.addObserver([&] { ++notifications; });
    watcher.start();
    writeFile(dir / "elsewhere", "x");
    test::processEventsFor(200ms);
    watcher.stop();
    EXPECT_EQ(notifications, 0);
}

TEST(DBWatcherSqliteTest, BurstOfCommitsGivesOneNotification) {
    TempDir dir;
    fixtures::ChatStoreBuilder store(dir / "container");
    test::ManualTimers timers;
    DBWatcher watcher(store.container(), store.databasePath(), timers.factory());
    int notifications = 0;
    watcher.addObserver([&] { ++notifications; });
    watcher.start();

    // Nobody fires the timer during the ten additions, so they all fall into one debounce period
    // and exactly one notification is left to come.
    for (int i = 0; i < 10; ++i) store.addChat({"Chat " + std::to_string(i), std::nullopt, {}});
    expectOneNotification(timers, watcher.debounce, notifications);
}

}  // namespace
}  // namespace quorvel
