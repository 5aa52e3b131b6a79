#pragma once

#include "tests/support/ChatSim.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QTemporaryDir>

#include <filesystem>
#include <memory>

namespace quorvel::test {

// chat-sim on a home of its own whose one chat, "Ana Lima", holds `notes` voice notes seven minutes
// apart up to now, every third one sent, opened at its newest. chat-sim may not have started:
// chatSim->ready() tells.
struct LongChatOnChatSim {
    explicit LongChatOnChatSim(int notes);

    QTemporaryDir folder;
    std::filesystem::path home;
    fixtures::ChatStoreBuilder store;
    std::unique_ptr<ChatSim> chatSim;
};

}  // namespace quorvel::test
