/*
 * Checks how the command line selects a launch mode, first by passing argument lists straight to
 * launchMode, then by starting the built executable. The process tests share startQuorvel and
 * judge the mode by how long the child lives: the application must still be running after a wait,
 * while the printing flags must exit with their text.
 */
#include "core/modes/CommandLine.h"

#include <QProcess>

#include <memory>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvel {
namespace {

struct ModeCase {
    std::vector<std::string_view> arguments;
    LaunchMode expected;
};

// Taken together the cases fix the precedence as diagnose, parsetest, bench, help, version,
// wherever the flags stand, so "--help --bench" gives bench. A flag must match whole and in the
// same case, and the first argument counts too, as the lone "--bench" shows.
TEST(LaunchModeTest, ChoosesTheFirstFlagInFixedOrder) {
    const ModeCase cases[] = {
        {{"quorvel"}, LaunchMode::application},
        {{"quorvel", "--diagnose"}, LaunchMode::diagnose},
        {{"quorvel", "--parsetest"}, LaunchMode::parseTest},
        {{"quorvel", "--bench"}, LaunchMode::bench},
        {{"quorvel", "--bench", "openai_whisper-tiny", "3"}, LaunchMode::bench},
        {{"quorvel", "--parsetest", "--bench"}, LaunchMode::parseTest},
        {{"quorvel", "--bench", "--diagnose"}, LaunchMode::diagnose},
        {{"quorvel", "x", "--bench", "--parsetest", "--diagnose"}, LaunchMode::diagnose},
        {{"quorvel", "-bench"}, LaunchMode::application},
        {{"quorvel", "--BENCH"}, LaunchMode::application},
        {{"quorvel", "--Diagnose"}, LaunchMode::application},
        {{"quorvel", "--bench=3"}, LaunchMode::application},
        {{"quorvel", " --bench"}, LaunchMode::application},
        {{"--bench"}, LaunchMode::bench},
        {{"quorvel", "--help"}, LaunchMode::help},
        {{"quorvel", "--version", "--help"}, LaunchMode::help},
        {{"quorvel", "--version"}, LaunchMode::version},
        {{"quorvel", "--help", "--bench"}, LaunchMode::bench},
        {{"quorvel", "-h"}, LaunchMode::application},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto a : c.arguments) joined += std::string(a) + " ";
        EXPECT_EQ(launchMode(c.arguments), c.expected) << joined;
    }
}

// The caller owns the returned process. A failed start is recorded here without stopping the test,
// and this check is needed: waitForFinished also returns false for a process that is not running,
// which would pass for an application that stayed alive.
QProcess* startQuorvel(const QStringList& arguments) {
    auto* process = new QProcess;
    process->start(QUORVEL_EXECUTABLE, arguments);
    EXPECT_TRUE(process->waitForStarted());
    return process;
}

TEST(EntryPointTest, MisspelledFlagsStartTheApplicationWhichKeepsRunning) {
    for (const char* flag : {"-bench", "--BENCH"}) {
        std::unique_ptr<QProcess> process(startQuorvel({flag}));
        // A mode would have ended at once; the application's event loop keeps the process alive.
        EXPECT_FALSE(process->waitForFinished(1500)) << flag << ": "
                                                      << process->readAllStandardError().toStdString();
        process->kill();
        // Reaps the killed child before its QProcess is destroyed and the next flag starts another
        // copy.
        process->waitForFinished();
    }
}

// --help and --version answer on standard output and end at once, before any folder, log or window.
TEST(EntryPointTest, HelpAndVersionPrintAndEnd) {
    const std::pair<const char*, std::string> cases[] = {{"--help", usageText()}, {"--version", versionLine()}};
    for (const auto& [flag, expected] : cases) {
        std::unique_ptr<QProcess> process(startQuorvel({flag}));
        ASSERT_TRUE(process->waitForFinished(10000)) << flag;
        EXPECT_EQ(process->exitCode(), 0);
        EXPECT_EQ(process->readAllStandardOutput().toStdString(), expected);
    }
    EXPECT_NE(usageText().find("--bench [MODEL [NOTES]]"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(versionLine().rfind("Quorvel ", 0), 0u);
}

}  // namespace
}  // namespace quorvel
