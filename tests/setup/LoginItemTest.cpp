/*
 * Tests the autostart entry LoginItem writes and removes, using made-up bundles and a folder under
 * a TempDir. The entry is read back through DesktopEntry, failures are looked for in the captured
 * log, and the first-launch rule is followed through its key in UserDefaults.
 */
#include "core/base/UserDefaults.h"
#include "core/setup/LoginItem.h"
#include "platform/DesktopEntry.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Builds the description alone. Nothing is created at these paths, so the entry can be written and
// read without the executable being there.
Bundle bundleAt(const fs::path& path) {
    return {path, path / "Contents/MacOS/quorvel", "com.quorvel.Quorvel", "1.0", "1"};
}

class LoginItemTest : public ::testing::Test {
protected:
    // The stored key can outlast a single test, unlike the temporary folder, so each test starts
    // by removing it.
    void SetUp() override { UserDefaults::remove(LoginItem::configuredKey); }

    TempDir dir;
    fs::path autostart = dir / "config/autostart";
};

// The desktop must find the very executable again, whatever the bundle's path holds.
TEST_F(LoginItemTest, EntryRunsTheBundlesExecutableAndSwitchesOff) {
    // Quotes, dollar sign, backquotes, percent sign and backslash each have a special meaning in
    // an Exec line, and the spaces force quoting. Reading the entry back must give exactly this
    // path.
    const auto bundle = bundleAt(dir / "Apps \"new\" $HOME `x` 100% back\\slash/Quorvel.app");
    const LoginItem item(bundle, autostart);
    EXPECT_EQ(item.entryFile(), autostart / "com.quorvel.Quorvel.desktop");
    EXPECT_FALSE(item.enabled());

    test::LogCapture log;
    item.set(true);
    EXPECT_TRUE(item.enabled());
    const auto entry = platform::DesktopEntry::read(item.entryFile());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->program(), bundle.executable);

    // The file stays in place, so enabled() has to look at its content and not just at whether it
    // exists.
    writeFile(item.entryFile(), test::readFile(item.entryFile()) + "Hidden=true\n");
    EXPECT_FALSE(item.enabled()) << "a hidden entry is switched off";

    item.set(false);
    EXPECT_FALSE(fs::exists(item.entryFile()));
    item.set(false);
    EXPECT_EQ(log.text(), "") << "removing an absent entry is no failure";
}

TEST_F(LoginItemTest, FailuresAreLoggedAndChangeNothing) {
    // A regular file where the autostart folder should be makes creating that folder fail.
    writeFile(dir / "not-a-folder", "");
    test::LogCapture log;
    LoginItem(bundleAt(dir / "Quorvel.app"), dir / "not-a-folder").set(true);
    LoginItem(std::nullopt, autostart).set(true);
    // A folder with something inside takes the entry's place. Plain removal refuses a folder that
    // is not empty, which brings about the unregister failure.
    fs::create_directories(autostart / "com.quorvel.Quorvel.desktop/inside");
    LoginItem(bundleAt(dir / "Quorvel.app"), autostart).set(false);

    const auto text = log.text();
    EXPECT_NE(text.find("login item register failed: cannot create"), std::string::npos) << text;
    EXPECT_NE(text.find("login item register failed: not running from an installed bundle"), std::string::npos) << text;
    EXPECT_NE(text.find("login item unregister failed: cannot remove"), std::string::npos) << text;
    EXPECT_FALSE(LoginItem(bundleAt(dir / "Quorvel.app"), dir / "not-a-folder").enabled());
}

TEST_F(LoginItemTest, FirstLaunchSwitchesOnOnceAndOnlyForAnInstalledCopy) {
    // Without a bundle neither the key nor the folder may appear, so a later installed copy still
    // gets its first launch.
    LoginItem(std::nullopt, autostart).enableOnFirstLaunch();
    EXPECT_FALSE(UserDefaults::boolean(LoginItem::configuredKey)) << "a bare build never sets the key";
    EXPECT_FALSE(fs::exists(autostart));

    const LoginItem installed(bundleAt(dir / "Quorvel.app"), autostart);
    installed.enableOnFirstLaunch();
    EXPECT_EQ(UserDefaults::boolean(LoginItem::configuredKey), true);
    EXPECT_TRUE(installed.enabled());

    // Switching off removes the entry but leaves the key, and the key is what keeps the second
    // call from switching it on again.
    installed.set(false);
    installed.enableOnFirstLaunch();
    EXPECT_FALSE(installed.enabled()) << "the user's later choice stands";
}

}  // namespace
}  // namespace quorvel
