#pragma once

#include "result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quvira::server::sqlite {

// A failed SQLite call inside one storage call; turned into an error value at the engine's edge.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// One use of a cached prepared statement: parameters are bound by position, and the statement
// is reset when the use ends so it never holds a read snapshot open.
class Query {
  public:
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& text(int index, std::string_view value);
    Query& blob(int index, std::string_view value);
    Query& integer(int index, std::int64_t value);
    Query& real(int index, double value);
    Query& null(int index);
    Query& maybe_text(int index, const std::optional<std::string>& value);
    Query& maybe_real(int index, const std::optional<double>& value);

    // True while there is a row to read.
    bool step();
    // Runs a statement that returns no rows; answers how many rows it changed.
    int run();

    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::int64_t column_integer(int column) const;
    std::optional<double> column_optional_real(int column) const;

  private:
    void check(int rc) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// One connection with its statement cache. Not shared between threads at once.
class Connection {
  public:
    // Opens (creating when allowed) and sets the per-connection settings.
    static quvira::Result<std::unique_ptr<Connection>> open(const std::string& path, bool writer);

    Query prepare(const char* sql);
    void exec(const char* sql);
    // For rolling back on a path that already carries an error.
    void exec_noexcept(const char* sql) noexcept {
        sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    }
    bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
    sqlite3* handle() const { return db_.get(); }

  private:
    explicit Connection(DbPtr db) : db_(std::move(db)) {}
    DbPtr db_;
    std::unordered_map<std::string_view, StmtPtr> statements_;
};

// The schema, migrated at open to the newest version this program knows.
void migrate(Connection& connection);

} // namespace quvira::server::sqlite
