/*
 * Drives SetupController through first and later launches, with permissions, model download and
 * time all under the test's control. A test sets the fixture's fields, then fires the poll timer
 * by hand or calls show(), and the controller measures the fields again through its probes. Model
 * phases go in separately through the shared ModelStatus. Results are read from the ready counter,
 * the stored defaults, the log and the QML items found by object name. Controllers launched within
 * one test share the stored defaults, so a later launch depends on what an earlier one left there.
 */
#include "core/base/UserDefaults.h"
#include "core/setup/SetupController.h"
#include "platform/InMemoryAccessibility.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualTimers.h"

#include <QCoreApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>

#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel {
namespace {

using Access = Permissions::DatabaseAccess;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Wrapped texts take their height only once laid out at their width, and the view follows its
// content a round of the event loop later: grabs until two in a row agree.
QImage settledGrab(QQuickView& view) {
    auto image = view.grabWindow();
    // The limit of 20 rounds keeps a window that never settles from hanging the test; the last
    // grab is returned then, and the caller's own checks judge it.
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::processEvents();
        const auto next = view.grabWindow();
        // Only sizes are compared, not pixels. The height must also match the view's, because two
        // equal grabs can both predate a resize that is still to come.
        if (next.size() == image.size() && next.height() == view.height()) return next;
        image = next;
    }
    return image;
}

class SetupControllerTest : public ::testing::Test {
protected:
    // The stored defaults outlive a controller, so without this a test would start from the launch
    // state that the test before it left behind.
    void SetUp() override {
        UserDefaults::remove(SetupController::startedKey);
        UserDefaults::remove(SetupController::completedKey);
    }

    // A controller as the delegate makes one at launch, measuring the fields below.
    std::unique_ptr<SetupController> launch() {
        // The lambdas capture the fixture, not the values, so a field changed after launch is what
        // the next measurement reads. For the same reason a controller must not outlive the
        // fixture; the tests hold it in a local variable, which is gone first.
        return std::make_unique<SetupController>(
            permissions, &modelStatus, [this] { ++readyCalls; },
            PermissionProbes{[this] { return accessibility; }, [this] { return database; },
                             [this] { return whatsAppInstalled; }},
            timers.factory());
    }

    // Needs a controller whose window exists, since window() is null after a launch that shows
    // nothing. The result is null when no item has that object name.
    static QQuickItem* item(const SetupController& controller, const char* name) {
        return controller.window()->rootObject()->findChild<QQuickItem*>(name);
    }
    // An item's isVisible() is false when one of its parents is hidden, so a button in a hidden
    // step counts as not shown. A name that isn't found gives false as well, so a renamed item is
    // noticed only where a test expects it to be shown.
    static bool shows(const SetupController& controller, const char* name) {
        const auto* found = item(controller, name);
        return found != nullptr && found->isVisible();
    }

    bool accessibility = false;
    Access database = Access::denied;
    bool whatsAppInstalled = true;
    int readyCalls = 0;
    ModelStatus modelStatus;
    // Must stay declared before permissions, whose initializer calls timers.factory(): members are
    // initialised in the order of their declaration.
    test::ManualTimers timers;
    Permissions permissions{{std::make_shared<test::FakeDesktop>(), std::make_shared<platform::InMemoryAccessibility>(),
                             std::nullopt, "/nowhere", timers.factory()}};
};

TEST_F(SetupControllerTest, AllGrantedAtLaunchIsReadyAtOnceWithoutWindow) {
    accessibility = true;
    database = Access::granted;
    auto controller = launch();
    controller->run();

    EXPECT_EQ(readyCalls, 1);
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_FALSE(timers.running(SetupController::pollInterval));
    // The stored keys decide what a launch with everything granted shows. Started but not
    // completed shows the finished state, as in ClosingTheWindowStopsNothing; here neither is set,
    // so there is no window.
    EXPECT_FALSE(UserDefaults::boolean(SetupController::startedKey)) << "the finished state is never shown";
}

TEST_F(SetupControllerTest, PollsUntilBothAreGrantedThenIsReadyOnce) {
    // Capturing starts before run(), which writes the line about waiting that is looked up below.
    test::LogCapture log;
    auto controller = launch();
    controller->run();

    EXPECT_EQ(readyCalls, 0);
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_NE(log.text().find("waiting for permissions: accessibility=false fullDiskAccess=false"), std::string::npos);
    EXPECT_EQ(UserDefaults::boolean(SetupController::startedKey), true);
    EXPECT_EQ(UserDefaults::boolean(SetupController::completedKey), false);

    // The three polls find neither permission, then Accessibility alone, then both. Only the third
    // may report ready, and the first two must leave the timer in place for the next one to fire.
    ASSERT_EQ(timers.fire(SetupController::pollInterval), 1);
    accessibility = true;
    ASSERT_EQ(timers.fire(SetupController::pollInterval), 1);
    EXPECT_EQ(readyCalls, 0);
    EXPECT_FALSE(shows(*controller, "finished"));

    database = Access::granted;
    ASSERT_EQ(timers.fire(SetupController::pollInterval), 1);
    EXPECT_EQ(readyCalls, 1);
    // Counting, rather than finding, also fails when the line is logged twice.
    EXPECT_EQ(count(log.text(), "permissions granted"), 1);
    EXPECT_FALSE(timers.running(SetupController::pollInterval));
    EXPECT_TRUE(shows(*controller, "finished"));
    EXPECT_FALSE(shows(*controller, "footer"));

    controller->show();
    EXPECT_EQ(readyCalls, 1) << "showing again from the menu measures, and nothing more";

    // Dismissing hides the window and stores the completed key, which is what keeps the next
    // launch silent although both permissions were granted only after the first launch.
    controller->dismiss();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(UserDefaults::boolean(SetupController::completedKey), true);
    auto next = launch();
    next->run();
    EXPECT_EQ(next->window(), nullptr) << "after Done the next launch shows nothing";
}

// The window closed with its close button: polling goes on, and the next launch shows the finished
// state once.
TEST_F(SetupControllerTest, ClosingTheWindowStopsNothing) {
    auto controller = launch();
    controller->run();
    // Closing only hides the view: the controller keeps it, so window() can still be asked for its
    // visibility below.
    controller->window()->close();
    accessibility = true;
    database = Access::granted;
    ASSERT_EQ(timers.fire(SetupController::pollInterval), 1);
    EXPECT_EQ(readyCalls, 1);
    EXPECT_FALSE(controller->window()->isVisible()) << "the finished state waits for the next launch";
    // Ends the first run before the next launch. The started key is stored by now, but the
    // finished state was never on screen.
    controller.reset();

    auto next = launch();
    next->run();
    ASSERT_NE(next->window(), nullptr);
    EXPECT_TRUE(next->window()->isVisible());
    EXPECT_TRUE(shows(*next, "finished"));
    // Showing the finished state is enough to complete the setup here, without dismiss(), so the
    // third launch opens no window.
    EXPECT_EQ(UserDefaults::boolean(SetupController::completedKey), true);

    auto third = launch();
    third->run();
    EXPECT_EQ(third->window(), nullptr);
}

// With the settings in front of it, the window comes back when Accessibility arrives, for step 2.
TEST_F(SetupControllerTest, AccessibilityGrantedBringsTheWindowBack) {
    auto controller = launch();
    controller->run();
    controller->window()->close();

    // A poll that finds nothing new leaves the window closed; it is the change to Accessibility
    // that brings it back.
    ASSERT_EQ(timers.fire(SetupController::pollInterval), 1);
    EXPECT_FALSE(controller->window()->isVisible());

    // The database stays denied, so a step is left to do. When both arrive in one poll, as in
    // ClosingTheWindowStopsNothing, the window stays closed.
    accessibility = true;
    ASSERT_EQ(timers.fire(SetupController::pollInterval), 1);
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_FALSE(shows(*controller, "accessibilityStepPrimary"));
    EXPECT_TRUE(shows(*controller, "fullDiskAccessStepPrimary"));
}

TEST_F(SetupControllerTest, StepTwoSaysWhatToDoForWhatTheProbeFound) {
    struct Case {
        Access database;
        bool installed;
        const char* description;
        // Both buttons: with no database there is nothing to grant yet.
        bool buttons;
    };
    // In the words of a desktop other than GNOME and Plasma, as the tests run.
    const Case cases[] = {
        {Access::missing, false,
         "WhatsApp for the desktop wasn't found. Install and open WhatsApp, then grant File Access.", false},
        {Access::missing, true,
         "Open WhatsApp and sign in once so its local database is created, then grant File Access.", false},
        {Access::denied, true,
         "To read WhatsApp's local voice notes. Open File Access shows the permissions of WhatsApp's folder: let your "
         "user read it.",
         true},
    };
    // One controller goes through all the cases. Accessibility stays false throughout, so the
    // setup never finishes and the polling goes on from case to case.
    auto controller = launch();
    controller->run();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        database = c.database;
        whatsAppInstalled = c.installed;
        timers.fire(SetupController::pollInterval);
        // The text is checked in the model and then in the QML item, so a failure tells wrong
        // wording from a broken binding.
        EXPECT_EQ(controller->model().fullDiskAccessDescription(), c.description);
        EXPECT_EQ(item(*controller, "fullDiskAccessStepDescription")->property("text").toString().toStdString(),
                  c.description);
        EXPECT_EQ(shows(*controller, "fullDiskAccessStepSecondary"), c.buttons);
        EXPECT_EQ(shows(*controller, "fullDiskAccessStepPrimary"), c.buttons);
    }
}

TEST_F(SetupControllerTest, DownloadShowsItsPercentRounded) {
    // 0.004 is 0.4 percent and rounds down to 0%, while 0.995 is 99.5 percent and rounds up to
    // 100% before the download is complete.
    const std::pair<double, const char*> cases[] = {{0.456, "46%"}, {0.004, "0%"}, {0.995, "100%"}, {1.0, "100%"}};
    for (const auto& [fraction, text] : cases) EXPECT_EQ(SpeechModelRow::percentText(fraction), text);

    auto controller = launch();
    controller->run();
    // No poll and no show() follows: a new phase must reach the window through ModelStatus by
    // itself.
    modelStatus.update(ModelPhase::downloading(0.456));
    EXPECT_TRUE(shows(*controller, "downloadRow"));
    EXPECT_EQ(item(*controller, "downloadPercent")->property("text").toString(), "46%");
    // The bar gets the exact fraction; only the text is rounded.
    EXPECT_DOUBLE_EQ(item(*controller, "downloadProgress")->property("value").toDouble(), 0.456);
}

// A first download that fails says why in the window, and its button tries again.
TEST_F(SetupControllerTest, AFailedModelSaysWhyAndTriesAgain) {
    auto controller = launch();
    int retries = 0;
    controller->setModelRetry([&] { ++retries; });
    controller->run();
    modelStatus.update(ModelPhase::failed("The model could not be downloaded: no network."));
    controller->show();
    ASSERT_TRUE(shows(*controller, "failedRow"));
    EXPECT_FALSE(shows(*controller, "downloadRow"));
    // Emits the button's signal by name, so the test doesn't depend on where the button lies in
    // the window.
    QMetaObject::invokeMethod(item(*controller, "retryModel"), "clicked");
    EXPECT_EQ(retries, 1);
    modelStatus.update(ModelPhase::downloading(0.1));
    EXPECT_FALSE(shows(*controller, "failedRow"));
}

// Renders the three states a user meets to PNG files in the build folder, for a person to look at.
// Tab walks every control of the window, each drawn with a focus ring while it has the focus; Ctrl+Q
// quits from the window.
TEST_F(SetupControllerTest, TabShowsWhereTheFocusIsAndCtrlQQuits) {
    const auto folder = std::filesystem::path(QUORVEL_BINARY_DIR) / "setup-window";
    std::filesystem::create_directories(folder);
    auto controller = launch();
    int quits = 0;
    controller->setQuit([&quits] { ++quits; });
    controller->run();
    auto* window = controller->window();
    window->requestActivate();
    // An item gets active focus only in an active window; without this wait the Tab presses below
    // could find no focused item.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto before = settledGrab(*window);

    // The controls in Tab order while both permissions are missing. A state that hides one of
    // these buttons would need another list.
    const std::vector<std::string> expected{"accessibilityStepPrimary", "fullDiskAccessStepPrimary",
                                            "fullDiskAccessStepSecondary", "supportLink"};
    std::vector<std::string> visited;
    QImage previous = before;
    for (std::size_t press = 0; press < expected.size(); ++press) {
        QTest::keyClick(window, Qt::Key_Tab);
        const auto* focused = window->activeFocusItem();
        ASSERT_NE(focused, nullptr);
        visited.push_back(focused->objectName().toStdString());
        const auto now = settledGrab(*window);
        // Compares pixels with the grab before this key press, so a control that takes the focus
        // without drawing it fails here. The first press is compared with the window before any
        // Tab.
        EXPECT_NE(now, previous) << "the focus ring moved to " << visited.back();
        if (press == 0) {
            EXPECT_TRUE(now.save(QString::fromStdString((folder / "focus-first-tab.png").string())));
        }
        previous = now;
    }
    EXPECT_EQ(visited, expected);

    // The callback set above only counts, so the shortcut can be tested without ending the test
    // program.
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

TEST_F(SetupControllerTest, WindowRendersEachState) {
    const auto folder = std::filesystem::path(QUORVEL_BINARY_DIR) / "setup-window";
    std::filesystem::create_directories(folder);
    auto controller = launch();
    modelStatus.update(ModelPhase::downloading(0.456));
    controller->run();

    struct State {
        const char* file;
        bool accessibility;
        Access database;
        ModelPhase phase;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    // The order matters because one controller goes through all of them: the last state takes the
    // database access away again after all-set, so the finished part has to disappear and step 2
    // has to return.
    const State states[] = {
        {"both-missing.png", false, Access::denied, ModelPhase::downloading(0.456),
         {"accessibilityStepPrimary", "fullDiskAccessStepPrimary", "fullDiskAccessStepSecondary", "downloadRow", "footer"},
         {"finished", "optimizingRow", "readyRow"}},
        {"accessibility-granted.png", true, Access::denied, ModelPhase::optimizing(),
         {"fullDiskAccessStepPrimary", "optimizingRow", "footer"},
         {"accessibilityStepPrimary", "downloadRow", "finished"}},
        {"all-set.png", true, Access::granted, ModelPhase::ready(),
         {"readyRow", "finished", "openWhatsAppButton", "doneButton"},
         {"accessibilityStepPrimary", "fullDiskAccessStepPrimary", "footer", "downloadRow", "failedRow"}},
        {"model-failed.png", true, Access::denied,
         ModelPhase::failed("The model could not be downloaded (ggml-base.bin.sha256): Couldn't connect to server. To use a copy "
                            "you already have, place ggml-base.bin in ~/models/openai_whisper-base."),
         {"fullDiskAccessStepPrimary", "failedRow", "retryModel", "footer"},
         {"downloadRow", "readyRow", "finished"}},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.file);
        accessibility = state.accessibility;
        database = state.database;
        modelStatus.update(state.phase);
        // Measures the permissions at once, so no timer has to be fired, not even after all-set,
        // where polling has stopped.
        controller->show();
        for (const auto* name : state.shown) EXPECT_TRUE(shows(*controller, name)) << name;
        for (const auto* name : state.hidden) EXPECT_FALSE(shows(*controller, name)) << name;

        // The states differ in height, so the size is checked only after the window has followed
        // its content.
        const auto image = settledGrab(*controller->window());
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), 520);
        // The implicit height may be a fraction, while an image has whole pixels.
        EXPECT_EQ(image.height(), qRound(controller->window()->rootObject()->implicitHeight())) << "the window fits its content";
        EXPECT_TRUE(image.save(QString::fromStdString((folder / state.file).string())));
    }
}

}  // namespace
}  // namespace quorvel
