// The chat database reader on a large store: 100,000 messages, 20,000 of them voice notes, in
// 5,000 chats, one of which holds 2,000 voice notes. Pairs: each note query through the reader
// against the same statement on a bare SQLite connection (target 1.2 at most); a chat lookup with
// the session maps kept against one that must read the session table again; and the change stamp
// that a refresh costs when nothing changed against the query it saves.
#include "bench/support/RatioReporter.h"
#include "core/chat/CoreDataTime.h"
#include "core/chat/WADatabase.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QCoreApplication>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::fixtures::ChatStoreBuilder;
using quorvel::fixtures::FixtureChat;
using quorvel::fixtures::FixtureMessage;

constexpr int chatCount = 5000;
constexpr int messagesPerChat = 18;
constexpr int bigChatMessages = 10'018;  // 100,000 messages in all
constexpr int bigChat = 0;
constexpr int serviceLimit = 300;
constexpr int chatLimit = 2000;
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'796'126'400));
const auto backlog = now - std::chrono::hours(24 * 14);

std::vector<FixtureMessage> messagesOfChat(int chat) {
    std::vector<FixtureMessage> messages;
    const int count = chat == bigChat ? bigChatMessages : messagesPerChat;
    for (int i = 0; i < count; ++i) {
        FixtureMessage message;
        const auto id = std::to_string(chat) + "-" + std::to_string(i);
        message.stanzaId = "3EB0" + id;
        message.fromMe = i % 3 == 0;
        // Spread over 60 days, so that a fourth of the notes fall in the service's backlog.
        message.date = now - std::chrono::seconds((static_cast<long long>(chat) * 997 + i * 13) % (60 * 24 * 3600));
        const bool voice = i % 5 == 0;
        message.type = voice ? quorvel::fixtures::voiceNoteType : 0;
        message.hasMediaItem = voice;
        message.duration = 4.0 + i % 50;
        if (voice && i % 7 != 0) message.mediaPath = "Media/" + id + ".opus";
        messages.push_back(std::move(message));
    }
    return messages;
}

// The store and its reader, built once for all benchmarks and removed at the end.
struct Store {
    Store() : folder(fs::temp_directory_path() / ("quorvel-bench-chat-" + std::to_string(getpid()))), builder(folder) {
        for (int chat = 0; chat < chatCount; ++chat) {
            const auto phone = std::to_string(4915100000000LL + chat);
            const auto key = builder.addChat({"Chat " + std::to_string(chat), phone + "@s.whatsapp.net", messagesOfChat(chat)});
            if (chat == bigChat) bigChatKey = key;
        }
        db = quorvel::WADatabase::init(builder.databasePath(), builder.mediaRoot());
        if (!db) std::abort();
    }
    ~Store() {
        db.reset();
        fs::remove_all(folder);
    }

    fs::path folder;
    ChatStoreBuilder builder;
    std::int64_t bigChatKey = 0;
    std::shared_ptr<quorvel::WADatabase> db;
};

Store& store() {
    static Store shared;
    return shared;
}

// One query's result; QCoro::waitFor itself wants a result it can default-construct.
quorvel::WADatabase::Notes read(QCoro::Task<quorvel::WADatabase::Notes> query) {
    std::optional<quorvel::WADatabase::Notes> notes;
    auto collect = [&notes](QCoro::Task<quorvel::WADatabase::Notes> inner) -> QCoro::Task<void> {
        notes.emplace(co_await std::move(inner));
    };
    QCoro::waitFor(collect(std::move(query)));
    return std::move(*notes);
}

// A failed read would time nothing worth comparing; false after marking the benchmark as failed.
bool readSucceeded(benchmark::State& state, const quorvel::WADatabase::Notes& notes) {
    if (notes.hasValue()) return true;
    state.SkipWithError(("the notes could not be read: " + notes.error().description).c_str());
    return false;
}

void BM_NotesForChatCachedSessions(benchmark::State& state) {
    auto& db = *store().db;
    for (auto _ : state) {
        const auto notes = read(db.notes("Chat 0", chatLimit));
        if (!readSucceeded(state, notes)) break;
        benchmark::DoNotOptimize(notes);
    }
}
BENCHMARK(BM_NotesForChatCachedSessions);

// WhatsApp wrote between two lookups: the log's modification time moved.
void BM_NotesForChatAfterWrite(benchmark::State& state) {
    auto& db = *store().db;
    fs::path wal = db.dbURL();
    wal += "-wal";
    long long second = 1'800'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        const timespec times[2] = {{second, 0}, {second, 0}};
        ++second;
        utimensat(AT_FDCWD, wal.c_str(), times, 0);
        state.ResumeTiming();
        const auto notes = read(db.notes("Chat 0", chatLimit));
        if (!readSucceeded(state, notes)) break;
        benchmark::DoNotOptimize(notes);
    }
}
BENCHMARK(BM_NotesForChatAfterWrite);

void BM_RecentNotes(benchmark::State& state) {
    auto& db = *store().db;
    for (auto _ : state) {
        const auto notes = read(db.recentNotes(backlog, serviceLimit));
        if (!readSucceeded(state, notes)) break;
        benchmark::DoNotOptimize(notes);
    }
}
BENCHMARK(BM_RecentNotes);

// A note statement run on the calling thread from a bare connection, its rows kept in plain strings.
template <class Bind>
void runBareQuery(benchmark::State& state, const std::string& condition, Bind bind) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store().db->dbURL().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string sql = quorvel::WADatabase::noteQueryBase + condition;
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        bind(statement);
        std::vector<std::string> rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            row += reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            row += std::to_string(sqlite3_column_int64(statement, 2) + sqlite3_column_double(statement, 3) +
                                  sqlite3_column_double(statement, 4));
            if (const auto* path = sqlite3_column_text(statement, 5)) row += reinterpret_cast<const char*>(path);
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close_v2(db);
}

void BM_RawRecentNotesQuery(benchmark::State& state) {
    runBareQuery(state, " and m.ZMESSAGEDATE > ? order by m.ZMESSAGEDATE desc limit ?", [](sqlite3_stmt* statement) {
        sqlite3_bind_double(statement, 1, quorvel::coreDataSeconds(backlog));
        sqlite3_bind_int(statement, 2, serviceLimit);
    });
}
BENCHMARK(BM_RawRecentNotesQuery);

// The chat query of a chat with one session, as the reader runs it.
void BM_RawChatNotesQuery(benchmark::State& state) {
    runBareQuery(state, " and m.ZCHATSESSION in (?) order by m.ZMESSAGEDATE desc limit ?", [](sqlite3_stmt* statement) {
        sqlite3_bind_int64(statement, 1, store().bigChatKey);
        sqlite3_bind_int(statement, 2, chatLimit);
    });
}
BENCHMARK(BM_RawChatNotesQuery);

void BM_DatabaseVersion(benchmark::State& state) {
    const auto& path = store().db->dbURL();
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::databaseVersion(path));
}
BENCHMARK(BM_DatabaseVersion);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return quorvel::bench::runWithRatios(argc, argv,
                                         {{"BM_RecentNotes", "BM_RawRecentNotesQuery"},
                                          {"BM_NotesForChatCachedSessions", "BM_RawChatNotesQuery"},
                                          {"BM_NotesForChatCachedSessions", "BM_NotesForChatAfterWrite"},
                                          {"BM_DatabaseVersion", "BM_RecentNotes"}});
}
