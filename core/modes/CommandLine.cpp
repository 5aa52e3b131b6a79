/*
 * Picks one launch mode from the process's arguments by a table of flags, and builds the texts
 * that the help and version modes print.
 */
#include "core/modes/CommandLine.h"

#include <algorithm>
#include <utility>

namespace quorvel {

LaunchMode launchMode(const std::vector<std::string_view>& arguments) {
    // The order of the entries is the priority, because the loop below goes through flags and not
    // arguments: "--version --bench" starts the benchmark.
    static constexpr std::pair<std::string_view, LaunchMode> modes[] = {
        {"--diagnose", LaunchMode::diagnose},
        {"--parsetest", LaunchMode::parseTest},
        {"--bench", LaunchMode::bench},
        // A terminal user's questions, answered instead of starting the tray application.
        {"--help", LaunchMode::help},
        {"--version", LaunchMode::version},
    };
    for (const auto& [flag, mode] : modes) {
        if (std::find(arguments.begin(), arguments.end(), flag) != arguments.end()) return mode;
    }
    // An unknown or misspelt flag also ends here, so "--bench=3" starts the application.
    return LaunchMode::application;
}

// Written by hand, apart from the table of modes, so a new flag has to be added in both places.
std::string usageText() {
    return "Usage: quorvel [--diagnose | --parsetest | --bench [MODEL [NOTES]] | --help | --version]\n"
           "\n"
           "Without an option Quorvel starts in the system tray: it transcribes WhatsApp voice notes on this\n"
           "computer and shows each transcript beside its voice-note bubble.\n"
           "\n"
           "  --diagnose               report what Quorvel sees of WhatsApp's database and window\n"
           "  --parsetest              check the voice-bubble parser and the note matcher against every\n"
           "                           voice note of WhatsApp's database\n"
           "  --bench [MODEL [NOTES]]  transcribe up to NOTES voice notes with the speech model MODEL and\n"
           "                           print the time of each\n"
           "  --help                   print this text\n"
           "  --version                print the version\n";
}

// Starting from a std::string makes each + join text; two plain literals cannot be added.
std::string versionLine() { return std::string("Quorvel ") + QUORVEL_VERSION + "\n"; }

}  // namespace quorvel
