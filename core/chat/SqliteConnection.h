#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// One prepared statement; finalized when destroyed. Columns and parameters are numbered as SQLite
// numbers them: columns from 0, parameters from 1.
class SqliteStatement {
public:
    explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}

    void bind(int position, double value);
    void bind(int position, std::int32_t value);
    void bind(int position, std::int64_t value);
    // The text is copied by SQLite, so it may go away before the statement runs.
    void bind(int position, std::string_view value);
    void bindNull(int position);

    // SQLITE_ROW while there are rows, SQLITE_DONE at the end, any other code on failure.
    int step();
    // Ready to run again, with every parameter unbound.
    void reset();

    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// One SQLite connection; closed when destroyed.
class SqliteConnection {
public:
    // Absent when SQLite cannot open `path` with `flags` (SQLITE_OPEN_*); `failure` then receives
    // SQLite's message, or "unknown" when it gave no handle.
    static std::optional<SqliteConnection> open(const std::filesystem::path& path, int flags,
                                                std::string* failure = nullptr);

    void setBusyTimeout(int milliseconds);

    // Absent when SQLite rejects `sql`; errorMessage() then says why.
    std::optional<SqliteStatement> prepare(std::string_view sql);

    // Runs one or more statements that return no rows; false on failure (see errorMessage()).
    bool execute(const std::string& sql);

    std::string errorMessage() const;
    // SQLite's result code for the last failure, to go with errorMessage().
    int errorCode() const;
    // The most parameters one statement may have.
    int variableLimit() const;
    std::int64_t lastInsertRowid() const;

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    explicit SqliteConnection(sqlite3* db) : db_(db) {}

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace quorvel
