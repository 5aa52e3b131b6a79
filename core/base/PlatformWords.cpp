#include "core/base/PlatformWords.h"

#include <array>
#include <cstdlib>

namespace quorvel {

namespace {

// The Mac's step-by-step instructions have no word-for-word counterpart here, so the two sentences
// are entries of their own.
constexpr std::array words{
    PlatformWord{"Click Open System Settings in the macOS prompt and switch Quorvel on.",
                 "Click Grant Accessibility and Quorvel switches on the desktop's accessibility support.",
                 "Click Grant Accessibility and Quorvel switches on the desktop's accessibility support.",
                 "Click Grant Accessibility and Quorvel switches on the desktop's accessibility support."},
    PlatformWord{"In Settings, click \"+\" at the bottom, pick Quorvel from Applications, switch it on, and click Quit & "
                 "Reopen.",
                 "Open File Access shows the permissions of WhatsApp's folder: let your user read it.",
                 "Open File Access shows the permissions of WhatsApp's folder: let your user read it.",
                 "Open File Access shows the permissions of WhatsApp's folder: let your user read it."},
    PlatformWord{"menu bar (\u2191)", "top bar (\u2191)", "system tray", "system tray"},
    PlatformWord{"menu bar", "top bar", "system tray", "system tray"},
    PlatformWord{"System Settings", "Settings", "System Settings", "system settings"},
    PlatformWord{"Full Disk Access", "File Access", "File Access", "File Access"},
    PlatformWord{"Finder", "Files", "Dolphin", "the file manager"},
    PlatformWord{"disk image", "removable drive or AppImage", "removable drive or AppImage",
                 "removable drive or AppImage"},
    PlatformWord{"for Mac", "for the desktop", "for the desktop", "for the desktop"},
    PlatformWord{"macOS", "GNOME", "Plasma", "the desktop"},
    PlatformWord{"Mac", "computer", "computer", "computer"},
    PlatformWord{"Command", "Ctrl", "Ctrl", "Ctrl"},
};

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool wholeWordAt(std::string_view text, std::size_t at, std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]) || !isWordCharacter(word.front());
    const auto end = at + word.size();
    const bool endsWord = end == text.size() || !isWordCharacter(text[end]) || !isWordCharacter(word.back());
    return startsWord && endsWord;
}

std::string_view wordOn(const PlatformWord& word, DesktopKind desktop) {
    switch (desktop) {
        case DesktopKind::gnome: return word.gnome;
        case DesktopKind::kde: return word.kde;
        case DesktopKind::other: return word.other;
    }
    return word.other;
}

}  // namespace

DesktopKind desktopKindOf(std::string_view currentDesktop) {
    while (!currentDesktop.empty()) {
        const auto colon = currentDesktop.find(':');
        const auto name = currentDesktop.substr(0, colon);
        if (name == "GNOME") return DesktopKind::gnome;
        if (name == "KDE") return DesktopKind::kde;
        if (colon == std::string_view::npos) break;
        currentDesktop.remove_prefix(colon + 1);
    }
    return DesktopKind::other;
}

DesktopKind runningDesktop() {
    static const DesktopKind kind = [] {
        const char* value = std::getenv("XDG_CURRENT_DESKTOP");
        return desktopKindOf(value ? value : "");
    }();
    return kind;
}

std::span<const PlatformWord> platformWords() { return words; }

std::string onDesktop(std::string_view text, DesktopKind desktop) {
    std::string result;
    result.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const PlatformWord* found = nullptr;
        for (const auto& word : words) {
            if (wholeWordAt(text, at, word.mac)) {
                found = &word;
                break;
            }
        }
        if (found == nullptr) {
            result += text[at++];
            continue;
        }
        result += wordOn(*found, desktop);
        at += found->mac.size();
    }
    return result;
}

std::string onRunningDesktop(std::string_view text) { return onDesktop(text, runningDesktop()); }

}  // namespace quorvel
