#include "engine/ModelDownloader.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ModelServer.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/DemoHome.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace quorvel {
namespace {

// The README's main job end to end: the demo home, a random-weight model served as the public tiny
// model from a loopback endpoint, and the benchmark mode transcribing every usable demo note.
TEST(DemoBenchTest, EveryUsableDemoNoteGetsALineAndTheTotalAddsUp) {
    test::TempDir home, scratch;
    fixtures::buildDemoHome(home.path());
    test::LoopbackServer server;
    test::serveRandomTinyModel(server, scratch.path());

    QProcess bench;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    environment.insert(engine::modelEndpointVariable, QString::fromStdString(server.url()));
    bench.setProcessEnvironment(environment);
    bench.start(QUORVEL_EXECUTABLE, {"--bench", "tiny", "20"});
    ASSERT_TRUE(bench.waitForFinished(600000));
    const auto output = bench.readAllStandardOutput().toStdString();
    const auto errors = bench.readAllStandardError().toStdString();
    ASSERT_EQ(bench.exitCode(), 0) << output << errors;

    const std::regex noteLine(R"( *(\d+)s audio +\d+\.\d\ds  \[[a-z?]+\]  .*)");
    int notes = 0;
    int failures = 0;
    long audioSeconds = 0;
    std::string total;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, noteLine)) {
            ++notes;
            audioSeconds += std::stol(m[1]);
        } else if (line.rfind("error: ", 0) == 0) {
            ++failures;
        } else if (line.rfind("total: ", 0) == 0) {
            total = line;
        }
    }
    // Thirteen spoken notes; the damaged file fails; the short and the undownloaded notes are skipped.
    EXPECT_EQ(notes, 13) << output;
    EXPECT_EQ(failures, 1) << output;
    EXPECT_EQ(total.rfind("total: 265s of audio in ", 0), 0u) << total;
    EXPECT_NEAR(audioSeconds, 265, 4) << "each line rounds its own length";
    EXPECT_NE(errors.find("Downloading speech model"), std::string::npos) << errors;
}

}  // namespace
}  // namespace quorvel
