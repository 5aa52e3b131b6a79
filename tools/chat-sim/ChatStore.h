#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace chatsim {

struct Message {
    std::string id;  // the stanza id, or "pk" and the row key when there is none
    bool fromMe = false;
    std::chrono::system_clock::time_point date;
    bool voiceNote = false;
    double duration = 0;  // seconds, voice notes only
    std::string text;     // text messages only
};

struct Chat {
    std::string name;  // exactly as stored, direction marks included
    std::vector<Message> messages;  // oldest first

    std::optional<std::chrono::system_clock::time_point> lastDate() const;
};

// The chats of a WhatsApp database, read once.
class ChatStore {
public:
    // The database inside the WhatsApp container of `home`.
    static std::filesystem::path databaseIn(const std::filesystem::path& home);

    // Every chat with its voice notes and text messages, newest chat first. Absent, with `error`
    // set, when the database cannot be read.
    static std::optional<std::vector<Chat>> read(const std::filesystem::path& database, std::string& error);
};

}  // namespace chatsim
