/*
 * Hands out the notes last read for a chat at once, and starts a coroutine for newer ones when the
 * database's version string differs. The result replaces the cached entry, ends the pending fetch
 * and only then calls `onFetched_`, so a handler that calls notes() finds it. Starting a fetch
 * stops the one before.
 */
#include "core/overlay/ChatNotesCache.h"

#include <QPointer>

#include <QCoroTask>

namespace quorvel {

namespace {

constexpr int notesPerChat = 2000;

}  // namespace

ChatNotesCache::ChatNotesCache(std::shared_ptr<WADatabase> db, std::function<void(const std::string& chat)> onFetched)
    : db_(std::move(db)), onFetched_(std::move(onFetched)) {}

ChatNotesCache::~ChatNotesCache() { cancel(); }

void ChatNotesCache::cancel() {
    if (fetch_) fetch_->stop.request_stop();
    fetch_.reset();
}

std::shared_ptr<const MatchableNotes> ChatNotesCache::notes(const std::string& chat, bool refresh) {
    static const auto none = std::make_shared<const MatchableNotes>(std::vector<VoiceNote>{});
    const bool cachedForChat = cached_ && cached_->chat == chat;
    if (cachedForChat && !refresh && !changed_) return cached_->notes;
    changed_ = false;
    auto version = databaseVersion(db_->dbURL());
    if (cachedForChat && cached_->version == version) return cached_->notes;
    // Repeated calls during a read of the same chat and version leave it running; another chat or
    // version replaces it.
    if (!(fetch_ && fetch_->chat == chat && fetch_->version == version)) {
        cancel();
        fetch_ = Fetch{chat, version, {}};
        fetch(chat, std::move(version));
    }
    return cachedForChat ? cached_->notes : none;
}

void ChatNotesCache::fetch(std::string chat, std::string version) {
    QPointer<ChatNotesCache> self(this);
    const auto stop = fetch_->stop.get_token();
    // Everything comes in as parameters, which the coroutine's frame keeps; captures would die
    // with the lambda when fetch() returns.
    auto read = [](QPointer<ChatNotesCache> self, std::shared_ptr<WADatabase> db, std::string chat, std::string version,
                   std::stop_token stop) -> QCoro::Task<void> {
        auto notes = co_await db->notes(chat, notesPerChat);
        // Tested after the wait and before `self` is used: the cache may be gone by then.
        if (stop.stop_requested() || !self) co_return;
        // A failed read gives the chat no notes, and so no cards.
        self->cached_ = Cached{
            chat, std::make_shared<const MatchableNotes>(notes.hasValue() ? std::move(notes.value()) : std::vector<VoiceNote>{}),
            version};
        if (self->fetch_ && self->fetch_->chat == chat && self->fetch_->version == version) self->fetch_.reset();
        if (self->onFetched_) self->onFetched_(chat);
    };
    read(self, db_, std::move(chat), std::move(version), stop);
}

}  // namespace quorvel
