/*
 * Checks two steps that turn Mac wording into the wording of another desktop: desktopKindOf reads
 * a desktop name list into a DesktopKind, and onDesktop rewrites a text for that kind. Tables pair
 * inputs with exact results, so a changed phrase shows up as a failed comparison. The last test
 * walks platformWords, the list of Mac words, and checks that its output holds nothing that would
 * be replaced again.
 */
#include "core/base/PlatformWords.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(PlatformWordsTest, TheDesktopIsTheFirstKnownNameOfTheList) {
    // The value is a list split at colons, and names are compared with their case: in
    // "ubuntu:GNOME" the unknown ubuntu is passed over and GNOME gives gnome, while "gnome" alone
    // gives other. An empty value also falls to other.
    const std::pair<const char*, DesktopKind> cases[] = {
        {"GNOME", DesktopKind::gnome},     {"ubuntu:GNOME", DesktopKind::gnome}, {"KDE", DesktopKind::kde},
        {"X-Cinnamon", DesktopKind::other}, {"", DesktopKind::other},           {"GNOME-Flashback:GNOME", DesktopKind::gnome},
        {"gnome", DesktopKind::other},
    };
    for (const auto& [value, kind] : cases) EXPECT_EQ(desktopKindOf(value), kind) << value;
}

// The texts of the product that name the Mac, on each desktop; nothing but the platform words changes.
TEST(PlatformWordsTest, EachTextSpeaksOfTheDesktopItRunsOn) {
    struct Case {
        const char* mac;
        const char* gnome;
        const char* kde;
        const char* other;
    };
    // Longer phrases have to win over the words inside them: "WhatsApp for Mac" becomes "WhatsApp
    // for the desktop", not "WhatsApp for computer". The arrow belongs to the menu bar phrase,
    // since the top bar keeps it and the system tray drops it.
    const Case cases[] = {
        {"Two permissions and you're done. Everything stays on this Mac.",
         "Two permissions and you're done. Everything stays on this computer.",
         "Two permissions and you're done. Everything stays on this computer.",
         "Two permissions and you're done. Everything stays on this computer."},
        {"2. Full Disk Access", "2. File Access", "2. File Access", "2. File Access"},
        {"Show in Finder", "Show in Files", "Show in Dolphin", "Show in the file manager"},
        {"All set! Quorvel is now running in your menu bar (\u2191).", "All set! Quorvel is now running in your top bar (\u2191).",
         "All set! Quorvel is now running in your system tray.", "All set! Quorvel is now running in your system tray."},
        {"WhatsApp for Mac wasn't found. Install and open WhatsApp, then grant Full Disk Access.",
         "WhatsApp for the desktop wasn't found. Install and open WhatsApp, then grant File Access.",
         "WhatsApp for the desktop wasn't found. Install and open WhatsApp, then grant File Access.",
         "WhatsApp for the desktop wasn't found. Install and open WhatsApp, then grant File Access."},
        {"Open System Settings and press Command-Q", "Open Settings and press Ctrl-Q", "Open System Settings and press Ctrl-Q",
         "Open system settings and press Ctrl-Q"},
        {"Quorvel is running from a disk image. Restart your Mac.",
         "Quorvel is running from a removable drive or AppImage. Restart your computer.",
         "Quorvel is running from a removable drive or AppImage. Restart your computer.",
         "Quorvel is running from a removable drive or AppImage. Restart your computer."},
        {"To see where voice notes sit in WhatsApp and place transcripts beside them. Click Open System Settings in the "
         "macOS prompt and switch Quorvel on.",
         "To see where voice notes sit in WhatsApp and place transcripts beside them. Click Grant Accessibility and "
         "Quorvel switches on the desktop's accessibility support.",
         "To see where voice notes sit in WhatsApp and place transcripts beside them. Click Grant Accessibility and "
         "Quorvel switches on the desktop's accessibility support.",
         "To see where voice notes sit in WhatsApp and place transcripts beside them. Click Grant Accessibility and "
         "Quorvel switches on the desktop's accessibility support."},
        // Only whole words: a machine, iMac, Macs, Commander and a Finder's-less text stay as they are.
        {"Machine, iMac, Macs, Commander, Mac's", "Machine, iMac, Macs, Commander, computer's",
         "Machine, iMac, Macs, Commander, computer's", "Machine, iMac, Macs, Commander, computer's"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(onDesktop(c.mac, DesktopKind::gnome), c.gnome);
        EXPECT_EQ(onDesktop(c.mac, DesktopKind::kde), c.kde);
        EXPECT_EQ(onDesktop(c.mac, DesktopKind::other), c.other);
    }
}

TEST(PlatformWordsTest, NoDesktopWordIsItselfAMacWord) {
    // Rewriting must settle after one pass. If a replacement contained another Mac word, a text
    // that went through onDesktop twice would differ from one that went through once, so this runs
    // over the whole list and keeps holding for words added later.
    for (const auto& word : platformWords()) {
        for (const auto desktop : {DesktopKind::gnome, DesktopKind::kde, DesktopKind::other}) {
            const std::string once = onDesktop(word.mac, desktop);
            EXPECT_EQ(onDesktop(once, desktop), once) << word.mac;
        }
    }
}

}  // namespace
}  // namespace quorvel
