#include "core/chat/DBWatcher.h"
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
using test::writeFile;

constexpr auto patience = 10s;

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Lets queued notifications arrive for `duration`.
void settle(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
}

void append(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// A container folder with plain files in place of the database, so each test decides exactly
// which file-system events happen.
class DBWatcherTest : public ::testing::Test {
public:
    DBWatcherTest() {
        writeFile(database, "db");
        writeFile(wal, "wal");
        watcher.debounce = 200ms;
        watcher.rearmDelay = 100ms;
        watcher.addObserver([this] { ++notifications; });
    }

    // start() returns once the files are watched: the next write is seen.
    void startAndPrime() { watcher.start(); }

    void expectOneNotification() {
        EXPECT_TRUE(waitUntil([this] { return notifications >= 1; }));
        settle(watcher.debounce * 3);
        EXPECT_EQ(notifications, 1);
        notifications = 0;
    }

    TempDir dir;
    fs::path container = dir / "container";
    fs::path database = container / "ChatStorage.sqlite";
    fs::path wal = container / "ChatStorage.sqlite-wal";
    DBWatcher watcher{container, database};
    int notifications = 0;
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
             settle(t.watcher.rearmDelay * 3);
             writeFile(t.wal, "new log");
         },
         [](DBWatcherTest& t) { return t.wal; }},
    };
    startAndPrime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.replace(*this);
        EXPECT_TRUE(waitUntil([this] { return notifications >= 1; }));
        settle(watcher.rearmDelay * 2 + watcher.debounce * 2);
        notifications = 0;
        // Only a source on the new file sees a change of its contents.
        append(c.file(*this), "more");
        expectOneNotification();
        if (heldOpen >= 0) {
            ::close(heldOpen);
            heldOpen = -1;
            settle(watcher.rearmDelay * 2 + watcher.debounce * 2);
            notifications = 0;
        }
    }
}

TEST_F(DBWatcherTest, ObserversRunOnTheMainThreadInOrderAndLateObserversJoin) {
    std::vector<int> calls;
    bool offMain = false;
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
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2, 3}));
    EXPECT_FALSE(offMain);
}

TEST_F(DBWatcherTest, NothingIsReportedAfterStopEvenWhenARearmWasPending) {
    startAndPrime();
    fs::remove(wal);
    watcher.stop();
    writeFile(wal, "new log");
    settle(watcher.rearmDelay * 3 + watcher.debounce * 2);
    notifications = 0;
    append(wal, "frame");
    append(database, "page");
    writeFile(container / "ChatStorage.sqlite-shm", "shm");
    settle(watcher.debounce * 3);
    EXPECT_EQ(notifications, 0);
}

TEST_F(DBWatcherTest, ANotificationOnItsWayIsDroppedWhenTheWatcherStopsOrGoes) {
    for (const bool destroy : {false, true}) {
        auto own = std::make_unique<DBWatcher>(container, database);
        own->debounce = 20ms;
        int ownNotifications = 0;
        own->addObserver([&] { ++ownNotifications; });
        own->start();
        append(wal, "frame");
        // The watcher's thread debounces and posts while the main thread is busy elsewhere.
        std::this_thread::sleep_for(500ms);
        if (destroy) {
            own.reset();
        } else {
            own->stop();
        }
        settle(100ms);
        EXPECT_EQ(ownNotifications, 0) << (destroy ? "destroyed" : "stopped");
    }
}

TEST(DBWatcherSetupTest, MissingContainerArmsNothingAndFailsNothing) {
    TempDir dir;
    DBWatcher watcher(dir / "never-run", dir / "never-run/ChatStorage.sqlite");
    watcher.debounce = 20ms;
    int notifications = 0;
    watcher.addObserver([&] { ++notifications; });
    watcher.start();
    writeFile(dir / "elsewhere", "x");
    settle(200ms);
    watcher.stop();
    EXPECT_EQ(notifications, 0);
}

TEST(DBWatcherSqliteTest, BurstOfCommitsGivesOneNotification) {
    TempDir dir;
    fixtures::ChatStoreBuilder store(dir / "container");
    DBWatcher watcher(store.container(), store.databasePath());
    // Far longer than the gaps between the commits, so that a busy machine cannot split the burst.
    watcher.debounce = 600ms;
    int notifications = 0;
    watcher.addObserver([&] { ++notifications; });
    watcher.start();

    for (int i = 0; i < 10; ++i) {
        store.addChat({"Chat " + std::to_string(i), std::nullopt, {}});
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(waitUntil([&] { return notifications >= 1; }));
    settle(watcher.debounce * 2);
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace quorvel
