#include "core/base/UnicodeText.h"
#include "core/chatwindow/WALocalization.h"
#include "tests/support/TempDir.h"
#include "tools/chat-sim/Wording.h"
#include "tools/fixtures/WhatsAppStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The key must start the line and be followed directly by "=", so "Name" matches neither
// "GenericName=" nor a translated "Name[de]=". An absent key gives an empty string.
std::string entryValue(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// The program of an Exec line of one quoted argument: string escapes first, then the quoting.
std::string unquotedProgram(const std::string& exec) {
    std::string value;
    // Drops a backslash or percent sign and keeps the character after it. A file text of "\\$pace
    // 100%%" becomes "\$pace 100%" here, and the second loop then turns that into $pace 100%.
    for (size_t i = 0; i < exec.size(); ++i) value += exec[i] == '\\' || exec[i] == '%' ? exec[++i] : exec[i];
    // Returned as text, so that the comparison in the test fails and shows the offending line.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return "not one quoted argument: " + exec;
    std::string program;
    for (size_t i = 1; i + 1 < value.size(); ++i) program += value[i] == '\\' ? value[++i] : value[i];
    return program;
}

// The desktop finds the stand-in as WhatsApp, and WhatsApp's translation reader finds "voice message"
// in each of its languages at the index of the English phrase.
TEST(WhatsAppStandInTest, TheDesktopEntryAndTheTranslationsPointAtTheStandIn) {
    test::TempDir dir;
    // The space, the dollar sign and the percent sign each need their own treatment in an Exec
    // line.
    const auto home = dir / "a home with $pace and 100%";
    const auto program = dir / "chat-sim";
    test::writeFile(program, "");
    const auto app = fixtures::installWhatsAppStandIn(home, program);

    const auto entry = test::readFile(home / ".local/share/applications/net.whatsapp.WhatsApp.desktop");
    EXPECT_EQ(entryValue(entry, "Name"), "WhatsApp");
    EXPECT_EQ(entryValue(entry, "StartupWMClass"), "net.whatsapp.WhatsApp");
    const fs::path exec = unquotedProgram(entryValue(entry, "Exec"));
    EXPECT_EQ(exec, app / "WhatsApp");
    EXPECT_EQ(app.filename(), "WhatsApp.app");
    // The two paths differ, but equivalent follows links and compares the files themselves; it
    // needs both to exist, hence the empty program file above.
    EXPECT_TRUE(fs::equivalent(exec, program));

    const auto resources = app / "Contents/Resources";
    const auto english = WALocalization::splitPieces(test::readFile(resources / "en.lproj" / WALocalization::valuesFileName));
    // Its position, not its text, is what carries over to the other languages.
    const auto voice = std::find(english.begin(), english.end(), "Voice message");
    ASSERT_NE(voice, english.end());
    const auto words = WALocalization::loadVoiceMessageWords(resources);
    for (const auto language : chatsim::allLanguages()) {
        const auto& wording = chatsim::wordingFor(language);
        const auto pieces = WALocalization::splitPieces(
            test::readFile(resources / (std::string(wording.code) + ".lproj") / WALocalization::valuesFileName));
        // Stops before the lookup below, which would otherwise index past the end of a shorter
        // list.
        ASSERT_EQ(pieces.size(), english.size()) << wording.code;
        EXPECT_EQ(pieces[static_cast<size_t>(voice - english.begin())], wording.voiceMessage) << wording.code;
        // The wording is lowercased before the search, so the loaded words are expected in lower
        // case.
        EXPECT_NE(std::find(words.begin(), words.end(), unicode::lowercased(std::string_view(wording.voiceMessage))), words.end()) << wording.code;
    }
}

}  // namespace
}  // namespace quorvel
