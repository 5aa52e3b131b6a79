#include "core/chat/WADatabase.h"

#include "core/base/Logger.h"
#include "core/base/ReadOnlyFile.h"
#include "core/chat/ChatName.h"
#include "core/chat/CoreDataTime.h"

#include <sys/stat.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr int busyTimeoutMilliseconds = 2000;

// Fewer digits than this are a short code or part of a name, never a phone number.
constexpr std::int32_t minimumPhoneDigits = 7;

bool namesMissingSchema(std::string_view message) {
    return message.find("no such table") != std::string_view::npos ||
           message.find("no such column") != std::string_view::npos;
}

// Code points of well-formed UTF-8: every byte that does not continue a sequence starts one.
std::int32_t characterCount(std::string_view text) {
    std::int32_t count = 0;
    for (const char byte : text) count += U8_IS_TRAIL(static_cast<uint8_t>(byte)) ? 0 : 1;
    return count;
}

// The part of a contact identifier before its "@domain" ("4915123@s.whatsapp.net" → "4915123").
std::string_view contactUser(std::string_view contact) {
    const auto start = contact.find_first_not_of('@');
    if (start == std::string_view::npos) return {};
    const auto rest = contact.substr(start);
    return rest.substr(0, rest.find('@'));
}

// Room for the rows a query may return, without reserving a huge limit up front.
size_t rowsToReserve(int limit) { return static_cast<size_t>(std::clamp(limit, 0, 4096)); }

fs::path walOf(const fs::path& database) {
    fs::path wal = database;
    wal += "-wal";
    return wal;
}

// Whether the database is in write-ahead-log mode and no connection has its log open: the file
// header's read and write versions are 2 in that mode. Only then can nothing change the file
// while an immutable connection reads it.
bool isWalWithoutLog(const fs::path& database) {
    std::error_code error;
    if (fs::exists(walOf(database), error)) return false;
    ReadOnlyFile file(database);
    unsigned char header[20] = {};
    std::size_t got = 0;
    if (!file.isOpen() || !file.read(header, sizeof header, got) || got != sizeof header) return false;
    return header[18] == 2 && header[19] == 2;
}

// SQLite's URI form of a path; only these characters would change what the URI means.
std::string uriOf(const fs::path& path) {
    std::string uri = "file:";
    for (const char c : path.string()) {
        if (c == '?' || c == '#' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri;
}

// While WhatsApp has its database closed there is no write-ahead log, and a plain read-only
// connection would leave an empty one and a shared-memory file in WhatsApp's folder. Opened as
// immutable it creates nothing; the reader opens it again once WhatsApp writes.
std::optional<SqliteConnection> openQuietly(const fs::path& path, bool immutable) {
    auto db = immutable ? SqliteConnection::open(uriOf(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)
                        : SqliteConnection::open(path, SQLITE_OPEN_READONLY);
    if (db) db->setBusyTimeout(busyTimeoutMilliseconds);
    return db;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> identityOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
}

}  // namespace

std::string fileStamp(const fs::path& of) {
    struct stat info {};
    if (::stat(of.c_str(), &info) != 0) return "-";
    return std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

std::string databaseVersion(const fs::path& at) { return fileStamp(at) + "|" + fileStamp(walOf(at)); }

std::shared_ptr<WADatabase> WADatabase::init(const fs::path& path, const fs::path& mediaRoot) {
    const bool immutable = isWalWithoutLog(path);
    const std::string stamp = fileStamp(path);
    const auto identity = identityOf(path);
    auto db = openQuietly(path, immutable);
    if (!db) {
        log("cannot open " + path.filename().string() + " (Full Disk Access?)");
        return nullptr;
    }
    return std::shared_ptr<WADatabase>(new WADatabase(path, mediaRoot, std::move(*db), immutable, stamp, identity));
}

WADatabase::WADatabase(fs::path dbURL, fs::path mediaRoot, SqliteConnection db, bool immutable, std::string stamp,
                       std::optional<FileIdentity> identity)
    : dbURL_(std::move(dbURL)), mediaRoot_(std::move(mediaRoot)), db_(std::move(db)), immutable_(immutable),
      immutableStamp_(std::move(stamp)), identity_(identity) {
    if (auto problem = probeSchema()) {
        log("WhatsApp database schema changed: " + *problem);
        schemaErrorBox_.set(std::move(problem));
    }
}

// Prepares each statement the reader depends on without running it. Only a missing table or column
// counts; anything else (a busy database) is left for the queries to meet.
std::optional<std::string> WADatabase::probeSchema() {
    static constexpr const char* probes[] = {
        "select Z_PK, ZSTANZAID, ZISFROMME, ZMESSAGEDATE, ZMESSAGETYPE, ZMEDIAITEM, ZCHATSESSION from ZWAMESSAGE limit 0",
        "select Z_PK, ZMOVIEDURATION, ZMEDIALOCALPATH from ZWAMEDIAITEM limit 0",
        "select Z_PK, ZPARTNERNAME from ZWACHATSESSION limit 0",
    };
    for (const char* sql : probes) {
        if (db_.prepare(sql)) continue;
        auto message = db_.errorMessage();
        if (namesMissingSchema(message)) return message;
    }
    return std::nullopt;
}

QCoro::Task<WADatabase::Notes> WADatabase::recentNotes(TimePoint since, int limit) {
    auto job = [this, since, limit] { return queryRecentNotes(since, limit); };
    co_return co_await queue_.run(std::move(job));
}

QCoro::Task<WADatabase::Notes> WADatabase::notes(std::string forChat, int limit) {
    auto job = [this, chat = std::move(forChat), limit] { return queryChatNotes(chat, limit); };
    co_return co_await queue_.run(std::move(job));
}

// The database is opened afresh when the path names another file than the one the connection
// reads (deleted and made again, or replaced by a rename), and when an immutable connection would
// miss WhatsApp's writes: WhatsApp has its log again, or has changed the file.
void WADatabase::reopenIfStale() {
    const auto identity = identityOf(dbURL_);
    const bool replaced = identity && identity != identity_;
    if (!replaced && !immutable_) return;
    const bool immutable = isWalWithoutLog(dbURL_);
    std::string stamp = fileStamp(dbURL_);
    if (!replaced && immutable && stamp == immutableStamp_) return;
    auto reopened = openQuietly(dbURL_, immutable);
    if (!reopened) return;
    db_ = std::move(*reopened);
    immutable_ = immutable;
    immutableStamp_ = std::move(stamp);
    if (!replaced) return;
    log(dbURL_.filename().string() + " was replaced; reading the new file");
    identity_ = identity;
    sessionCacheVersion_.clear();
    schemaErrorBox_.set(probeSchema());
}

WADatabase::Notes WADatabase::queryRecentNotes(TimePoint since, int limit) {
    reopenIfStale();
    const std::string sql = std::string(noteQueryBase) + " and m.ZMESSAGEDATE > ? order by m.ZMESSAGEDATE desc limit ?";
    return queryNotes(sql, rowsToReserve(limit), [&](SqliteStatement& statement) {
        statement.bind(1, coreDataSeconds(since));
        statement.bind(2, std::int32_t{limit});
    });
}

WADatabase::Notes WADatabase::queryChatNotes(const std::string& chat, int limit) {
    reopenIfStale();
    auto found = sessionKeys(chat);
    if (!found.hasValue()) return found.error();
    const auto& keys = found.value();
    if (keys.empty()) {
        // No session under that title: the partner name as WhatsApp stored it may still match.
        const std::string sql =
            std::string(noteQueryBase) + " and s.ZPARTNERNAME = ? order by m.ZMESSAGEDATE desc limit ?";
        return queryNotes(sql, rowsToReserve(limit), [&](SqliteStatement& statement) {
            statement.bind(1, std::string_view(chat));
            statement.bind(2, std::int32_t{limit});
        });
    }
    // SQLite bounds the parameters of one statement; a chat with more sessions than that is read
    // in slices whose newest notes are merged.
    const auto perQuery = static_cast<size_t>(std::max(1, db_.variableLimit() - 1));
    if (keys.size() <= perQuery) return querySessionNotes(keys, limit);
    std::vector<VoiceNote> merged;
    for (size_t start = 0; start < keys.size(); start += perQuery) {
        const std::span<const std::int64_t> slice(keys.data() + start, std::min(perQuery, keys.size() - start));
        auto notes = querySessionNotes(slice, limit);
        if (!notes.hasValue()) return notes;
        merged.insert(merged.end(), std::make_move_iterator(notes.value().begin()),
                      std::make_move_iterator(notes.value().end()));
    }
    std::stable_sort(merged.begin(), merged.end(), [](const VoiceNote& a, const VoiceNote& b) { return a.date > b.date; });
    if (merged.size() > static_cast<size_t>(std::max(0, limit))) merged.resize(static_cast<size_t>(std::max(0, limit)));
    return merged;
}

WADatabase::Notes WADatabase::querySessionNotes(std::span<const std::int64_t> keys, int limit) {
    std::string placeholders;
    for (size_t i = 0; i < keys.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    const std::string sql = std::string(noteQueryBase) + " and m.ZCHATSESSION in (" + placeholders +
                            ") order by m.ZMESSAGEDATE desc limit ?";
    return queryNotes(sql, rowsToReserve(limit), [&](SqliteStatement& statement) {
        int position = 1;
        for (const auto key : keys) statement.bind(position++, key);
        statement.bind(position, std::int32_t{limit});
    });
}

WADatabase::Notes WADatabase::queryNotes(const std::string& sql, size_t expectedRows,
                                         const std::function<void(SqliteStatement&)>& bind) {
    auto statement = db_.prepare(sql);
    if (!statement) {
        if (const auto message = db_.errorMessage(); namesMissingSchema(message)) schemaErrorBox_.set(message);
        return readFailure("sqlite prepare failed: ");
    }
    schemaErrorBox_.set(std::nullopt);
    bind(*statement);

    std::vector<VoiceNote> notes;
    notes.reserve(expectedRows);
    int result = SQLITE_ROW;
    while ((result = statement->step()) == SQLITE_ROW) {
        VoiceNote note;
        note.id = statement->text(0);
        note.chat = statement->text(1);
        note.fromMe = statement->int64(2) != 0;
        note.date = timeFromCoreDataSeconds(statement->real(3));
        note.duration = statement->real(4);
        if (!statement->isNull(5)) note.mediaPath = statement->text(5);
        note.mediaRoot = mediaRoot_;
        notes.push_back(std::move(note));
    }
    // Rows read before a busy database or a read error are not all the notes; the caller asks again.
    if (result != SQLITE_DONE) return readFailure("sqlite read failed: ");
    return notes;
}

Error WADatabase::readFailure(const std::string& what) {
    const auto message = db_.errorMessage();
    log(what + message);
    return Error{"sqlite", db_.errorCode(), message};
}

Outcome<std::vector<std::int64_t>> WADatabase::sessionKeys(const std::string& chat) {
    auto version = databaseVersion(dbURL_);
    if (version != sessionCacheVersion_) {
        // Maps from a failed read are not remembered, or the chat would stay unknown until WhatsApp writes.
        if (auto failure = rebuildSessionMaps()) return std::move(*failure);
        sessionCacheVersion_ = std::move(version);
    }
    const auto name = cleanChatName(chat);
    if (const auto found = sessionsByCleanName_.find(name); found != sessionsByCleanName_.end()) return found->second;
    const auto digits = phoneDigits(name);
    if (characterCount(digits) < minimumPhoneDigits) return std::vector<std::int64_t>{};
    if (const auto found = sessionsByDigits_.find(digits); found != sessionsByDigits_.end()) return found->second;
    return std::vector<std::int64_t>{};
}

// Chats are found by their cleaned name, and chats with unsaved numbers also by the digits of the
// partner name or of the contact identifier, since the window shows the formatted number.
std::optional<Error> WADatabase::rebuildSessionMaps() {
    sessionsByCleanName_.clear();
    sessionsByDigits_.clear();
    ++sessionQueries_;
    auto statement = db_.prepare("select Z_PK, coalesce(ZPARTNERNAME, ''), coalesce(ZCONTACTJID, '') from ZWACHATSESSION");
    bool hasContacts = true;
    if (!statement) {
        // Older layouts have no contact column.
        statement = db_.prepare("select Z_PK, coalesce(ZPARTNERNAME, '') from ZWACHATSESSION");
        hasContacts = false;
    }
    if (!statement) return std::nullopt;
    int result = SQLITE_ROW;
    while ((result = statement->step()) == SQLITE_ROW) {
        const auto key = statement->int64(0);
        const auto name = cleanChatName(statement->text(1));
        if (!name.empty()) sessionsByCleanName_[name].push_back(key);
        const auto nameDigits = phoneDigits(name);
        if (characterCount(nameDigits) >= minimumPhoneDigits) sessionsByDigits_[nameDigits].push_back(key);
        if (!hasContacts) continue;
        const auto contactDigits = phoneDigits(contactUser(statement->text(2)));
        if (characterCount(contactDigits) >= minimumPhoneDigits && contactDigits != nameDigits) {
            sessionsByDigits_[contactDigits].push_back(key);
        }
    }
    if (result == SQLITE_DONE) return std::nullopt;
    sessionsByCleanName_.clear();
    sessionsByDigits_.clear();
    return readFailure("sqlite read failed: ");
}

}  // namespace quorvel
