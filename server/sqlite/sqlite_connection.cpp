/*
 * Wraps the SQLite C API so storage code can throw instead of checking return codes.
 * Connection::open opens and configures a handle, and prepare hands out Query objects over
 * statements cached per connection. A Query binds parameters by position, steps rows and reads
 * columns, and raises DbError on any failure. The engine turns DbError back into an error value.
 */
#include "sqlite_connection.hpp"

namespace quvira::server::sqlite {

namespace {

// With no handle (open failed before allocating one) the code's generic text is used, and it is
// also the fallback if the handle has no message.
std::string message_of(sqlite3* db, int rc) {
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return detail != nullptr ? detail : sqlite3_errstr(rc);
}

} // namespace

void Query::check(int rc) const {
    if (rc != SQLITE_OK) {
        throw DbError(message_of(db_, rc));
    }
}

Query& Query::text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may die right after the bind.
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
}

Query& Query::blob(int index, std::string_view value) {
    check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
    return *this;
}

Query& Query::integer(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Query& Query::real(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Query& Query::null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

Query& Query::maybe_text(int index, const std::optional<std::string>& value) {
    return value ? text(index, *value) : null(index);
}

Query& Query::maybe_real(int index, const std::optional<double>& value) {
    return value ? real(index, *value) : null(index);
}

bool Query::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw DbError(message_of(db_, rc));
}

// Rows a statement yields are stepped past and dropped. sqlite3_changes counts the last finished
// INSERT, UPDATE or DELETE on this connection.
int Query::run() {
    while (step()) {
    }
    return sqlite3_changes(db_);
}

std::string Query::column_text(int column) const {
    // Read as a blob so embedded NUL bytes survive. The size is asked after the data, as SQLite
    // requires, and a NULL column gives an empty string.
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
}

std::optional<std::string> Query::column_optional_text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return column_text(column);
}

std::int64_t Query::column_integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Query::column_optional_real(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_double(stmt_, column);
}

quvira::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool writer) {
    using R = quvira::Result<std::unique_ptr<Connection>>;
    sqlite3* raw = nullptr;
    // Only the writer may create the file, so a reader opened before the writer fails instead of
    // creating an empty database.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | (writer ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        return R::fail(message_of(raw, rc));
    }
    // Extended codes give finer error texts and codes, such as which kind of busy or I/O error
    // occurred.
    sqlite3_extended_result_codes(db.get(), 1);
    // Other connections (readers, a backup, a second process) may hold the lock briefly.
    sqlite3_busy_timeout(db.get(), 5000);
    std::unique_ptr<Connection> connection(new Connection(std::move(db)));
    try {
        if (writer) {
            // WAL: readers never block the writer, and a commit is one append plus one fsync.
            connection->exec("PRAGMA journal_mode = WAL");
        }
        // FULL: the WAL is synced at every commit, so an acknowledged write survives a power cut.
        connection->exec("PRAGMA synchronous = FULL");
        connection->exec("PRAGMA foreign_keys = ON");
        if (!writer) {
            // Readers refuse any write, so a write reaching the pool fails instead of contending
            // with the writer.
            connection->exec("PRAGMA query_only = ON");
        }
        // Reads the header now, so a file that is not a database fails here, not on first use.
        connection->exec("SELECT count(*) FROM sqlite_schema");
    } catch (const DbError& error) {
        return R::fail(error.what());
    }
    return R::ok(std::move(connection));
}

Query Connection::prepare(const char* sql) {
    // The key views the caller's SQL text without copying it, so sql must live as long as the
    // connection, as a string literal does. Every Query on one SQL text shares one statement, so
    // one text must not be in use twice at once.
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        sqlite3_stmt* raw = nullptr;
        // PERSISTENT tells SQLite the statement will be kept and reused, and is not a one-off.
        int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) {
            throw DbError(message_of(db_.get(), rc));
        }
        found = statements_.emplace(sql, std::move(stmt)).first;
    }
    return Query(db_.get(), found->second.get());
}

void Connection::exec(const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The error text is copied before sqlite3_free releases it. sqlite3_free accepts null.
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw DbError(message);
    }
}

} // namespace quvira::server::sqlite
