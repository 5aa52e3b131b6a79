/*
 * Tests the diagnose report at two levels. The first fixture calls diagnose in-process, with rows
 * added to a simulated WhatsApp window and notes in a freshly built chat database, and compares
 * the whole text. The second starts the executable on a demo home and checks its filtered output
 * against the layout that chat-sim reports. At both levels a found chat gives status 0 and a
 * missing one gives status 1 with a single line.
 */
#include "core/modes/DiagnoseMode.h"
#include "core/base/Paths.h"
#include "tests/support/Await.h"
#include "tests/support/ChatSim.h"
#include "tests/support/FixtureDates.h"
#include "tests/support/TempDir.h"
#include "tests/support/WhatsAppWindow.h"
#include "tools/fixtures/ChatStoreBuilder.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WhatsAppStandIn.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using fixtures::FixtureMessage;
using test::voiceDescription;

// Dates print in UTC and bubbles read local time: one zone for both keeps the expected text plain.
class DiagnoseModeTest : public ::testing::Test, protected test::WhatsAppWindow {
protected:
    DiagnoseModeTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        reader.debug = true;
    }

    // The year of the fixture dates, which the report prints but the tests do not hard-code.
    // tm_year counts from 1900, so 125 becomes "2025".
    static std::string year() {
        const auto date = std::chrono::system_clock::to_time_t(test::tenthOfAugust(0, 0));
        std::tm parts{};
        gmtime_r(&date, &parts);
        return std::to_string(1900 + parts.tm_year);
    }

    // Returns the status and puts the report in output. The database is opened through the
    // callback, so chats have to be added before this call. The locals setup and out stay alive
    // until await returns, and the short retry delay keeps failing runs quick.
    int run(std::string& output) {
        DiagnoseSetup setup;
        setup.openDatabase = [this] { return WADatabase::init(chats.databasePath(), chats.mediaRoot()); };
        setup.retryDelay = 1ms;
        std::ostringstream out;
        const int status = test::await(diagnose(reader, setup, out));
        output = out.str();
        return status;
    }

    test::TempDir dir;
    // Must stay declared after dir, whose path it is built from; destruction then runs in the
    // reverse order.
    fixtures::ChatStoreBuilder chats{dir / "container"};
};

TEST_F(DiagnoseModeTest, ReportsEveryRowItsParseAndItsNote) {
    FixtureMessage tenFive{"NOTE-TEN-FIVE", false, test::tenthOfAugust(10, 5), 12.4, "Media/a.opus"};
    FixtureMessage nineFortyOne{"NOTE-NINE-41", false, test::tenthOfAugust(9, 41), 15.0, "Media/b.opus"};
    chats.addChat({"Ana Lima", "5511987654321@s.whatsapp.net", {tenFive, nineFortyOne}});

    addRow("Text message", 120);
    addRow(voiceDescription(12, 10, 5), 180);
    addRow(voiceDescription(15, 9, 41), 240);
    // The same description twice: both rows must resolve to NOTE-NINE-41, so a note matched by one
    // row stays available to the next.
    addRow(voiceDescription(15, 9, 41), 300);
    addRow(test::lrm + "Replying to Ora.\nLong line " + std::string(500, 'x'), 360);
    // No note was sent at 7:07 or lasts 33 seconds, so this row parses as voice but ends in NO
    // MATCH.
    addRow(voiceDescription(33, 7, 7), 420);

    std::string output;
    EXPECT_EQ(run(output), 0);
    // The report drops the leading direction mark, shows the line break as one symbol and cuts the
    // text at 400 characters. The part before the x's takes 16 + 1 + 10 = 27 of them, which leaves
    // 373 of the 500 x's.
    const std::string longRow = "Replying to Ora.\u23CELong line " + std::string(400 - 27, 'x');
    EXPECT_EQ(output,
              "chat \"Ana Lima\": 2 voice notes in database, table (400.0, 50.0, 700.0, 740.0), visible y 110.0\u2026782.0\n"
              "#0 (400.0, 120.0, 700.0, 60.0) Text message\n"
              "#1 (400.0, 180.0, 700.0, 60.0) Voice message, Duration: 12 seconds, 10 August at 10:05\n"
              "    voice: fromMe=false numbers=[12, 10] time=10:5 -> NOTE-TEN-FIVE 12s " + year() + "-08-10 10:05:00 +0000\n"
              "#2 (400.0, 240.0, 700.0, 60.0) Voice message, Duration: 15 seconds, 10 August at 9:41\n"
              "    voice: fromMe=false numbers=[15, 10] time=9:41 -> NOTE-NINE-41 15s " + year() + "-08-10 09:41:00 +0000\n"
              "#3 (400.0, 300.0, 700.0, 60.0) Voice message, Duration: 15 seconds, 10 August at 9:41\n"
              "    voice: fromMe=false numbers=[15, 10] time=9:41 -> NOTE-NINE-41 15s " + year() + "-08-10 09:41:00 +0000\n"
              "#4 (400.0, 360.0, 700.0, 60.0) " + longRow + "\n"
              "#5 (400.0, 420.0, 700.0, 60.0) Voice message, Duration: 33 seconds, 10 August at 7:07\n"
              "    voice: fromMe=false numbers=[33, 10] time=7:7 -> NO MATCH\n");
}

// Two separate causes must give the same status and message: first a window without its table,
// then a complete window whose database file is gone.
TEST_F(DiagnoseModeTest, WithoutAChatOrADatabaseNothingIsFound) {
    chats.addChat({"Ana Lima", std::nullopt, {}});
    std::string output;
    ax->remove(table);
    EXPECT_EQ(run(output), 1);
    EXPECT_EQ(output, "no WhatsApp chat found\n");

    // A second window with its table still in place, so the deleted database is what makes this
    // run fail. The fixture's constructor set debug only on its own reader, hence the repeat.
    test::WhatsAppWindow open;
    reader.debug = true;
    std::filesystem::remove(chats.databasePath());
    DiagnoseSetup setup;
    setup.openDatabase = [this] { return WADatabase::init(chats.databasePath(), chats.mediaRoot()); };
    std::ostringstream out;
    EXPECT_EQ(test::await(diagnose(open.reader, setup, out)), 1);
    EXPECT_EQ(out.str(), "no WhatsApp chat found\n");
}

// The mode as a user runs it: the executable, on the demo home, against chat-sim.
class DiagnoseOnChatSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures::buildDemoHome(Paths::home(), fixtures::builtChatSim()); }

    std::pair<int, std::string> runDiagnose() {
        QProcess quorvel;
        quorvel.setProcessChannelMode(QProcess::SeparateChannels);
        quorvel.start(QUORVEL_EXECUTABLE, {"--diagnose"});
        EXPECT_TRUE(quorvel.waitForFinished(60000));
        // A build-tree run logs to standard output too; the report is everything else.
        std::string report;
        // Splitting removes the line breaks and leaves an empty last piece. Blank pieces and log
        // lines are dropped and each kept line gets its break back, so callers can compare the
        // report exactly.
        for (const auto& line : quorvel.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty() && !line.startsWith("[20")) report += line.toStdString() + "\n";
        }
        return {quorvel.exitCode(), report};
    }
};

TEST_F(DiagnoseOnChatSimTest, EveryVoiceRowOfTheOpenChatIsPrintedWithItsNote) {
    test::ChatSim chatSim(Paths::home());
    ASSERT_TRUE(chatSim.ready()) << chatSim.failure();
    // The ids on screen are read from chat-sim itself, so the loop below follows whatever rows it
    // shows instead of a fixed list.
    const auto layout = test::ChatSimLayout::parse(chatSim.command("layout").value_or(""));
    ASSERT_TRUE(layout);
    const auto [status, output] = runDiagnose();
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(output.starts_with("chat \"Ana Lima\": 3 voice notes in database, table (")) << output;
    int voiceRows = 0;
    for (const auto& [id, rect] : layout->rows) {
        if (!id.starts_with("DEMO-") || id.find("-T") != std::string::npos) continue;  // text messages
        ++voiceRows;
        // The arrow before and the space after make the whole id match, not just the beginning of
        // a longer one.
        EXPECT_NE(output.find(" -> " + id + " "), std::string::npos) << id << "\n" << output;
    }
    // Without this, a layout with no voice rows would pass with nothing checked.
    EXPECT_GT(voiceRows, 0);
    EXPECT_EQ(output.find("NO MATCH"), std::string::npos) << output;
}

TEST_F(DiagnoseOnChatSimTest, WithoutChatSimNoChatIsFound) {
    // WhatsApp is a program that is not running, whatever stand-ins other programs have started.
    const auto idle = Paths::home() / "not-running-whatsapp";
    // The copy has a path of its own and is never started here; overwriting lets the test run
    // again on a home that already holds it.
    std::filesystem::copy_file("/bin/true", idle, std::filesystem::copy_options::overwrite_existing);
    fixtures::installWhatsAppStandIn(Paths::home(), idle);
    const auto [status, output] = runDiagnose();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "no WhatsApp chat found\n");
}

}  // namespace
}  // namespace quorvel
