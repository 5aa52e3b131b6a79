/*
 * Checks how bundleContaining recognises a program inside a .app folder from its executable's
 * path, and that the install step produces such a folder. Paths that must be refused come first;
 * the last test runs the real cmake install into a temporary prefix and reads the resulting bundle
 * back. The build has to define QUORVEL_EXECUTABLE and QUORVEL_BINARY_DIR.
 */
#include "core/base/Bundle.h"
#include "tests/support/TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(BundleTest, BareBuildExecutableHasNoBundle) {
    EXPECT_FALSE(mainBundle().has_value());
    EXPECT_FALSE(bundleContaining(QUORVEL_EXECUTABLE).has_value());
}

TEST(BundleTest, LayoutsThatAreNotABundle) {
    TempDir dir;
    writeFile(dir / "Quorvel/Contents/Info.ini", "[Bundle]\nIdentifier=x\n");
    writeFile(dir / "Q.app/Contents/Info.ini", "[Bundle]\nIdentifier=x\n");
    fs::create_directories(dir / "NoInfo.app/Contents/MacOS");
    // In order: a folder without the .app suffix, an executable outside MacOS, one directly under
    // the .app, and a missing Info.ini.
    for (const auto& exe : {dir / "Quorvel/Contents/MacOS/quorvel", dir / "Q.app/Contents/bin/quorvel",
                            dir / "Q.app/quorvel", dir / "NoInfo.app/Contents/MacOS/quorvel"}) {
        EXPECT_FALSE(bundleContaining(exe).has_value()) << exe;
    }
}

TEST(BundleTest, InstallLaysOutTheBundleWithItsMetadata) {
    TempDir prefix;
    QProcess install;
    install.start("cmake", {"--install", QUORVEL_BINARY_DIR, "--prefix", QString::fromStdString(prefix.path().string())});
    // Two minutes, because Qt's default limit of 30 seconds could cut off a slow install.
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    // The command is a link into the bundle, which the running executable finds itself in.
    const auto executable = prefix / "lib/quorvel/Quorvel.app/Contents/MacOS/quorvel";
    ASSERT_TRUE(fs::is_regular_file(executable));
    ASSERT_TRUE(fs::is_symlink(prefix / "bin/quorvel"));
    // Both sides are resolved, so a link inside the temporary path itself cannot make them differ.
    EXPECT_EQ(fs::canonical(prefix / "bin/quorvel"), fs::canonical(executable));
    const auto bundle = bundleContaining(executable);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->path, prefix / "lib/quorvel/Quorvel.app");
    EXPECT_EQ(bundle->executable, executable);
    EXPECT_EQ(bundle->identifier, "com.quorvel.Quorvel");
    EXPECT_FALSE(bundle->shortVersion.empty());
    EXPECT_FALSE(bundle->buildNumber.empty());
}

}  // namespace
}  // namespace quorvel
