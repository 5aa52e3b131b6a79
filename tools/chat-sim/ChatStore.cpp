/*
 * Loads a whole chat database into memory through SQLite, opened read-only. Sessions are read
 * first and become chats by row key; messages are then read in date order and appended to the chat
 * they name, so each list comes out oldest first without sorting. The chats are finally ordered by
 * their last message. Any failure on the way yields no result and an error text, never a partial
 * list.
 */
#include "tools/chat-sim/ChatStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>

namespace chatsim {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr int voiceNoteType = 3;
// Core Data counts seconds from 2001-01-01 00:00:00 UTC.
constexpr double coreDataEpoch = 978307200.0;

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A stored 0 becomes 978307200 Unix seconds and 86400 is one day later. Fractions are kept as far
// as the system clock's resolution allows.
TimePoint fromCoreData(double seconds) {
    const auto unixSeconds = std::chrono::duration<double>(seconds + coreDataEpoch);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(unixSeconds));
}

// SQLite returns null for an SQL NULL, from which a std::string must not be built. The text is
// copied because the pointer is valid only until the statement moves on.
std::string textAt(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// A failed preparation leaves the pointer null, so callers test the statement and take the reason
// from the connection.
Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return Statement(statement);
}

// Databases without a text column still show their voice notes.
Statement prepareMessages(sqlite3* db) {
    static const char* const withText =
        "select m.ZCHATSESSION, coalesce(m.ZSTANZAID, 'pk' || m.Z_PK), m.ZISFROMME, m.ZMESSAGEDATE,"
        " m.ZMESSAGETYPE, coalesce(mi.ZMOVIEDURATION, 0), coalesce(m.ZTEXT, '')"
        " from ZWAMESSAGE m left join ZWAMEDIAITEM mi on mi.Z_PK = m.ZMEDIAITEM order by m.ZMESSAGEDATE, m.Z_PK";
    static const char* const withoutText =
        "select m.ZCHATSESSION, coalesce(m.ZSTANZAID, 'pk' || m.Z_PK), m.ZISFROMME, m.ZMESSAGEDATE,"
        " m.ZMESSAGETYPE, coalesce(mi.ZMOVIEDURATION, 0), ''"
        " from ZWAMESSAGE m left join ZWAMEDIAITEM mi on mi.Z_PK = m.ZMEDIAITEM order by m.ZMESSAGEDATE, m.Z_PK";
    // Preparing fails when a column does not exist, which is how a missing ZTEXT is noticed. Both
    // queries return the same seven columns in the same order, so messageAt() can read either; a
    // change to one has to be made in both.
    auto statement = prepare(db, withText);
    return statement ? std::move(statement) : prepare(db, withoutText);
}

std::optional<Message> messageAt(sqlite3_stmt* statement) {
    Message message;
    message.id = textAt(statement, 1);
    message.fromMe = sqlite3_column_int64(statement, 2) != 0;
    message.date = fromCoreData(sqlite3_column_double(statement, 3));
    message.voiceNote = sqlite3_column_int64(statement, 4) == voiceNoteType;
    if (message.voiceNote) {
        message.duration = sqlite3_column_double(statement, 5);
    } else {
        message.text = textAt(statement, 6);
        // A row that is neither a voice note nor has text is left out. With the second query this
        // drops everything but voice notes.
        if (message.text.empty()) return std::nullopt;
    }
    return message;
}

// Chats without messages go last. Two of them compare as equal, as a sort predicate requires, and
// the stable sort then keeps them in row key order.
bool newestFirst(const Chat& a, const Chat& b) {
    const auto first = a.lastDate();
    const auto second = b.lastDate();
    if (first && second) return *first > *second;
    return first.has_value() && !second.has_value();
}

}  // namespace

std::optional<TimePoint> Chat::lastDate() const {
    if (messages.empty()) return std::nullopt;
    return messages.back().date;
}

std::filesystem::path ChatStore::databaseIn(const std::filesystem::path& home) {
    return home / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite";
}

std::optional<std::vector<Chat>> ChatStore::read(const std::filesystem::path& database, std::string& error) {
    sqlite3* opened = nullptr;
    const int status = sqlite3_open_v2(database.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed all the
    // same, so it is wrapped before the status is checked.
    Database db(opened);
    if (status != SQLITE_OK) {
        error = "cannot open " + database.string() + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(status));
        return std::nullopt;
    }
    // Another process may hold a lock while it writes; reads then wait up to two seconds before
    // they fail.
    sqlite3_busy_timeout(db.get(), 2000);

    std::map<std::int64_t, Chat> byKey;
    // The statements are declared after the connection and so are finalized before it closes;
    // sqlite3_close() refuses while statements are open.
    auto sessions = prepare(db.get(), "select Z_PK, coalesce(ZPARTNERNAME, '') from ZWACHATSESSION");
    auto messages = prepareMessages(db.get());
    if (!sessions || !messages) {
        error = std::string("not a WhatsApp database: ") + sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(sessions.get())) == SQLITE_ROW) {
        // Creates the chat on first sight, so a session without messages still appears in the
        // result.
        byKey[sqlite3_column_int64(sessions.get(), 0)].name = textAt(sessions.get(), 1);
    }
    // Both loops share `step`: if the sessions end with an error, the messages are not read and
    // the check below reports that error.
    if (step == SQLITE_DONE) {
        while ((step = sqlite3_step(messages.get())) == SQLITE_ROW) {
            const auto chat = byKey.find(sqlite3_column_int64(messages.get(), 0));
            // A message whose session is not in the table belongs to no chat and is skipped.
            if (chat == byKey.end()) continue;
            if (auto message = messageAt(messages.get())) chat->second.messages.push_back(std::move(*message));
        }
    }
    if (step != SQLITE_DONE) {
        error = std::string("cannot read the chats: ") + sqlite3_errmsg(db.get());
        return std::nullopt;
    }

    std::vector<Chat> chats;
    for (auto& [key, chat] : byKey) chats.push_back(std::move(chat));
    std::stable_sort(chats.begin(), chats.end(), newestFirst);
    return chats;
}

}  // namespace chatsim
