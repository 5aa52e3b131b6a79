/*
 * Wraps SQLite's C calls in two owning types: a connection is opened, prepares statements, and
 * each statement is bound, stepped and read column by column. Failures come back as an empty
 * optional, false or a step code, with the details left on the connection until a later call
 * replaces them. Handles close through close_v2, which lets a statement outlive its connection
 * object.
 */
#include "core/chat/SqliteConnection.h"

#include <limits>

namespace quorvel {

void SqliteStatement::bind(int position, double value) { sqlite3_bind_double(statement_.get(), position, value); }

void SqliteStatement::bind(int position, std::int32_t value) { sqlite3_bind_int(statement_.get(), position, value); }

void SqliteStatement::bind(int position, std::int64_t value) {
    sqlite3_bind_int64(statement_.get(), position, value);
}

void SqliteStatement::bind(int position, std::string_view value) {
    sqlite3_bind_text64(statement_.get(), position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::bindNull(int position) { sqlite3_bind_null(statement_.get(), position); }

int SqliteStatement::step() { return sqlite3_step(statement_.get()); }

void SqliteStatement::reset() {
    // Reset comes first because SQLite refuses new bindings on a statement that is mid-run; it
    // keeps the old values, hence the separate clearing.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

bool SqliteStatement::isNull(int column) const {
    // Ask before text() on the same column: a conversion there leaves the reported type undefined.
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::int64(int column) const { return sqlite3_column_int64(statement_.get(), column); }

double SqliteStatement::real(int column) const { return sqlite3_column_double(statement_.get(), column); }

std::string SqliteStatement::text(int column) const {
    // Fetch the text before its byte count, since this call may convert the value to UTF-8 and so
    // change its length. NULL gives a null pointer.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
    if (bytes == nullptr) return {};
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_.get(), column)));
}

std::optional<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path, int flags,
                                                      std::string* failure) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close below.
        if (failure) *failure = db ? sqlite3_errmsg(db) : "unknown";
        // SQLite may hand back a handle even when opening failed; it still has to be closed.
        sqlite3_close_v2(db);
        return std::nullopt;
    }
    return SqliteConnection(db);
}

// A limit of -1 changes nothing and just returns the current value.
int SqliteConnection::variableLimit() const { return sqlite3_limit(db_.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

void SqliteConnection::setBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_.get(), milliseconds); }

std::optional<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
    // The length is passed as an int; a larger size could turn negative, which SQLite takes as
    // "read up to the NUL".
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    // Empty or comment-only SQL succeeds with a null statement, and counts as absent too.
    if (rc != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    return SqliteStatement(statement);
}

bool SqliteConnection::execute(const std::string& sql) {
    // Stops at the first failing statement; without a transaction in `sql`, the earlier ones stay
    // applied.
    return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string SqliteConnection::errorMessage() const { return sqlite3_errmsg(db_.get()); }

int SqliteConnection::errorCode() const { return sqlite3_errcode(db_.get()); }

std::int64_t SqliteConnection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_.get()); }

}  // namespace quorvel
