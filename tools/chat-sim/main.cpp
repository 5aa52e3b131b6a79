// chat-sim: a stand-in for WhatsApp's desktop window, for testing what reads it through the
// accessibility bus. It shows the chats of a WhatsApp database and takes test commands on standard
// input (see CommandHandler.h).
#include "tools/chat-sim/AccessibilityRegistration.h"
#include "tools/chat-sim/ChatStore.h"
#include "tools/chat-sim/ChatWindow.h"
#include "tools/chat-sim/CommandHandler.h"
#include "tools/chat-sim/LineChannel.h"
#include "tools/chat-sim/NextFrame.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

constexpr const char* bundleIdentifier = "net.whatsapp.WhatsApp";
constexpr int registrationLimitMs = 10000;

struct Options {
    std::filesystem::path home;
    chatsim::Language language = chatsim::Language::en;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    const char* home = std::getenv("HOME");
    options.home = home ? home : ".";
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--home") == 0 && hasValue) {
            options.home = argv[++i];
        } else if (std::strcmp(argv[i], "--language") == 0 && hasValue) {
            const auto language = chatsim::languageForCode(argv[++i]);
            if (!language) return std::nullopt;
            options.language = *language;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // The accessibility bus names the application after the program name; the window manager
    // learns the same name as the window's class.
    g_set_prgname(bundleIdentifier);
    gtk_init(&argc, &argv);
    gdk_set_program_class(bundleIdentifier);

    const auto options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: chat-sim [--home DIR] [--language en|de|es|fr|pt|it]\n");
        return 2;
    }
    std::string error;
    auto chats = chatsim::ChatStore::read(chatsim::ChatStore::databaseIn(options->home), error);
    if (!chats) {
        std::fprintf(stderr, "chat-sim: %s\n", error.c_str());
        return 1;
    }
    // Scrolling jumps instead of gliding, so that a test sees rows where they end up.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

    chatsim::ChatWindow window(std::move(*chats), options->language);
    chatsim::CommandHandler commands(window);
    chatsim::LineChannel input([&commands](const std::string& line) { commands.handle(line); });
    chatsim::AccessibilityRegistration registration;
    chatsim::afterFirstFrame(window.window(), [&] {
        registration.await(registrationLimitMs, [&commands](bool listed) {
            if (!listed) std::fprintf(stderr, "chat-sim: the accessibility registry does not list this window\n");
            commands.ready();
        });
    });
    gtk_main();
    return 0;
}
