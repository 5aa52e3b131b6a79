#include "tests/support/LongChatOnChatSim.h"

#include "core/base/Paths.h"
#include "tools/fixtures/WhatsAppStandIn.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace quorvel::test {

namespace {

fixtures::FixtureChat longChat(int notes) {
    fixtures::FixtureChat chat{"Ana Lima", "5511987654321@s.whatsapp.net", {}};
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < notes; ++i) {
        fixtures::FixtureMessage note;
        note.stanzaId = "NOTE-" + std::to_string(i);
        note.fromMe = i % 3 == 0;
        // With three notes the ages are 21, 14 and 7 minutes, so notes are appended oldest first.
        note.date = now - std::chrono::minutes(7 * (notes - i));
        note.duration = 3 + i % 50;
        chat.messages.push_back(note);
    }
    return chat;
}

}  // namespace

// Members initialise in declaration order: folder, then home from its path, then store from home.
LongChatOnChatSim::LongChatOnChatSim(int notes)
    : home(folder.path().toStdString()), store(Paths::locations(home).waContainer) {
    store.addChat(longChat(notes));
    fixtures::installWhatsAppStandIn(home, fixtures::builtChatSim());
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    chatSim = std::make_unique<ChatSim>(home);
}

}  // namespace quorvel::test
