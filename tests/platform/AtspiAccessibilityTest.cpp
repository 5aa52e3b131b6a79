/*
 * Runs the accessibility client against a live chat-sim process over the real accessibility bus.
 * The fixture fills a temporary home with two chats, starts chat-sim on it, finds the application
 * by process id and sets a short timeout. The tests then reach views by identifier from the
 * application element and compare what the bus reports with what chat-sim itself answers to
 * commands. Signals to chat-sim, and in the last test to the bus launcher, show how calls behave
 * when the other side is silent or gone.
 */
#include "platform/AtspiAccessibility.h"

#include "core/base/Paths.h"
#include "tests/support/ChatSim.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr float timeoutSeconds = 0.3F;
// Generous: only a hang fails.
constexpr auto hangLimit = 10 * std::chrono::milliseconds(300);

const char* const viewIdentifiers[] = {"ChatMessagesTableView", "ChatListView_TableView", "WDSNavigationBar",
                                       "NavigationBar_HeaderViewButton", "ChatBar_ComposerTextView"};

// Two chats; the first has more notes than its table shows, so that it scrolls.
void writeHome(const std::filesystem::path& home) {
    fixtures::ChatStoreBuilder store(Paths::locations(home).waContainer);
    const auto now = std::chrono::system_clock::now();
    const std::pair<const char*, int> chats[] = {{"Ana Souza", 40}, {"Team Lyon", 3}};
    for (int chat = 0; chat < 2; ++chat) {
        fixtures::FixtureChat fixture;
        fixture.name = chats[chat].first;
        for (int i = 0; i < chats[chat].second; ++i) {
            fixtures::FixtureMessage note;
            note.stanzaId = "NOTE-" + std::to_string(chat) + "-" + std::to_string(i);
            note.fromMe = i % 2 == 0;
            // Notes go in oldest first, 5 minutes apart. In the first chat note 0 is 200 minutes
            // old and note 39 is 5; in the second, an hour further back, the three are 75, 70 and
            // 65 minutes old. The first chat therefore holds the most recent note.
            note.date = now - std::chrono::hours(chat) - std::chrono::minutes(5 * (chats[chat].second - i));
            note.duration = 4.0 + i;
            fixture.messages.push_back(note);
        }
        store.addChat(fixture);
    }
}

// Gives nothing both when the attribute is missing and when it holds another type, so a comparison
// with an expected value fails as a normal test failure and nothing throws.
template <class T>
std::optional<T> as(const AXValue& value) {
    if (const auto* held = std::get_if<T>(&value)) return *held;
    return std::nullopt;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class AtspiAccessibilityTest : public ::testing::Test {
protected:
    // A failed assertion here ends the setup, and googletest then skips the test body, so the
    // tests can rely on a running chat-sim and a valid app. The store has to be written before
    // chat-sim starts on that home, and the application can be looked up once chat-sim is ready.
    void SetUp() override {
        ASSERT_TRUE(ax.isProcessTrusted())
            << "the accessibility bus is not switched on in this session: run the test inside "
               "scripts/desktop-session.sh";
        writeHome(home.path());
        chatSim.emplace(home.path());
        ASSERT_TRUE(chatSim->ready()) << chatSim->failure();
        app = ax.application(chatSim->pid());
        ASSERT_TRUE(app) << "the accessibility registry lists no application of chat-sim's process "
                         << chatSim->pid();
        ax.setMessagingTimeout(app, timeoutSeconds);
        // The system-wide element gets its own timeout because the focused application is asked of
        // it and not of app.
        ax.setMessagingTimeout(ax.systemWide(), timeoutSeconds);
    }

    // The first element of each identifier, breadth first from the application.
    std::map<std::string, AXElement> walk(int* visited = nullptr) {
        std::map<std::string, AXElement> found;
        std::deque<AXElement> queue{app};
        int count = 0;
        const AXAttribute wanted[] = {AXAttribute::identifier, AXAttribute::children};
        // Visited elements are not remembered, so in a tree that loops back on itself this limit
        // is what ends the walk. A view that lies beyond the first 3000 elements would be reported
        // as not found.
        while (!queue.empty() && count < 3000) {
            const auto element = queue.front();
            queue.pop_front();
            ++count;
            // Values come back in the order of the request: slot 0 is the identifier, slot 1 the
            // children.
            const auto values = ax.attributes(element, wanted);
            if (values.size() != 2) continue;
            // try_emplace leaves an existing entry alone, which is what keeps the element nearest
            // the application when an identifier occurs twice.
            if (const auto identifier = as<std::string>(values[0])) found.try_emplace(*identifier, element);
            if (const auto children = as<std::vector<AXElement>>(values[1])) {
                queue.insert(queue.end(), children->begin(), children->end());
            }
        }
        if (visited != nullptr) *visited = count;
        return found;
    }

    // Walks the whole tree afresh on each call, so callers keep the element they get. An unknown
    // identifier gives a default element, which the tests catch with ASSERT_TRUE.
    AXElement view(const std::string& identifier) {
        const auto found = walk();
        const auto element = found.find(identifier);
        return element == found.end() ? AXElement() : element->second;
    }

    // Needs both position and size; if either is missing there is no rectangle. toRect rounds to
    // whole pixels, so that the result can be compared exactly with the integer rectangles
    // chat-sim reports.
    std::optional<QRect> frame(const AXElement& element) {
        const AXAttribute wanted[] = {AXAttribute::position, AXAttribute::size};
        const auto values = ax.attributes(element, wanted);
        if (values.size() != 2) return std::nullopt;
        const auto position = as<QPointF>(values[0]);
        const auto size = as<QSizeF>(values[1]);
        if (!position || !size) return std::nullopt;
        return QRectF(*position, *size).toRect();
    }

    std::optional<test::ChatSimLayout> layout() {
        const auto answer = chatSim->command("layout");
        return answer ? test::ChatSimLayout::parse(*answer) : std::nullopt;
    }

    // Every row chat-sim draws is a row of the table with the same rectangle.
    void expectRowsWhereDrawn(const AXElement& table) {
        // The assertions in this helper return from the helper and not from the test that called
        // it. The comparison goes one way: each drawn row must be in the table, while the table
        // may hold further rows that are not drawn.
        const auto drawn = layout();
        ASSERT_TRUE(drawn);
        ASSERT_FALSE(drawn->rows.empty());
        EXPECT_EQ(frame(table), drawn->table);
        const auto rows = as<std::vector<AXElement>>(ax.attribute(table, AXAttribute::children));
        ASSERT_TRUE(rows);
        std::vector<QRect> frames;
        for (const auto& row : *rows) {
            // A row without a rectangle is left out here; if it was a drawn one, the search below
            // reports it.
            if (const auto rect = frame(row)) frames.push_back(*rect);
        }
        for (const auto& [message, rect] : drawn->rows) {
            SCOPED_TRACE(message);
            EXPECT_NE(std::find(frames.begin(), frames.end(), rect), frames.end())
                << "no row of the table at " << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
        }
    }

    // Members are destroyed in reverse order, so the chatSim object goes before the directory it
    // was started on. Keep home first.
    test::TempDir home;
    AtspiAccessibility ax;
    // Optional because it can be built only after SetUp has filled the home directory.
    std::optional<test::ChatSim> chatSim;
    AXElement app;
};

TEST_F(AtspiAccessibilityTest, FindsTheApplicationAndItsViews) {
    EXPECT_EQ(ax.processId(app), chatSim->pid());
    EXPECT_FALSE(as<AXElement>(ax.attribute(app, AXAttribute::parent))) << "the desktop is no parent";

    int visited = 0;
    const auto start = Clock::now();
    const auto found = walk(&visited);
    // The time is printed for information; no check depends on it.
    std::printf("walked %d elements of chat-sim in %.1f ms\n", visited, millisecondsSince(start));
    for (const auto* identifier : viewIdentifiers) EXPECT_TRUE(found.contains(identifier)) << identifier;

    const auto windows = as<std::vector<AXElement>>(ax.attribute(app, AXAttribute::windows));
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 1U);
    const auto table = found.find("ChatMessagesTableView");
    ASSERT_NE(table, found.end());
    EXPECT_EQ(as<AXElement>(ax.attribute(table->second, AXAttribute::window)), windows->front());
    const auto parent = as<AXElement>(ax.attribute(table->second, AXAttribute::parent));
    ASSERT_TRUE(parent);
    const auto siblings = as<std::vector<AXElement>>(ax.attribute(*parent, AXAttribute::children));
    ASSERT_TRUE(siblings);
    EXPECT_NE(std::find(siblings->begin(), siblings->end(), table->second), siblings->end())
        << "an element read again through its parent is the same element";
}

TEST_F(AtspiAccessibilityTest, RowsAreWhereChatSimDrawsThemAlsoAfterScrolling) {
    // The first chat has 40 notes against 3 in the second, which gives the table something to
    // scroll.
    ASSERT_TRUE(chatSim->command("open 0"));
    const auto table = view("ChatMessagesTableView");
    ASSERT_TRUE(table);
    expectRowsWhereDrawn(table);

    const auto before = layout();
    auto moved = chatSim->command("scroll -300");
    // A reply of "scrolled 0" means the list was already at that end, so the other direction is
    // tried. An empty reply does not equal the text and falls through to the assertion, which also
    // guards the dereference after it.
    if (moved == "scrolled 0") moved = chatSim->command("scroll 300");
    ASSERT_TRUE(moved);
    ASSERT_NE(*moved, "scrolled 0") << "the chat does not scroll";
    const auto after = layout();
    ASSERT_TRUE(before && after);
    // Without a visible change the second comparison would repeat the first and say nothing about
    // scrolling.
    ASSERT_NE(before->rows, after->rows);
    // Uses the element found before the scroll on purpose: it must report current positions
    // without a new walk.
    expectRowsWhereDrawn(table);

    const auto rows = as<std::vector<AXElement>>(ax.attribute(table, AXAttribute::children));
    ASSERT_TRUE(rows && !rows->empty());
    const auto& row = rows->front();
    constexpr int calls = 300;
    const AXAttribute two[] = {AXAttribute::identifier, AXAttribute::description};
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) ax.attribute(row, AXAttribute::position);
    // Milliseconds for the whole loop become microseconds per call: 60 ms over 300 calls is 200
    // us. The three figures are printed for comparison and not checked.
    const double extents = millisecondsSince(start) * 1000 / calls;
    start = Clock::now();
    for (int i = 0; i < calls; ++i) ax.attributes(row, two);
    const double pipelined = millisecondsSince(start) * 1000 / calls;
    start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        ax.attribute(row, AXAttribute::identifier);
        ax.attribute(row, AXAttribute::description);
    }
    const double separate = millisecondsSince(start) * 1000 / calls;
    std::printf("per call: extents %.0f us, identifier+description pipelined %.0f us, one after the other %.0f us\n",
                extents, pipelined, separate);
}

TEST_F(AtspiAccessibilityTest, HeaderNamesTheOpenChatAndAMultipleReadFillsEverySlot) {
    const auto header = view("NavigationBar_HeaderViewButton");
    ASSERT_TRUE(header);
    std::set<std::string> names;
    // Going back to chat 0 shows that the header follows the open chat in both directions. The
    // header element is read once, before the loop, and must stay valid across the changes.
    for (const int chat : {0, 1, 0}) {
        const auto opened = chatSim->command("open " + std::to_string(chat));
        ASSERT_TRUE(opened);
        const std::string prefix = "opened " + std::to_string(chat) + " ";
        // rfind with position 0 tests whether the reply starts with the prefix. From "opened 0 Ana
        // Souza" the 9 characters of the prefix are cut and "Ana Souza" is left to compare.
        ASSERT_EQ(opened->rfind(prefix, 0), 0U) << *opened;
        const auto name = opened->substr(prefix.size());
        EXPECT_EQ(as<std::string>(ax.attribute(header, AXAttribute::description)), name);
        names.insert(name);
    }
    // Three openings of two chats must give two different names; otherwise the comparisons above
    // could pass without the chat ever changing.
    EXPECT_EQ(names.size(), 2U);

    const AXAttribute all[] = {AXAttribute::identifier, AXAttribute::description, AXAttribute::position,
                               AXAttribute::size,       AXAttribute::parent,      AXAttribute::children,
                               AXAttribute::window};
    const auto values = ax.attributes(header, all);
    ASSERT_EQ(values.size(), std::size(all));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A monostate marks an attribute that could not be read. Slot i belongs to all[i], which
        // is why the name of the missing one can be printed.
        EXPECT_FALSE(std::holds_alternative<std::monostate>(values[i])) << attributeName(all[i]);
    }
    EXPECT_EQ(as<std::string>(values[0]), "NavigationBar_HeaderViewButton");
}

// A stopped application answers nothing: each call gives up after the timeout. A killed one is
// gone from the bus, and the bus says so at once.
TEST_F(AtspiAccessibilityTest, StoppedApplicationCostsTheTimeoutAndAKilledOneFailsFast) {
    // The table has to be found while chat-sim still runs, since the walk needs its answers.
    const auto table = view("ChatMessagesTableView");
    ASSERT_TRUE(table);
    const AXAttribute wanted[] = {AXAttribute::identifier, AXAttribute::description, AXAttribute::position,
                                  AXAttribute::size, AXAttribute::children};
    const auto allMissing = [](const std::vector<AXValue>& values) {
        return std::all_of(values.begin(), values.end(),
                           [](const AXValue& value) { return std::holds_alternative<std::monostate>(value); });
    };

    // From here to SIGCONT results are only stored. An assertion that failed in between would
    // leave the test with chat-sim still stopped.
    ASSERT_EQ(kill(chatSim->pid(), SIGSTOP), 0);
    auto start = Clock::now();
    const auto whileStopped = ax.attributes(table, wanted);
    const auto stoppedTime = Clock::now() - start;
    start = Clock::now();
    ax.attribute(ax.systemWide(), AXAttribute::focusedApplication);
    const auto focusTime = Clock::now() - start;
    const bool listedWhileStopped = static_cast<bool>(ax.application(chatSim->pid()));
    ASSERT_EQ(kill(chatSim->pid(), SIGCONT), 0);
    std::printf("stopped: a multiple read returned after %.0f ms, the focused application after %.0f ms\n",
                std::chrono::duration<double, std::milli>(stoppedTime).count(),
                std::chrono::duration<double, std::milli>(focusTime).count());
    // The result keeps one slot for each requested attribute even when nothing answered.
    EXPECT_EQ(whileStopped.size(), std::size(wanted));
    EXPECT_TRUE(allMissing(whileStopped));
    // Five attributes that each waited 0.3 s in turn would take 1.5 s and still pass; the limit is
    // there to catch a call that never gives up.
    EXPECT_LT(stoppedTime, hangLimit);
    EXPECT_LT(focusTime, hangLimit);
    EXPECT_TRUE(listedWhileStopped) << "finding the application asks only the registry and the bus";
    // An application that timed out is presumed hung for a second, then asked again.
    std::optional<std::string> identifier;
    const auto resumed = Clock::now();
    // The 3 s allowance outlasts the one second of presumed hang, with a new attempt every 50 ms.
    // If it runs out, identifier stays empty and the check below fails.
    while (!identifier && Clock::now() - resumed < 3s) {
        identifier = as<std::string>(ax.attribute(table, AXAttribute::identifier));
        if (!identifier) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(identifier, "ChatMessagesTableView") << "readable again once it runs";

    chatSim->kill();
    start = Clock::now();
    const auto afterKill = ax.attributes(table, wanted);
    const auto killedTime = Clock::now() - start;
    std::printf("killed: a multiple read returned after %.1f ms\n",
                std::chrono::duration<double, std::milli>(killedTime).count());
    EXPECT_TRUE(allMissing(afterKill));
    EXPECT_LT(killedTime, hangLimit);
}

// The process that owns `name` on the session bus; 0 when none does.
std::uint32_t sessionBusOwner(const char* name) {
    DBusConnection* bus = dbus_bus_get(DBUS_BUS_SESSION, nullptr);
    if (bus == nullptr) return 0;
    DBusMessagePtr request(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                        "GetConnectionUnixProcessID"));
    // libdbus takes the address of the string pointer for a string argument, hence &name.
    dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessagePtr reply(dbus_connection_send_with_reply_and_block(bus, request.get(), 2000, nullptr));
    dbus_uint32_t pid = 0;
    // With no owner, an error or no answer within 2000 ms, pid keeps its 0, so the caller sees the
    // same result for all of these.
    if (reply) dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    // Gives back the reference from dbus_bus_get. That connection is shared within the process, so
    // it must not be closed here.
    dbus_connection_unref(bus);
    return pid;
}

// The setup window asks every second; a bus launcher that does not answer must neither stall it
// nor make the permission look lost.
TEST(AtspiTrustTest, AStoppedBusLauncherLeavesTheLastAnswerAndLaterAnswersStillTell) {
    AtspiAccessibility ax;
    // This call is made while the launcher still runs and obtains the answer that the polls below
    // are expected to repeat.
    ASSERT_TRUE(ax.isProcessTrusted()) << "run the test inside scripts/desktop-session.sh";
    const auto launcher = static_cast<pid_t>(sessionBusOwner("org.a11y.Bus"));
    // Must hold before the signal is sent: kill with process id 0 would stop the test's own
    // process group.
    ASSERT_GT(launcher, 0);
    ASSERT_EQ(kill(launcher, SIGSTOP), 0);
    std::vector<bool> answers;
    // The answers are collected first and compared after SIGCONT, so a wrong one cannot leave the
    // launcher stopped for the rest of the session.
    for (int poll = 0; poll < 3; ++poll) answers.push_back(ax.isProcessTrusted());
    ASSERT_EQ(kill(launcher, SIGCONT), 0);
    EXPECT_EQ(answers, std::vector<bool>(3, true));

    // The answers that come later still tell.
    const auto setEnabled = [](bool on) {
        // The change is made by a separate gdbus process, so the object under test has to learn of
        // it over the bus. An exit code of 0 counts as success.
        return QProcess::execute("gdbus", {"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                           "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                                           on ? "<true>" : "<false>"}) == 0;
    };
    ASSERT_TRUE(setEnabled(false));
    // The result is stored and checked after the setting is back on, because the setting belongs
    // to the whole session and a failure here must not leave it off.
    const bool seenOff = test::waitUntil([&] { return !ax.isProcessTrusted(); }, 5s);
    ASSERT_TRUE(setEnabled(true));
    EXPECT_TRUE(seenOff);
    EXPECT_TRUE(test::waitUntil([&] { return ax.isProcessTrusted(); }, 5s));
}

}  // namespace
}  // namespace quorvel::platform
