/*
 * Caches transcripts in an SQLite table, moving them out of an older JSON file when the table
 * yields nothing. The constructor and the coroutines load(), save() and remove() do no database
 * work themselves: each submits a job to queue_, and the private methods run there, sharing db_
 * without a lock. open() is submitted first and leaves db_ empty on failure, which the other jobs
 * check before touching the database. Only savesFailing_ is meant to be read from other threads,
 * so it is atomic.
 */
#include "core/speech/TranscriptStore.h"

#include "core/base/FileContents.h"
#include "core/base/Logger.h"
#include "core/chat/CoreDataTime.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Runs at each opening and leaves an existing table as it is. Only language and model may be
// absent in a transcript, so they lack NOT NULL.
constexpr const char* tableDefinition =
    "CREATE TABLE IF NOT EXISTS transcripts (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    text TEXT NOT NULL,\n"
    "    language TEXT,\n"
    "    seconds REAL NOT NULL,\n"
    "    created_at REAL NOT NULL,\n"
    "    model TEXT\n"
    ");";

// The placeholders follow the order in which bindRow() binds. Saving an id that already has a row
// replaces that row.
constexpr const char* insertRow =
    "INSERT OR REPLACE INTO transcripts (id, text, language, seconds, created_at, model) VALUES (?, ?, ?, ?, ?, ?)";

// Keeps a NULL column apart from an empty string: only NULL becomes nullopt.
std::optional<std::string> optionalText(const SqliteStatement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.text(column);
}

}  // namespace

TranscriptStore::TranscriptStore(fs::path dbURL, fs::path legacyJSONURL)
    : dbURL_(std::move(dbURL)), legacyJSONURL_(std::move(legacyJSONURL)) {
    queue_.submit([this] { open(); });
}

TranscriptStore::~TranscriptStore() = default;

void TranscriptStore::open() {
    std::error_code ignored;
    // The error is dropped because a directory that is still missing makes the open below fail,
    // and that is logged.
    fs::create_directories(dbURL_.parent_path(), ignored);
    std::string failure;
    db_ = SqliteConnection::open(dbURL_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &failure);
    if (!db_) {
        log("cannot open " + dbURL_.filename().string() + ": " + failure);
        return;
    }
    // Another connection's lock is waited for up to 2000 milliseconds before a statement fails as
    // busy.
    db_->setBusyTimeout(2000);
    db_->execute("PRAGMA journal_mode = WAL;");
    // With WAL, NORMAL syncs less often: a power cut may lose the latest commits but does not
    // corrupt the database.
    db_->execute("PRAGMA synchronous = NORMAL;");
    // A damaged file opens but cannot hold the table; say so, or nothing would ever explain why
    // transcripts are not kept.
    if (!db_->execute(tableDefinition)) log("cannot use " + dbURL_.filename().string() + ": " + db_->errorMessage());
}

QCoro::Task<TranscriptStore::Transcripts> TranscriptStore::load() {
    co_return co_await queue_.submit([this] { return loadNow(); });
}

QCoro::Task<void> TranscriptStore::save(std::string id, Transcript transcript) {
    // The job owns its id and transcript, since it runs later on the queue's thread.
    auto job = [this, id = std::move(id), transcript = std::move(transcript)] { saveNow(id, transcript); };
    co_await queue_.submit(std::move(job));
}

QCoro::Task<void> TranscriptStore::remove(std::string id) {
    auto job = [this, id = std::move(id)] { removeNow(id); };
    co_await queue_.submit(std::move(job));
}

TranscriptStore::Transcripts TranscriptStore::readAll() {
    Transcripts transcripts;
    // Without a connection the cache reads as empty, which sends loadNow() on to the legacy file.
    if (!db_) return transcripts;
    auto rows = db_->prepare("SELECT id, text, language, seconds, created_at, model FROM transcripts");
    if (!rows) return transcripts;
    while (rows->step() == SQLITE_ROW) {
        // Rows edited by hand to lack an id or a text are not transcripts.
        if (rows->isNull(0) || rows->isNull(1)) continue;
        Transcript transcript;
        transcript.text = rows->text(1);
        transcript.language = optionalText(*rows, 2);
        transcript.seconds = rows->real(3);
        transcript.createdAt = timeFromCoreDataSeconds(rows->real(4));
        transcript.model = optionalText(*rows, 5);
        transcripts.insert_or_assign(rows->text(0), std::move(transcript));
    }
    return transcripts;
}

// Parameters count from 1 here, while the columns in readAll() count from 0.
void TranscriptStore::bindRow(SqliteStatement& statement, const std::string& id, const Transcript& transcript) {
    statement.bind(1, std::string_view(id));
    statement.bind(2, std::string_view(transcript.text));
    if (transcript.language) {
        statement.bind(3, std::string_view(*transcript.language));
    } else {
        // writeAll() reuses one statement, and a reset keeps old bindings. Without this, a note
        // with no language that follows an "en" note would be stored as "en".
        statement.bindNull(3);
    }
    statement.bind(4, transcript.seconds);
    statement.bind(5, coreDataSeconds(transcript.createdAt));
    if (transcript.model) {
        statement.bind(6, std::string_view(*transcript.model));
    } else {
        statement.bindNull(6);
    }
}

// One immediate transaction for all rows; a row that fails is skipped and the others still commit.
// False when the transaction could not begin or commit, so that the caller does not count on its
// rows; every failure is logged with SQLite's reason.
bool TranscriptStore::writeAll(const Transcripts& transcripts) {
    if (!db_) return false;
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the first
    // insert.
    if (!db_->execute("BEGIN IMMEDIATE;")) {
        log("transcripts.sqlite migration failed: " + db_->errorMessage());
        return false;
    }
    size_t refused = 0;
    std::string firstRefusal;
    if (auto insert = db_->prepare(insertRow)) {
        for (const auto& [id, transcript] : transcripts) {
            // A statement that has been stepped must be reset before it accepts new bindings.
            insert->reset();
            bindRow(*insert, id, transcript);
            if (insert->step() == SQLITE_DONE) continue;
            // Kept at once, because later calls on the connection overwrite its error message.
            if (refused++ == 0) firstRefusal = db_->errorMessage();
        }
    }
    if (refused > 0) {
        log("transcripts.sqlite refused " + std::to_string(refused) + " of " + std::to_string(transcripts.size()) +
            " transcripts: " + firstRefusal);
    }
    if (!db_->execute("COMMIT;")) {
        // A transaction left open would show its rows to this connection as if they were stored.
        log("transcripts.sqlite migration failed: " + db_->errorMessage());
        db_->execute("ROLLBACK;");
        return false;
    }
    return true;
}

TranscriptStore::Transcripts TranscriptStore::loadNow() {
    auto stored = readAll();
    const auto loadedLine = [](size_t count) { log("loaded " + std::to_string(count) + " cached transcripts"); };
    if (!stored.empty()) {
        loadedLine(stored.size());
        return stored;
    }
    const auto json = readFileContents(legacyJSONURL_);
    // A single entry that does not decode makes the whole file count as absent; it then stays on
    // disk.
    const auto legacy = json ? decodeLegacyTranscripts(*json) : std::nullopt;
    if (!legacy || legacy->empty()) {
        loadedLine(0);
        return stored;
    }

    const bool committed = writeAll(*legacy);
    auto migrated = readAll();
    // A commit alone does not prove that every row was stored, so the rows are read back and
    // counted. With 10 legacy entries and one refused, the commit succeeds but 9 < 10, so the JSON
    // file is kept.
    if (committed && migrated.size() >= legacy->size()) {
        std::error_code ignored;
        fs::remove(legacyJSONURL_, ignored);
        log("migrated " + std::to_string(legacy->size()) +
            " cached transcripts from transcripts.json to transcripts.sqlite and removed legacy JSON");
    } else {
        log("migrated " + std::to_string(migrated.size()) + "/" + std::to_string(legacy->size()) +
            " cached transcripts to transcripts.sqlite (kept transcripts.json)");
    }
    // An unusable cache still leaves this run with the legacy transcripts.
    return migrated.empty() ? *legacy : migrated;
}

void TranscriptStore::saveNow(const std::string& id, const Transcript& transcript) {
    // A missing connection or a failed prepare leaves this empty, which counts as a failed save
    // below.
    auto insert = db_ ? db_->prepare(insertRow) : std::nullopt;
    if (insert) bindRow(*insert, id, transcript);
    const bool saved = insert && insert->step() == SQLITE_DONE;
    // Without a connection nothing is logged here, since open() has already reported why.
    if (!saved && db_) log("transcripts.sqlite save failed: " + db_->errorMessage());
    savesFailing_ = !saved;
}

void TranscriptStore::removeNow(const std::string& id) {
    if (!db_) return;
    // An id without a row still ends in SQLITE_DONE, so removing an unknown note is no failure.
    auto remove = db_->prepare("DELETE FROM transcripts WHERE id = ?");
    if (!remove) return;
    remove->bind(1, std::string_view(id));
    // The transcript would come back at the next launch although the user asked for a new one.
    if (remove->step() != SQLITE_DONE) log("transcripts.sqlite delete failed: " + db_->errorMessage());
}

}  // namespace quorvel
