#pragma once

#include "core/base/LockedString.h"
#include "core/base/Outcome.h"
#include "core/base/SerialQueue.h"
#include "core/chat/SqliteConnection.h"
#include "core/chat/VoiceNote.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

// A change stamp of the database at `at` and its write-ahead log: size and modification time of
// both files. Equal stamps mean nothing was written in between; the text means nothing else.
std::string databaseVersion(const std::filesystem::path& at);

// One file's half of that stamp: "-" when it cannot be read, else size ":" seconds "." nanoseconds
// of its modification time.
std::string fileStamp(const std::filesystem::path& of);

// Read-only access to WhatsApp's chat database. Queries run one at a time on the reader's own
// thread; callers co_await them. A changed table layout is published through schemaError().
class WADatabase {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The notes a query found, or why they could not be read (a busy or damaged database, a changed
    // layout). A failed read never passes for "no notes".
    using Notes = Outcome<std::vector<VoiceNote>>;

    // What every note query selects; each adds its own condition, order and limit.
    static constexpr const char* noteQueryBase =
        "select coalesce(m.ZSTANZAID, 'pk' || m.Z_PK), coalesce(s.ZPARTNERNAME, ''), m.ZISFROMME,\n"
        "       m.ZMESSAGEDATE, coalesce(mi.ZMOVIEDURATION, 0), mi.ZMEDIALOCALPATH\n"
        "from ZWAMESSAGE m\n"
        "join ZWAMEDIAITEM mi on mi.Z_PK = m.ZMEDIAITEM\n"
        "join ZWACHATSESSION s on s.Z_PK = m.ZCHATSESSION\n"
        "where m.ZMESSAGETYPE = 3";

    // Opens `path` read-only; nullptr (after logging why) when it cannot be opened.
    static std::shared_ptr<WADatabase> init(const std::filesystem::path& path, const std::filesystem::path& mediaRoot);

    WADatabase(const WADatabase&) = delete;
    WADatabase& operator=(const WADatabase&) = delete;

    const std::filesystem::path& dbURL() const { return dbURL_; }
    const std::filesystem::path& mediaRoot() const { return mediaRoot_; }

    // What is wrong with WhatsApp's table layout, absent while it looks usable. Any thread.
    std::optional<std::string> schemaError() const { return schemaErrorBox_.get(); }

    // Voice notes strictly after `since`, newest first.
    QCoro::Task<Notes> recentNotes(TimePoint since, int limit);

    // Voice notes of the chat titled `forChat` in WhatsApp's window, newest first.
    QCoro::Task<Notes> notes(std::string forChat, int limit);

    // How many times the chat-session table has been read to map chat names to sessions.
    int sessionQueryCount() const { return sessionQueries_.load(); }

private:
    using SessionMap = std::unordered_map<std::string, std::vector<std::int64_t>>;

    // Which file a path names: its device and inode.
    using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

    WADatabase(std::filesystem::path dbURL, std::filesystem::path mediaRoot, SqliteConnection db, bool immutable,
               std::string stamp, std::optional<FileIdentity> identity);
    void reopenIfStale();

    std::optional<std::string> probeSchema();
    Notes queryNotes(const std::string& sql, size_t expectedRows, const std::function<void(SqliteStatement&)>& bind);
    Notes queryRecentNotes(TimePoint since, int limit);
    Notes queryChatNotes(const std::string& chat, int limit);
    Notes querySessionNotes(std::span<const std::int64_t> keys, int limit);
    Error readFailure(const std::string& what);
    Outcome<std::vector<std::int64_t>> sessionKeys(const std::string& chat);
    std::optional<Error> rebuildSessionMaps();

    const std::filesystem::path dbURL_;
    const std::filesystem::path mediaRoot_;
    SqliteConnection db_;
    bool immutable_;              // opened while WhatsApp had no log, as of the file's stamp below
    std::string immutableStamp_;
    std::optional<FileIdentity> identity_;  // the file the connection reads
    LockedString schemaErrorBox_;
    std::string sessionCacheVersion_;
    SessionMap sessionsByCleanName_;
    SessionMap sessionsByDigits_;
    std::atomic<int> sessionQueries_{0};
    // Last, so that it is destroyed first: queries still queued finish while the connection is open.
    SerialQueue queue_;
};

}  // namespace quorvel
