/*
 * Keeps voice notes and the words of their transcripts in one SQLite file and answers searches
 * with row numbers, newest first. Opening leaves an index as it was found, one refilled from the
 * transcript cache, or no connection at all, in which case searches and writes do nothing. A
 * note's rowid is also the key of its words, so writes that touch both tables share one
 * transaction. find() reads the date order and the word matches separately and intersects them;
 * note() and transcript() then fetch the contents of a single row. Damage met in find() makes the
 * file anew and the search runs once more.
 */
#include "core/voicenotes/NoteIndex.h"

#include "core/base/Logger.h"
#include "core/chat/CoreDataTime.h"
#include "core/voicenotes/SearchText.h"

#include <algorithm>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Raised whenever the layout below changes: an index of another layout is made anew.
constexpr int layoutVersion = 2;

// The implicit rowid ties the two tables together. It is not a declared INTEGER PRIMARY KEY, so a
// VACUUM could renumber the notes and leave their words pointing at other rows.
constexpr const char* layout =
    "CREATE TABLE notes (\n"
    "    id TEXT NOT NULL UNIQUE,\n"
    "    chat TEXT NOT NULL DEFAULT '',\n"
    "    from_me INTEGER NOT NULL DEFAULT 0,\n"
    "    date REAL NOT NULL,\n"
    "    duration REAL NOT NULL DEFAULT 0,\n"
    "    media TEXT,\n"
    "    transcript TEXT\n"
    ");\n"
    "CREATE INDEX notes_by_date ON notes (date DESC);\n"
    "CREATE INDEX notes_by_chat ON notes (chat, date DESC);\n"
    // One row per transcript, its rowid the note's; the text is folded before it is indexed, so the
    // tokenizer's own folding (which leaves ß) only has to agree with it. Contentless: the notes
    // hold the text, and a second, folded copy would make the file a third larger.
    "CREATE VIRTUAL TABLE words USING fts5 (folded, content = '', tokenize = 'unicode61 remove_diacritics 2', "
    "prefix = '1 2 3');\n";

// noteFrom() reads these by position, 0 to 7, so the two change together. The last column tells
// only whether there is a transcript, which spares copying the text for each note shown.
constexpr const char* noteColumns = "rowid, id, chat, from_me, date, duration, media, transcript IS NOT NULL";

// Dates are stored as fractional seconds since the Unix epoch, so they sort and compare as plain
// numbers in SQL; the filter's time must go through the same conversion.
double unixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixSeconds(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Every row's first column; absent when the query failed.
std::optional<std::vector<std::int64_t>> rowsOf(SqliteStatement& query) {
    std::vector<std::int64_t> rows;
    int result;
    while ((result = query.step()) == SQLITE_ROW) rows.push_back(query.int64(0));
    // Ending on anything but SQLITE_DONE means the rows are incomplete. They are dropped, so that
    // find() can tell a failed query from one without results.
    if (result != SQLITE_DONE) return std::nullopt;
    return rows;
}

IndexedNote noteFrom(const SqliteStatement& row) {
    IndexedNote note;
    note.row = row.int64(0);
    note.id = row.text(1);
    note.chat = row.text(2);
    note.fromMe = row.int64(3) != 0;
    note.date = fromUnixSeconds(row.real(4));
    note.duration = row.real(5);
    if (!row.isNull(6)) note.mediaPath = row.text(6);
    note.hasTranscript = row.int64(7) != 0;
    return note;
}

// The side files go with the database: a write-ahead log or journal left behind could be applied
// to the new file. Missing ones are normal, so errors are ignored.
void removeFiles(const fs::path& database) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(database.string() + suffix, ignored);
}

}  // namespace

NoteIndex::NoteIndex(fs::path indexURL, fs::path cacheURL) : indexURL_(std::move(indexURL)), cacheURL_(std::move(cacheURL)) {
    // Asked before openFile(), which creates a missing file; otherwise a first launch would be
    // logged as damage. A newly created file has user_version 0, not 2, so it fails
    // hasCurrentLayout() and gets its tables in makeAnew().
    const bool existed = fs::exists(indexURL_);
    if (openFile() && hasCurrentLayout()) {
        if (!agreesWithCache()) rebuildFromCache();
        return;
    }
    if (existed) log("search index " + indexURL_.filename().string() + " is damaged or of another layout; making it anew");
    makeAnew();
}

void NoteIndex::makeAnew() {
    // The prepared statement belongs to the connection and goes first; the connection must then be
    // closed before its files are removed.
    noteQuery_.reset();
    db_.reset();
    removeFiles(indexURL_);
    if (!openFile()) {
        log("cannot make the search index " + indexURL_.filename().string());
        db_.reset();
        return;
    }
    createLayout();
    rebuildFromCache();
}

bool NoteIndex::checkDamage() {
    if (!db_) return false;
    // The low byte is the primary result code; extended codes add detail above it. For example,
    // 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT. Other failures, such as a busy file,
    // leave the index as it is.
    const int code = db_->errorCode() & 0xff;
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return false;
    log("search index " + indexURL_.filename().string() + " is damaged (" + db_->errorMessage() + "); making it anew");
    makeAnew();
    return true;
}

bool NoteIndex::openFile() {
    std::error_code ignored;
    fs::create_directories(indexURL_.parent_path(), ignored);
    db_ = SqliteConnection::open(indexURL_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db_) return false;
    // Waits up to 2000 ms for another connection's lock before a statement fails as busy.
    db_->setBusyTimeout(2000);
    // A damaged header shows at the first statement.
    return db_->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
}

// The checks that are quick on a large index; damage they miss shows when a page is read.
bool NoteIndex::hasCurrentLayout() {
    // A sound file gives the single row "ok"; otherwise the first row describes a problem. An
    // empty file passes this check and is caught by the version below.
    auto check = db_->prepare("PRAGMA quick_check");
    if (!check || check->step() != SQLITE_ROW || check->text(0) != "ok") return false;
    auto version = db_->prepare("PRAGMA user_version");
    if (!version || version->step() != SQLITE_ROW || version->int64(0) != layoutVersion) return false;
    auto tables = db_->prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('notes', 'notes_by_date', 'notes_by_chat', 'words')");
    return tables && tables->step() == SQLITE_ROW && tables->int64(0) == 4;
}

void NoteIndex::createLayout() {
    // The version comes last, after the tables and indexes it vouches for.
    if (!db_->execute(std::string(layout) + "PRAGMA user_version = " + std::to_string(layoutVersion) + ";")) {
        log("cannot make the search index: " + db_->errorMessage());
        // Without a connection, the rebuildFromCache() that follows in makeAnew() returns at once
        // and usable() is false.
        db_.reset();
    }
}

// As many transcripts as the cache holds; rows without an id or a text are none (as the store reads).
bool NoteIndex::agreesWithCache() {
    auto cache = SqliteConnection::open(cacheURL_, SQLITE_OPEN_READONLY);
    auto cached = cache ? cache->prepare("SELECT count(*) FROM transcripts WHERE id IS NOT NULL AND text IS NOT NULL") : std::nullopt;
    // A cache that cannot be opened or read counts as 0, so an index without transcripts agrees
    // with it. With 40 texts in the cache and 38 in the index, the constructor rebuilds. Only the
    // numbers are compared, not the texts.
    const std::int64_t inCache = cached && cached->step() == SQLITE_ROW ? cached->int64(0) : 0;
    auto indexed = db_->prepare("SELECT count(*) FROM notes WHERE transcript IS NOT NULL");
    return indexed && indexed->step() == SQLITE_ROW && indexed->int64(0) == inCache;
}

// Keeps what WhatsApp's database told about each note; the transcripts are the cache's.
void NoteIndex::rebuildFromCache() {
    if (!db_) return;
    rebuilt_ = true;
    // One transaction covers clearing and refilling, so a failed commit can be rolled back to the
    // earlier contents. The words table is contentless and takes no plain DELETE; 'delete-all' is
    // the FTS5 command that empties it.
    db_->execute("BEGIN IMMEDIATE; UPDATE notes SET transcript = NULL; INSERT INTO words (words) VALUES ('delete-all');");
    auto cache = SqliteConnection::open(cacheURL_, SQLITE_OPEN_READONLY);
    auto rows = cache ? cache->prepare("SELECT id, text, created_at FROM transcripts") : std::nullopt;
    // A note already known keeps its row, chat and date and gets only the text. One found only in
    // the cache is inserted with the transcript's creation time as its date, until remember()
    // brings the real one.
    auto upsert = db_->prepare(
        "INSERT INTO notes (id, date, transcript) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (id) DO UPDATE SET transcript = excluded.transcript");
    while (rows && upsert && rows->step() == SQLITE_ROW) {
        // Skips the same rows that agreesWithCache() leaves out of its count; otherwise the two
        // numbers would differ at every opening.
        if (rows->isNull(0) || rows->isNull(1)) continue;
        upsert->reset();
        upsert->bind(1, std::string_view(rows->text(0)));
        upsert->bind(2, unixSeconds(timeFromCoreDataSeconds(rows->real(2))));
        upsert->bind(3, std::string_view(rows->text(1)));
        upsert->step();
    }
    // The words after all the notes: writing the two tables in turn is many times slower.
    auto texts = db_->prepare("SELECT rowid, transcript FROM notes WHERE transcript IS NOT NULL");
    auto words = db_->prepare("INSERT INTO words (rowid, folded) VALUES (?, ?)");
    int count = 0;
    while (texts && words && texts->step() == SQLITE_ROW) {
        words->reset();
        // The words take the note's own rowid, which lets matching() return rows that
        // newestFirst() also knows.
        words->bind(1, texts->int64(0));
        words->bind(2, std::string_view(foldedForSearch(texts->text(1))));
        words->step();
        ++count;
    }
    if (!db_->execute("COMMIT;")) {
        log("search index rebuild failed: " + db_->errorMessage());
        db_->execute("ROLLBACK;");
        return;
    }
    log("search index made from " + std::to_string(count) + " cached transcripts");
}

// Must fold the text just as forgetWords() and rebuildFromCache() do. The row must have no words
// yet, so callers remove the old ones first.
void NoteIndex::indexWords(std::int64_t row, const std::string& text) {
    auto insert = db_->prepare("INSERT INTO words (rowid, folded) VALUES (?, ?)");
    if (!insert) return;
    insert->bind(1, row);
    insert->bind(2, std::string_view(foldedForSearch(text)));
    insert->step();
}

// The words table keeps no text: a transcript's words go out given the text they came from.
void NoteIndex::forgetWords(std::int64_t row, const std::string& text) {
    // FTS5 takes the given text apart again to find the entries to remove. It must therefore be
    // exactly what was indexed; another text would leave stale entries and corrupt the word index.
    auto remove = db_->prepare("INSERT INTO words (words, rowid, folded) VALUES ('delete', ?, ?)");
    if (!remove) return;
    remove->bind(1, row);
    remove->bind(2, std::string_view(foldedForSearch(text)));
    remove->step();
}

// The note's row and the transcript the index has for it.
std::optional<std::pair<std::int64_t, std::optional<std::string>>> NoteIndex::stored(const std::string& id) {
    // Two levels of absence: no value at all means the note is unknown, a pair with an empty
    // second part means it is known but has no transcript.
    auto query = db_->prepare("SELECT rowid, transcript FROM notes WHERE id = ?");
    if (!query) return std::nullopt;
    query->bind(1, std::string_view(id));
    if (query->step() != SQLITE_ROW) return std::nullopt;
    return std::pair(query->int64(0), query->isNull(1) ? std::nullopt : std::optional(query->text(1)));
}

void NoteIndex::remember(const std::vector<VoiceNote>& notes) {
    if (!db_ || notes.empty()) return;
    db_->execute("BEGIN IMMEDIATE;");
    // Updates in place rather than with INSERT OR REPLACE, which would delete the row and give the
    // note a new rowid, losing both its transcript and the link to its words. The transcript
    // column is left out for the same reason.
    auto upsert = db_->prepare(
        "INSERT INTO notes (id, chat, from_me, date, duration, media) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (id) DO UPDATE SET chat = excluded.chat, from_me = excluded.from_me, date = excluded.date, "
        "duration = excluded.duration, media = excluded.media");
    for (const auto& note : notes) {
        if (!upsert) break;
        upsert->reset();
        upsert->bind(1, std::string_view(note.id));
        upsert->bind(2, std::string_view(note.chat));
        upsert->bind(3, std::int32_t{note.fromMe ? 1 : 0});
        upsert->bind(4, unixSeconds(note.date));
        upsert->bind(5, note.duration);
        if (note.mediaPath) {
            upsert->bind(6, std::string_view(*note.mediaPath));
        } else {
            // Bindings outlast a reset in SQLite, so without this a note with no file would get
            // the path of the note before it.
            upsert->bindNull(6);
        }
        upsert->step();
    }
    if (!db_->execute("COMMIT;")) db_->execute("ROLLBACK;");
}

void NoteIndex::setTranscript(const std::string& id, const Transcript& transcript) {
    if (!db_) return;
    db_->execute("BEGIN IMMEDIATE;");
    const auto before = stored(id);
    // The old words must go before the upsert, which overwrites the only copy of the text needed
    // to remove them.
    if (before && before->second) forgetWords(before->first, *before->second);
    auto upsert = db_->prepare(
        "INSERT INTO notes (id, date, transcript) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (id) DO UPDATE SET transcript = excluded.transcript RETURNING rowid");
    if (upsert) {
        upsert->bind(1, std::string_view(id));
        upsert->bind(2, unixSeconds(transcript.createdAt));
        upsert->bind(3, std::string_view(transcript.text));
        if (upsert->step() == SQLITE_ROW) {
            const auto row = upsert->int64(0);
            // RETURNING leaves the statement active after its row. This second step runs it to its
            // end, so that COMMIT finds no write still in progress; the rowid is read before it.
            upsert->step();
            indexWords(row, transcript.text);
        }
    }
    if (!db_->execute("COMMIT;")) db_->execute("ROLLBACK;");
}

void NoteIndex::removeTranscript(const std::string& id) {
    if (!db_) return;
    const auto before = stored(id);
    // Nothing to remove, so no write transaction is opened.
    if (!before || !before->second) return;
    db_->execute("BEGIN IMMEDIATE;");
    forgetWords(before->first, *before->second);
    if (auto clear = db_->prepare("UPDATE notes SET transcript = NULL WHERE rowid = ?")) {
        clear->bind(1, before->first);
        clear->step();
    }
    if (!db_->execute("COMMIT;")) db_->execute("ROLLBACK;");
}

std::vector<std::int64_t> NoteIndex::find(const NoteFilter& filter) {
    // Empty when the query yields no terms; find() then returns all the notes that pass the chat
    // and date conditions.
    const auto expression = matchExpression(searchTerms(filter.query));
    // A second time on the index made anew when the first found it damaged.
    for (int attempt = 0; attempt < 2 && db_; ++attempt) {
        auto rows = newestFirst(filter);
        const auto matches = rows && !expression.empty() ? matching(expression) : std::optional(std::vector<std::int64_t>{});
        if (!rows || !matches) {
            // When the file was made anew, the loop runs again if there is still a connection.
            // Other errors give an empty result without a second try.
            if (checkDamage()) continue;
            return {};
        }
        if (expression.empty() || rows->empty()) return std::move(*rows);
        return keptInOrder(std::move(*rows), *matches);
    }
    return {};
}

// The matches in the date index's order, through a bitmap: sorting them by date in SQL costs ten
// times more once most notes match.
std::vector<std::int64_t> NoteIndex::keptInOrder(std::vector<std::int64_t> rows, const std::vector<std::int64_t>& matches) {
    if (matches.empty()) return {};
    // The bitmap reaches up to the highest match. For rows {7, 3, 5} and matches {3, 5} it has 6
    // places: 7 lies beyond it and is dropped, and {3, 5} stays in date order.
    std::vector<bool> matched(static_cast<size_t>(*std::max_element(matches.begin(), matches.end())) + 1);
    for (const auto row : matches) matched[static_cast<size_t>(row)] = true;
    std::erase_if(rows, [&](std::int64_t row) {
        return static_cast<size_t>(row) >= matched.size() || !matched[static_cast<size_t>(row)];
    });
    return rows;
}

// Only the conditions that are set, so that SQLite walks the date index (or the chat's) in order
// instead of sorting every note.
std::optional<std::vector<std::int64_t>> NoteIndex::newestFirst(const NoteFilter& filter) {
    std::string sql = "SELECT rowid FROM notes";
    if (filter.chat) sql += " WHERE chat = ?1";
    // The parameters are numbered, so the time is ?2 even when no chat is set, and the binds below
    // need not shift.
    if (filter.since) sql += filter.chat ? " AND date >= ?2" : " WHERE date >= ?2";
    sql += " ORDER BY date DESC";
    auto query = db_->prepare(sql);
    if (!query) return std::nullopt;
    if (filter.chat) query->bind(1, std::string_view(*filter.chat));
    if (filter.since) query->bind(2, unixSeconds(*filter.since));
    return rowsOf(*query);
}

std::optional<std::vector<std::int64_t>> NoteIndex::matching(const std::string& expression) {
    // No order is asked for; keptInOrder() takes it from the other list.
    auto query = db_->prepare("SELECT rowid FROM words WHERE words MATCH ?");
    if (!query) return std::nullopt;
    query->bind(1, std::string_view(expression));
    return rowsOf(*query);
}

std::optional<IndexedNote> NoteIndex::note(std::int64_t row) {
    if (!db_) return std::nullopt;
    if (!noteQuery_) noteQuery_ = db_->prepare(std::string("SELECT ") + noteColumns + " FROM notes WHERE rowid = ?");
    if (!noteQuery_) return std::nullopt;
    noteQuery_->reset();
    noteQuery_->bind(1, row);
    if (noteQuery_->step() != SQLITE_ROW) return std::nullopt;
    auto found = noteFrom(*noteQuery_);
    // Ends the read once the columns are copied out. A statement left on its row would hold a read
    // transaction open and keep the write-ahead log from being fully checkpointed.
    noteQuery_->reset();
    return found;
}

std::optional<std::string> NoteIndex::transcript(std::int64_t row) {
    auto text = db_ ? db_->prepare("SELECT transcript FROM notes WHERE rowid = ?") : std::nullopt;
    if (!text) return std::nullopt;
    text->bind(1, row);
    // An unknown row and a note without a transcript look the same to the caller.
    if (text->step() != SQLITE_ROW || text->isNull(0)) return std::nullopt;
    return text->text(0);
}

std::vector<std::string> NoteIndex::chats() {
    std::vector<std::string> names;
    // Leaves out notes known only from the cache, whose chat is ''. The order is SQLite's default
    // byte order, so "Zoe" comes before "anna".
    auto rows = db_ ? db_->prepare("SELECT DISTINCT chat FROM notes WHERE chat != '' ORDER BY chat") : std::nullopt;
    while (rows && rows->step() == SQLITE_ROW) names.push_back(rows->text(0));
    return names;
}

}  // namespace quorvel
