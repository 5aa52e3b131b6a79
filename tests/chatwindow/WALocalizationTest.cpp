/*
 * Checks where the translated words for "voice message" come from and what happens when they
 * cannot be read. The helpers write small value files into a temporary folder shaped like
 * WhatsApp's resources, and the tests pass that folder to loadVoiceMessageWords and compare the
 * words and the printed log. The positions of the phrase in the English file decide which pieces
 * count in the other languages. The last test takes the other way in, through the installed
 * workspace and the word list that is kept for the whole process, so it must install its workspace
 * before it asks for words.
 */
#include "core/chatwindow/WALocalization.h"
#include "platform/FakeWorkspace.h"
#include "platform/Workspace.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Joins the pieces with one zero byte between them, after the leading zeros. An empty piece
// therefore shows as two zeros in a row, and splitPieces must not drop it, or later pieces would
// move to other positions.
std::string valuesFile(const std::vector<std::string>& pieces, int leadingZeros = 2) {
    std::string bytes(static_cast<size_t>(leadingZeros), '\0');
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) bytes += '\0';
        bytes += pieces[i];
    }
    return bytes;
}

void writeLanguage(const fs::path& resources, const std::string& language, const std::vector<std::string>& pieces) {
    writeFile(resources / (language + ".lproj") / WALocalization::valuesFileName, valuesFile(pieces));
}

// gtest allows one stdout capture at a time, so work must not start a capture of its own.
std::string capture(const std::function<void()>& work) {
    testing::internal::CaptureStdout();
    work();
    return testing::internal::GetCapturedStdout();
}

// WhatsApp's resources with "voice message" at piece 1 and piece 3 of five.
class WhatsAppResources {
public:
    WhatsAppResources() {
        // The second phrase carries a direction mark in front and a no-break space behind. It
        // counts as a match only once both are stripped.
        writeLanguage(resources, "en", {"Photo", "Voice message", "", "\u200EVoice message\u00A0", "Video"});
        writeLanguage(resources, "ja", {"写真", "音声メッセージ", "", "音声メッセージ", "ビデオ"});
        writeLanguage(resources, "es", {"Foto", "Mensaje de voz", "", "Nota de voz", "Vídeo"});
        // Six pieces against the five of English: positions cannot be trusted to correspond, so
        // neither of its two phrases may appear among the words.
        writeLanguage(resources, "extra", {"A", "Langer Text hier", "", "Noch einer", "B", "one piece too many"});
        // Piece 1 is a single letter and is left out of the words, while piece 3 gives "voz".
        writeLanguage(resources, "one", {"A", "V", "", "Voz", "B"});
        // Has the right number of pieces, but the folder does not end in .lproj, so "ignored" must
        // not turn up.
        writeFile(resources / "Base.bundle" / WALocalization::valuesFileName, valuesFile({"A", "ignored", "", "ignored", "B"}));
        fs::create_directories(resources / "empty.lproj");
    }
    // Must stay above resources, whose initializer uses it.
    TempDir dir;
    fs::path resources = dir / "WhatsApp.app/Contents/Resources";
};

TEST(WALocalizationTest, SplitsPiecesAfterLeadingZeros) {
    using P = std::vector<std::string>;
    // The length is passed because the literal contains zeros, at which a plain C string would
    // end.
    EXPECT_EQ(WALocalization::splitPieces(std::string("\0\0a\0\0b", 6)), (P{"a", "", "b"}));
    EXPECT_EQ(WALocalization::splitPieces(std::string("a\0", 2)), (P{"a", ""}));
    EXPECT_EQ(WALocalization::splitPieces(std::string("\0\0\0", 3)), P{});
    EXPECT_EQ(WALocalization::splitPieces(""), P{});
}

TEST(WALocalizationTest, ReadsEveryLanguageWithTheSamePieceCount) {
    WhatsAppResources app;
    std::vector<std::string> words;
    const auto output = capture([&] { words = WALocalization::loadVoiceMessageWords(app.resources); });
    // The seven fallback words plus "nota de voz", the Japanese word and "voz", longest first.
    // Length is in characters, not bytes: the Japanese word has 7 characters in 21 bytes and
    // stands after the 11 of "nota de voz". Words of equal length keep the order of the fallback
    // list.
    const std::vector<std::string> expected = {
        "messaggio vocale", "sprachnachricht", "mensagem de voz", "mensaje de voz", "voice message",
        "message vocal", "spraakbericht", "nota de voz", "音声メッセージ", "voz",
    };
    EXPECT_EQ(words, expected);
    // Six equals the number of .lproj folders in the fixture, although extra and empty add no
    // word. The search starts at "]" to skip what the log prints before it.
    EXPECT_NE(output.find("] loaded 10 translations of \"voice message\" from WhatsApp (6 languages)\n"), std::string::npos)
        << output;
}

TEST(WALocalizationTest, UnreadableTranslationsGiveTheFallbackWordsInStoredOrder) {
    const std::vector<std::string> fallback = {"voice message", "mensaje de voz", "message vocal", "sprachnachricht",
                                               "mensagem de voz", "messaggio vocale", "spraakbericht"};
    EXPECT_EQ(WALocalization::fallbackWords, fallback);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"no folder at all", [](const fs::path&) {}},
        {"no English file", [](const fs::path& r) { writeLanguage(r, "es", {"Mensaje de voz"}); }},
        {"English file of zero bytes only", [](const fs::path& r) { writeFile(r / "en.lproj" / WALocalization::valuesFileName, std::string(8, '\0')); }},
        {"English file without the phrase", [](const fs::path& r) { writeLanguage(r, "en", {"Photo", "Voice note", "Voice message!!"}); }},
        // Seven direction marks of 3 bytes each make the piece 34 bytes: longer than any examined.
        {"phrase in a piece of more than 32 bytes",
         [](const fs::path& r) { writeLanguage(r, "en", {"\u200E\u200E\u200E\u200E\u200E\u200E\u200EVoice message"}); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto resources = dir / "Resources";
        c.prepare(resources);
        std::vector<std::string> words;
        const auto output = capture([&] { words = WALocalization::loadVoiceMessageWords(resources); });
        EXPECT_EQ(words, fallback) << c.name;
        EXPECT_EQ(output, "") << c.name;
    }
}

// gtest runs a suite's tests in the order of definition unless told to shuffle, so this one comes
// before the test below installs a workspace that names another folder.
TEST(WALocalizationTest, WithoutWhatsAppTheDefaultLocationIsUsed) {
    EXPECT_EQ(WALocalization::resourcesFolder(), "/Applications/WhatsApp.app/Contents/Resources");
}

TEST(WALocalizationTest, ProcessWordsComeFromTheApplicationTheWorkspaceNames) {
    WhatsAppResources app;
    auto workspace = std::make_unique<platform::FakeWorkspace>();
    workspace->installed["net.whatsapp.WhatsApp"] = app.dir / "WhatsApp.app";
    platform::Workspace::install(std::move(workspace));
    EXPECT_EQ(WALocalization::resourcesFolder(), app.resources);
    testing::internal::CaptureStdout();
    WALocalization::preload();
    const auto& words = WALocalization::voiceMessageWords();
    // Ends the capture around both calls and drops the text, which keeps the log line out of the
    // test output.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(words.size(), 10u);
    EXPECT_EQ(&WALocalization::voiceMessageWords(), &words) << "computed once";
}

}  // namespace
}  // namespace quorvel
