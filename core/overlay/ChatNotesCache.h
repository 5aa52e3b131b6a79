#pragma once

#include "core/chat/WADatabase.h"
#include "core/overlay/NoteMatcher.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quorvel {

// The voice notes of the chat in view, read from WhatsApp's database off the main thread and kept
// until the database changes. Main thread only.
class ChatNotesCache final : public QObject {
    Q_OBJECT

public:
    // `onFetched` hears of the chat whose notes have just arrived.
    ChatNotesCache(std::shared_ptr<WADatabase> db, std::function<void(const std::string& chat)> onFetched);
    ~ChatNotesCache() override;

    // The chat's notes as last read; none until the first read arrives. With `refresh`, or once the
    // database has changed, a read starts when the database's version differs from the one read.
    std::shared_ptr<const MatchableNotes> notes(const std::string& chat, bool refresh);
    // The next notes() looks at the database again.
    void markChanged() { changed_ = true; }
    // The read under way, if any, delivers nothing.
    void cancel();

private:
    struct Cached {
        std::string chat;
        // Indexed once per read: every frame matches its bubbles against them.
        std::shared_ptr<const MatchableNotes> notes;
        std::string version;
    };
    struct Fetch {
        std::string chat;
        std::string version;
        std::stop_source stop;
    };

    void fetch(std::string chat, std::string version);

    std::shared_ptr<WADatabase> db_;
    std::function<void(const std::string&)> onFetched_;
    std::optional<Cached> cached_;
    std::optional<Fetch> fetch_;
    bool changed_ = true;
};

}  // namespace quorvel
