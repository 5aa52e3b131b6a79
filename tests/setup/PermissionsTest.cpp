/*
 * Covers what the app needs around its permissions: moving itself to Applications, probing and
 * showing the chat database, asking for accessibility access, and finding WhatsApp. Permissions
 * gets its surroundings as one environment of desktop, accessibility, bundle, folder and timers,
 * and the tests pass fakes that record alerts, started programs, opened addresses and quits.
 * Files, permission bits and one relaunch through the shell are real, inside temporary
 * directories. Where a fake is shared between cases, its state is reset by hand before the next
 * request.
 */
#include "core/setup/Permissions.h"
#include "platform/FakeWorkspace.h"
#include "platform/InMemoryAccessibility.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualTimers.h"
#include "tests/support/TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::FakeDesktop;
using test::TempDir;
using test::readFile;
using test::writeFile;

TEST(PermissionsTest, NeedsMoveToApplicationsOnlyFromPassingLocations) {
    // Two things must hold: the path lies in a removable drive's folder or an AppImage mount, and
    // it ends at the .app folder itself. Whole folder names are compared from the root, so
    // /mediafiles and /srv/media do not count.
    const std::pair<const char*, bool> cases[] = {
        {"/media/alice/USB STICK/Quorvel.app", true},
        {"/run/media/alice/USB/Quorvel.app", true},
        {"/tmp/.mount_QuorvexK3q9/Quorvel.app", true},
        {"/var/tmp/.mount_Quorve0a1b2/Quorvel.app", true},
        {"/home/alice/Applications/Quorvel.app", false},
        {"/home/alice/Downloads/Quorvel.app", false},
        {"/media/alice/USB/quorvel", false},
        {"/tmp/.mount_QuorvexK3q9/usr/bin/quorvel", false},
        {"/media/alice/USB/Quorvel.app/Contents", false},
        {"/mediafiles/Quorvel.app", false},
        {"/srv/media/Quorvel.app", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Permissions::needsMoveToApplications(path), expected) << path;
    }
}

// A bundle the way an installed copy looks, its executable a script that leaves a mark when run.
Bundle makeBundle(const fs::path& path, const fs::path& mark) {
    const auto executable = path / "Contents/MacOS/quorvel";
    // The mark's path is quoted for the shell. A test that really runs the script reads the mark
    // to see that it did.
    writeFile(executable, "#!/bin/sh\necho ran > '" + mark.string() + "'\n");
    // The script can be started only with its execute bit, and the move test checks that the copy
    // keeps it.
    fs::permissions(executable, fs::perms::owner_all);
    writeFile(path / "Contents/Info.ini", "[Bundle]\nIdentifier=com.quorvel.Quorvel\n");
    return {path, executable, "com.quorvel.Quorvel", "1.0", "1"};
}

class RelocationTest : public ::testing::Test {
protected:
    // Reads the `desktop` member at the time of the call, so a test that swaps in a new
    // FakeDesktop must do so before calling this. An absent bundle means the program does not run
    // from one.
    Permissions permissions(std::optional<Bundle> bundle, const fs::path& applications) {
        return Permissions({desktop, std::make_shared<platform::InMemoryAccessibility>(), std::move(bundle),
                            applications, test::ManualTimers().factory()});
    }

    // The order matters: `mark` and `mounted` are built from `dir`, and `mounted` needs `mark` as
    // well.
    TempDir dir;
    fs::path mark = dir / "relaunched";
    // Inside an AppImage's mount, where nothing lasts.
    Bundle mounted = makeBundle(dir / ".mount_Quorve1x2y3/Quorvel.app", mark);
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
};

TEST_F(RelocationTest, StaysQuietWhereTheBundleLasts) {
    // False tells the caller to carry on starting; here nothing has been asked and nobody quits.
    EXPECT_FALSE(permissions(makeBundle(dir / "Applications/Quorvel.app", mark), dir / "Applications")
                     .promptMoveToApplicationsIfNeeded());
    EXPECT_FALSE(permissions(std::nullopt, dir / "Applications").promptMoveToApplicationsIfNeeded());
    EXPECT_TRUE(desktop->alerts.empty());
    EXPECT_EQ(desktop->terminations, 0);
}

TEST_F(RelocationTest, MoveReplacesTheOldCopyRelaunchesTheNewOneAndQuits) {
    const auto applications = dir / "My Apps";
    // A file the new bundle lacks. It would survive if the new copy were merged into the old one
    // instead of replacing it.
    writeFile(applications / "Quorvel.app/Contents/MacOS/stale", "an older version");
    // Answers are button positions, so 0 picks "Move to Applications".
    desktop->answers = {0};

    // True means the prompt has taken over and the app is quitting. It is also the result when the
    // user quits or the move fails.
    EXPECT_TRUE(permissions(mounted, applications).promptMoveToApplicationsIfNeeded());

    ASSERT_EQ(desktop->alerts.size(), 1u);
    EXPECT_EQ(desktop->alerts[0].message, "Move Quorvel to Applications?");
    EXPECT_EQ(desktop->alerts[0].informativeText,
              "Quorvel is running from a removable drive or AppImage. Moving it to your Applications folder ensures "
              "your permissions and login item keep working after restarting your computer.");
    EXPECT_EQ(desktop->alerts[0].buttons, (std::vector<std::string>{"Move to Applications", "Quit"}));

    const auto copied = applications / "Quorvel.app/Contents/MacOS/quorvel";
    EXPECT_EQ(readFile(copied), readFile(mounted.executable));
    EXPECT_NE(fs::status(copied).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(applications / "Quorvel.app/Contents/MacOS/stale"));
    EXPECT_TRUE(fs::exists(mounted.executable)) << "the running copy is left alone";

    // The fake only records the command, so the copy does not run here; the next test runs the
    // same arguments for real.
    ASSERT_EQ(desktop->started.size(), 1u);
    EXPECT_EQ(desktop->started[0].first, "/bin/sh");
    EXPECT_EQ(desktop->started[0].second, Permissions::relaunchArguments(copied));
    EXPECT_EQ(desktop->terminations, 1);
}

// The shell must run the copy whatever its path holds: spaces, quotes, '$', ';'.
TEST_F(RelocationTest, RelaunchCommandRunsTheCopyAtAnyPath) {
    // `$HOME` has to stay as it is written and the semicolon must not end the command, or the
    // shell would look for another file.
    const auto executable = dir / "Apps \"new\" $HOME; x 'y'/Quorvel.app/Contents/MacOS/quorvel";
    // Three steps up from the executable, through MacOS and Contents, is the bundle folder that
    // makeBundle expects.
    makeBundle(executable.parent_path().parent_path().parent_path(), mark);

    QProcess shell;
    shell.start("/bin/sh", Permissions::relaunchArguments(executable));
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    // An exit code of 0 alone would not prove that the copy ran; the mark does.
    EXPECT_EQ(readFile(mark), "ran\n");
}

TEST_F(RelocationTest, FailedMoveIsLoggedExplainedAndStillQuits) {
    struct Case {
        const char* name;
        // A plain file where the folder should be makes the copy fail, while `processesStart` set
        // to false lets the copy succeed and the relaunch fail.
        bool applicationsIsAFile;
        bool processesStart;
    };
    for (const auto& c : {Case{"copy fails", true, true}, Case{"relaunch fails", false, false}}) {
        SCOPED_TRACE(c.name);
        // A new target for each case, so that one case's leftovers cannot affect the next.
        TempDir target;
        if (c.applicationsIsAFile) writeFile(target / "Applications", "not a folder");
        // Replaces the fixture's desktop, so alerts and quits are counted from zero in each case.
        desktop = std::make_shared<FakeDesktop>();
        desktop->processesStart = c.processesStart;
        test::LogCapture log;

        EXPECT_TRUE(permissions(mounted, target / "Applications").promptMoveToApplicationsIfNeeded());

        EXPECT_NE(log.text().find("move to Applications failed: "), std::string::npos) << log.text();
        // The first alert is the question, the second the explanation of the failure.
        ASSERT_EQ(desktop->alerts.size(), 2u);
        EXPECT_EQ(desktop->alerts[1].message, "Couldn't Move Automatically");
        EXPECT_EQ(desktop->alerts[1].informativeText,
                  "Please drag Quorvel.app into your Applications folder manually, then open it from Applications.");
        EXPECT_EQ(desktop->alerts[1].buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(desktop->terminations, 1);
    }
}

TEST_F(RelocationTest, QuitLeavesEverythingAsItWas) {
    // Position 1 is the second button, "Quit".
    desktop->answers = {1};
    EXPECT_TRUE(permissions(mounted, dir / "Applications").promptMoveToApplicationsIfNeeded());
    EXPECT_EQ(desktop->alerts.size(), 1u);
    // Not even the folder may be created before the user has agreed to the move.
    EXPECT_FALSE(fs::exists(dir / "Applications"));
    EXPECT_TRUE(desktop->started.empty());
    EXPECT_EQ(desktop->terminations, 1);
}

// Probes on a thread of its own that has given up the capabilities that let root open any file
// (capabilities belong to threads on Linux); absent when the thread could not give them up.
std::optional<Permissions::DatabaseAccess> probeWithoutOverride(const fs::path& database) {
    std::optional<Permissions::DatabaseAccess> access;
    // Only this thread loses the capabilities, and it ends here, so the rest of the test program
    // keeps its own. The join has to come before `access` is read.
    std::thread([&] {
        // Pid 0 means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        // The current set is read first, so that clearing two bits leaves the others as they were.
        if (syscall(SYS_capget, &header, data) != 0) return;
        // Both capabilities have numbers below 32, so their bits lie in the first word. Only the
        // effective set is cleared, which is the one the kernel checks when a file is opened.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &header, data) != 0) return;
        access = Permissions::probeDatabaseAccess(database);
    }).join();
    return access;
}

TEST(PermissionsTest, DatabaseProbeTellsGrantedDeniedAndMissing) {
    using Access = Permissions::DatabaseAccess;
    TempDir dir;
    // Empty files will do, because the probe is about access and not about content.
    writeFile(dir / "readable/ChatStorage.sqlite", "");
    writeFile(dir / "unreadable/ChatStorage.sqlite", "");
    fs::permissions(dir / "unreadable/ChatStorage.sqlite", fs::perms::none);
    writeFile(dir / "a-file", "");

    EXPECT_EQ(Permissions::probeDatabaseAccess(dir / "readable/ChatStorage.sqlite"), Access::granted);
    EXPECT_EQ(Permissions::probeDatabaseAccess(dir / "absent/ChatStorage.sqlite"), Access::missing);
    // A file standing where the folder should be counts as denied, unlike a folder that is simply
    // absent.
    EXPECT_EQ(Permissions::probeDatabaseAccess(dir / "a-file/ChatStorage.sqlite"), Access::denied) << "ENOTDIR";

    const auto unreadable = probeWithoutOverride(dir / "unreadable/ChatStorage.sqlite");
    // Comes last, so the checks above still count where this one cannot be made.
    if (!unreadable) GTEST_SKIP() << "this thread could not give up CAP_DAC_OVERRIDE, so it reads every file";
    EXPECT_EQ(*unreadable, Access::denied);
}

class AccessibilityRequestTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    // Starts out untrusted, so that a request has something to ask for.
    std::shared_ptr<platform::InMemoryAccessibility> accessibility = [] {
        auto api = std::make_shared<platform::InMemoryAccessibility>();
        api->trusted = false;
        return api;
    }();
    // Declared before `permissions`, whose initializer takes the factory from it.
    test::ManualTimers timers;
    Permissions permissions{{desktop, accessibility, std::nullopt, "/nowhere", timers.factory()}};
};

TEST_F(AccessibilityRequestTest, SecondRequestOpensTheSettingsWithoutAsking) {
    permissions.requestAccessibility();
    EXPECT_TRUE(accessibility->trustRequested);
    EXPECT_TRUE(desktop->urls.empty());

    // Cleared by hand, so that if the second request asked again it would show.
    accessibility->trustRequested = false;
    permissions.requestAccessibility();
    EXPECT_FALSE(accessibility->trustRequested);
    ASSERT_EQ(desktop->urls.size(), 1u);
    EXPECT_EQ(desktop->urls[0].scheme(), "https");
}

TEST_F(AccessibilityRequestTest, SettingsOpenAfterTheRequestOnlyWhenStillUntrustedAndInFront) {
    struct Case {
        // The state when the delayed check runs, not when the request was made.
        bool trustedThen;
        bool active;
        bool opens;
    };
    for (const auto& c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
        SCOPED_TRACE(::testing::Message() << "trusted " << c.trustedThen << ", active " << c.active);
        // A second request on the same object opens the settings at once, as the test above shows,
        // so each case needs a Permissions that has not asked yet and a desktop with nothing
        // opened.
        auto local = std::make_shared<FakeDesktop>();
        accessibility->trusted = false;
        Permissions fresh({local, accessibility, std::nullopt, "/nowhere", timers.factory()});
        fresh.requestAccessibility();
        // Changed between the request and the timer, so the result shows that the check looks at
        // trust and focus when it fires.
        accessibility->trusted = c.trustedThen;
        local->active = c.active;
        // Exactly one timer must be waiting with this delay; the timers are shared by all cases,
        // so one left from an earlier round would make it two.
        ASSERT_EQ(timers.fire(Permissions::accessibilityCheckDelay), 1);
        EXPECT_EQ(local->urls.size(), c.opens ? 1u : 0u);
    }
}

QUrl fileUrl(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

TEST(PermissionsTest, AccessibilityOpensTheDesktopsOwnSettingsElseTheHelpPage) {
    struct Case {
        const char* name;
        DesktopKind desktop;
        bool programStarts;
        // Empty when no program is to be tried at all.
        QString program;
        bool opensHelp;
    };
    const Case cases[] = {
        {"GNOME", DesktopKind::gnome, true, "gnome-control-center", false},
        {"Plasma", DesktopKind::kde, true, "systemsettings", false},
        {"GNOME without its settings", DesktopKind::gnome, false, "gnome-control-center", true},
        {"another desktop", DesktopKind::other, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = std::make_shared<FakeDesktop>();
        // A refused start is still recorded, so the case without GNOME's settings expects both the
        // program's name and the help page.
        desktop->processesStart = c.programStarts;
        PermissionsEnvironment environment{desktop, std::make_shared<platform::InMemoryAccessibility>(), std::nullopt,
                                           "/nowhere", test::ManualTimers().factory()};
        environment.desktopKind = c.desktop;
        Permissions(environment).openAccessibilitySettings();
        EXPECT_EQ(desktop->started.empty() ? QString() : desktop->started[0].first, c.program);
        ASSERT_EQ(desktop->urls.size(), c.opensHelp ? 1u : 0u);
        if (c.opensHelp) {
            EXPECT_EQ(desktop->urls[0].host(), "help.gnome.org");
        }
    }
    // The second part of the command holds the arguments, which take the user straight to the
    // accessibility page.
    EXPECT_EQ(Permissions::accessibilitySettingsCommand(DesktopKind::gnome).second, QStringList{"universal-access"});
    EXPECT_EQ(Permissions::accessibilitySettingsCommand(DesktopKind::kde).second, QStringList{"kcm_access"});
}

// The file-access buttons show where reading WhatsApp's database is decided: the database, or the
// first thing above it that can be seen; without a file manager, the folder itself.
TEST(PermissionsTest, FileAccessButtonsShowWhatsAppsDataInTheFileManager) {
    TempDir dir;
    const auto container = dir / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared";
    const auto database = container / "ChatStorage.sqlite";
    struct Case {
        const char* name;
        bool databaseThere;
        bool fileManager;
        fs::path item;
        // Empty when the file manager does the showing and no folder has to be opened in its
        // place.
        fs::path folderOpened;
    };
    const Case cases[] = {
        {"the database", true, true, database, {}},
        {"a container without its database", false, true, container, {}},
        {"no file manager", true, false, database, container},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty container, so the database from the case before cannot
        // stand in for a missing one.
        fs::remove_all(container);
        fs::create_directories(container);
        if (c.databaseThere) writeFile(database, "chats");
        auto desktop = std::make_shared<FakeDesktop>();
        desktop->fileManager = c.fileManager;
        PermissionsEnvironment environment{desktop, std::make_shared<platform::InMemoryAccessibility>(), std::nullopt,
                                           "/nowhere", test::ManualTimers().factory()};
        environment.chatDB = database;
        Permissions permissions(environment);
        // One call asks for the item's properties, the other shows it in its folder, and the fake
        // records them separately. Without a file manager both requests are still recorded, and
        // each falls back to opening the container, hence the same address twice.
        permissions.openFullDiskAccessSettings();
        permissions.revealWhatsAppData();
        EXPECT_EQ(desktop->properties, std::vector<QUrl>{fileUrl(c.item)});
        EXPECT_EQ(desktop->shown, std::vector<QUrl>{fileUrl(c.item)});
        if (c.folderOpened.empty()) {
            EXPECT_TRUE(desktop->urls.empty());
        } else {
            EXPECT_EQ(desktop->urls, (std::vector<QUrl>{fileUrl(c.folderOpened), fileUrl(c.folderOpened)}));
        }
    }
    // A folder that cannot be entered: its contents cannot be seen, so the folder is what is shown.
    if (::geteuid() != 0) {
        // The database from the last case is still inside, but it can no longer be seen from
        // outside, so the container is the first visible thing above it.
        fs::permissions(container, fs::perms::none);
        auto desktop = std::make_shared<FakeDesktop>();
        PermissionsEnvironment environment{desktop, std::make_shared<platform::InMemoryAccessibility>(), std::nullopt,
                                           "/nowhere", test::ManualTimers().factory()};
        environment.chatDB = database;
        Permissions(environment).openFullDiskAccessSettings();
        // Restored before the check, so the temporary directory can be emptied again afterwards.
        fs::permissions(container, fs::perms::owner_all);
        EXPECT_EQ(desktop->properties, std::vector<QUrl>{fileUrl(container)});
    }
}

TEST(PermissionsTest, WhatsAppThroughTheWorkspace) {
    auto owned = std::make_unique<platform::FakeWorkspace>();
    // Taken before ownership moves to the installed workspace. Moving the pointer leaves the
    // object where it is, so the reference stays good while that workspace is installed.
    auto& workspace = *owned;
    platform::Workspace::install(std::move(owned));

    EXPECT_FALSE(Permissions::whatsAppInstalled());
    EXPECT_FALSE(Permissions::whatsAppRunning());
    // With nothing installed this must do nothing, not pass on a request that cannot succeed.
    Permissions::openWhatsApp();
    EXPECT_TRUE(workspace.opened.empty()) << "nothing to open when it is not installed";

    // Installed and running are separate facts: the map entry gives the first, launch() the
    // second.
    workspace.installed["net.whatsapp.WhatsApp"] = "/opt/WhatsApp.app";
    workspace.launch(4242, "net.whatsapp.WhatsApp");
    EXPECT_TRUE(Permissions::whatsAppInstalled());
    EXPECT_TRUE(Permissions::whatsAppRunning());
    Permissions::openWhatsApp();
    // The app is opened by its bundle identifier, not by the path it is installed at.
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"net.whatsapp.WhatsApp"});
}

}  // namespace
}  // namespace quorvel
