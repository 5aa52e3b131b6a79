/*
 * Tests the log file from its first line to its rotation: the line format, the size limit checked
 * at opening and again after a fixed number of lines, the single backup, and the fallback to
 * standard output when no file can be opened. Most tests write through a Logger in a temporary
 * folder, then read the log back and split it with linesOf. The last ones let several threads, or
 * two loggers on one path, write at once and account for the lines one by one.
 */
#include "core/base/Logger.h"
#include "core/base/Paths.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::readFile;
using test::writeFile;

// getline drops the newline and adds no empty entry after a final one, so the size equals the
// number of lines written.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Group 1 is the message after the time stamp. regex_match has to cover the whole line, so stray
// text before the stamp fails too.
const std::regex linePattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");

class LoggerTest : public ::testing::Test {
protected:
    TempDir dir;
    // The parent folders are left uncreated here, so a logger given this path has to make them
    // itself.
    fs::path logPath = dir / "Library/Logs/Quorvel.log";
    fs::path backup = dir / "Library/Logs/Quorvel.log.1";
};

TEST_F(LoggerTest, FirstLineCreatesFolderAndFileInTheLineFormat) {
    {
        Logger logger(logPath);
        EXPECT_TRUE(fs::exists(logPath));
        EXPECT_EQ(fs::file_size(logPath), 0u);
        logger.write("started");
        logger.write("two\nlines");
    }
    const auto lines = linesOf(readFile(logPath));
    // The message with a newline is written under one stamp: it fills two lines and the second has
    // none, which gives three lines in all.
    ASSERT_EQ(lines.size(), 3u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, linePattern)) << lines[0];
    EXPECT_EQ(match[1], "started");
    EXPECT_TRUE(std::regex_match(lines[1], match, linePattern));
    EXPECT_EQ(match[1], "two");
    EXPECT_EQ(lines[2], "lines");
}

TEST_F(LoggerTest, TimeIsLocalWithMilliseconds) {
    setenv("TZ", "Asia/Kolkata", 1);
    // Makes the C library take up the changed TZ; without it local times could still use the
    // former zone.
    tzset();
    // 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC. Kolkata is 5:30 ahead, which moves it to
    // 03:43:20 on the next day, and the 7 ms must be padded to 007.
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'007));
    EXPECT_EQ(Logger::formatTime(time), "2023-11-15 03:43:20.007");
    unsetenv("TZ");
    tzset();
}

TEST_F(LoggerTest, AppendsToAnExistingLog) {
    writeFile(logPath, "earlier\n");
    Logger(logPath).write("later");
    const auto lines = linesOf(readFile(logPath));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
}

TEST_F(LoggerTest, LogOfExactlyMaxBytesIsRotatedAtOpenReplacingTheOldBackup) {
    writeFile(logPath, std::string(Logger::maxBytes, 'x'));
    writeFile(backup, "older backup");
    Logger logger(logPath);
    // The size tells the moved log from the 12 bytes of the older backup it replaces.
    EXPECT_EQ(fs::file_size(backup), Logger::maxBytes);
    EXPECT_EQ(fs::file_size(logPath), 0u);
    logger.write("fresh");
    EXPECT_EQ(linesOf(readFile(logPath)).size(), 1u);
}

TEST_F(LoggerTest, LogOneByteBelowMaxIsKeptUntilTheTwoHundredthLine) {
    const auto start = Logger::maxBytes - 1;
    writeFile(logPath, std::string(start, 'x'));
    Logger logger(logPath);
    EXPECT_FALSE(fs::exists(backup));
    // Starting at 1 leaves this loop one line short of the check, so the log may grow past the
    // limit without being rotated.
    for (int i = 1; i < Logger::linesBetweenSizeChecks; ++i) logger.write("line " + std::to_string(i));
    EXPECT_FALSE(fs::exists(backup)) << "the size is examined only every 200 lines";
    EXPECT_GT(fs::file_size(logPath), Logger::maxBytes);

    logger.write("line 200");
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_GT(fs::file_size(backup), Logger::maxBytes);
    const auto fresh = linesOf(readFile(logPath));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("] line 200"), std::string::npos);
}

TEST_F(LoggerTest, SmallLogIsNotRotatedAtTheSizeCheck) {
    Logger logger(logPath);
    // Enough lines for the size check to come round twice.
    for (int i = 0; i < 2 * Logger::linesBetweenSizeChecks; ++i) logger.write("small");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(linesOf(readFile(logPath)).size(), 2u * Logger::linesBetweenSizeChecks);
}

TEST_F(LoggerTest, WithoutAUsableFileLinesGoToStandardOutput) {
    struct Case {
        const char* name;
        // Run inside the loop, so each obstacle is set up just before its logger opens.
        std::function<std::optional<fs::path>()> prepare;
    };
    const Case cases[] = {
        {"no log file", [] { return std::nullopt; }},
        {"log path is a folder", [&] { fs::create_directories(dir / "a/Quorvel.log"); return dir / "a/Quorvel.log"; }},
        {"Logs is a file", [&] { writeFile(dir / "b/Logs", "file"); return dir / "b/Logs/Quorvel.log"; }},
    };
    for (const auto& c : cases) {
        const auto path = c.prepare();
        testing::internal::CaptureStdout();
        // The logger is built inside the capture, so a complaint of its own about the failed
        // opening would count as a second line.
        Logger(path).write(c.name);
        const auto lines = linesOf(testing::internal::GetCapturedStdout());
        std::smatch match;
        ASSERT_EQ(lines.size(), 1u) << c.name;
        ASSERT_TRUE(std::regex_match(lines[0], match, linePattern)) << lines[0];
        EXPECT_EQ(match[1], c.name);
    }
}

TEST_F(LoggerTest, SharedLoggerOfABareExecutableWritesToStandardOutput) {
    testing::internal::CaptureStdout();
    log("from the build folder");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("] from the build folder\n"), std::string::npos);
    // Depends on a HOME where neither log folder exists beforehand; a leftover from elsewhere
    // would fail this test.
    EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / "Library/Logs"));
    EXPECT_FALSE(fs::exists(Paths::logURL().parent_path()));
}

TEST_F(LoggerTest, FullDiskLosesLinesQuietly) {
    fs::create_directories(logPath.parent_path());
    // On Linux /dev/full opens normally but refuses writes with "no space left". The file
    // therefore counts as usable, and failed lines must not fall back to standard output.
    fs::create_symlink("/dev/full", logPath);
    Logger logger(logPath);
    testing::internal::CaptureStdout();
    // Five lines beyond the interval, so the size check also meets the device.
    for (int i = 0; i < Logger::linesBetweenSizeChecks + 5; ++i) logger.write("nowhere to go");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
    constexpr int threads = 4;
    constexpr int perThread = 600;
    {
        Logger logger(logPath);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&logger, t] {
                // Length and letter depend on the thread: 100 a's, 137 b's, 174 c's, 211 d's.
                // Bytes from another thread would show up in the comparison below.
                const std::string payload(100 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i) logger.write(std::to_string(t) + ":" + std::to_string(i) + ":" + payload);
            });
        }
        for (auto& w : writers) w.join();
    }
    const auto lines = linesOf(readFile(logPath));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, linePattern)) << line;
        const std::string message = match[1];
        const int t = message[0] - '0';
        // The payload holds no colon, so the last one ends the key: "2:17:ccc" belongs to thread 2
        // and has the key "2:17:".
        const auto payloadStart = message.rfind(':') + 1;
        EXPECT_EQ(message.substr(payloadStart), std::string(100 + t * 37, static_cast<char>('a' + t)));
        seen.insert(message.substr(0, payloadStart));
    }
    // Keys are unique to a thread and a round, so together with the line count this rules out lost
    // and doubled lines.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

// Two copies of the program on one log, as when a second copy starts, says why it leaves and ends.
TEST_F(LoggerTest, TwoWritersOfOneLogKeepEachOthersLines) {
    // Both have the file open at once, so a logger that wrote at a position it remembered would
    // overwrite the other's line.
    Logger first(logPath), second(logPath);
    first.write("first starting");
    second.write("another instance of Quorvel is already running; exiting");
    first.write("first goes on");
    const auto lines = linesOf(readFile(logPath));
    ASSERT_EQ(lines.size(), 3u) << readFile(logPath);
    EXPECT_NE(lines[1].find("already running"), std::string::npos);
    EXPECT_NE(lines[2].find("first goes on"), std::string::npos);
}

TEST_F(LoggerTest, TwoWritersRotatingOneLogLoseNoLine) {
    constexpr int perWriter = 1300;  // about 2.6 MiB in all: one rotation
    const std::string payload(1000, 'p');
    {
        Logger first(logPath), second(logPath);
        std::vector<std::thread> writers;
        for (Logger* logger : {&first, &second}) {
            const char name = logger == &first ? 'a' : 'b';
            writers.emplace_back([logger, name, &payload] {
                // A char plus a string is a string, so the keys run from a0 to a1299 and from b0
                // to b1299.
                for (int i = 0; i < perWriter; ++i) logger->write(name + std::to_string(i) + ":" + payload);
            });
        }
        for (auto& w : writers) w.join();
    }
    ASSERT_TRUE(fs::exists(backup));
    std::set<std::string> seen;
    // A single rotation keeps all lines in these two files. If the second logger rotated again
    // right after the first, the backup would be replaced and its lines would be missing from the
    // set.
    for (const auto& file : {backup, logPath}) {
        for (const auto& line : linesOf(readFile(file))) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, linePattern)) << line.substr(0, 80);
            const std::string message = match[1];
            EXPECT_EQ(message.substr(message.find(':') + 1), payload);
            seen.insert(message.substr(0, message.find(':')));
        }
    }
    EXPECT_EQ(seen.size(), 2u * perWriter);
}

}  // namespace
}  // namespace quorvel
