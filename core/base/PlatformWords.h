#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// The desktops whose own words the texts use; any other gets plain descriptive words.
enum class DesktopKind { gnome, kde, other };

// From $XDG_CURRENT_DESKTOP, a colon-separated list such as "ubuntu:GNOME" or "KDE".
DesktopKind desktopKindOf(std::string_view currentDesktop);
// The desktop this process runs on, read once.
DesktopKind runningDesktop();

// One word (or phrase) of the product's texts that names the Mac, and what each desktop calls it.
struct PlatformWord {
    std::string_view mac;
    std::string_view gnome;
    std::string_view kde;
    std::string_view other;
};

// Every platform word, longer phrases before the words inside them.
std::span<const PlatformWord> platformWords();

// `text` with each platform word, where it stands as a whole word, in `desktop`'s words; every
// other character stays as it is.
std::string onDesktop(std::string_view text, DesktopKind desktop);
std::string onRunningDesktop(std::string_view text);

}  // namespace quorvel
