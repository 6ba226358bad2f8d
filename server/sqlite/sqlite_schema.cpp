#include "sqlite_connection.hpp"

#include <array>
#include <string>

namespace quvira::server::sqlite {

namespace {

// Numbered migrations: entry N brings the schema from version N to N + 1 (PRAGMA user_version).
// Append new entries; never edit one that has shipped.
constexpr std::array migrations = {
    R"sql(
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL,
    username_key TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    ai_base_url TEXT NOT NULL,
    ai_model TEXT NOT NULL,
    ai_key_sealed BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    last_used INTEGER NOT NULL
);
CREATE INDEX tokens_user ON tokens (user_id);
CREATE INDEX tokens_last_used ON tokens (last_used);
CREATE TABLE todos (
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    time_millis REAL,
    time_text TEXT,
    location TEXT,
    importance TEXT NOT NULL,
    necessity TEXT NOT NULL,
    note TEXT,
    completed_at REAL,
    source_text TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER
);
CREATE INDEX todos_owner ON todos (owner_id, created_at) WHERE deleted_at IS NULL;
CREATE INDEX todos_deleted ON todos (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE TABLE images (
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    todo_id TEXT NOT NULL REFERENCES todos (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    bytes BLOB NOT NULL
);
CREATE INDEX images_owner ON images (owner_id, todo_id, position);
CREATE INDEX images_todo ON images (todo_id, position);
CREATE TABLE login_failures (
    username_key TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX login_failures_key ON login_failures (username_key, at);
CREATE INDEX login_failures_at ON login_failures (at);
)sql",
    R"sql(
ALTER TABLE users ADD COLUMN list_version INTEGER NOT NULL DEFAULT 0;
)sql",
};

// A newly created file reports 0, and a query that yields no row is also taken as 0, so migrate
// then runs every entry.
int user_version(Connection& connection) {
    auto query = connection.prepare("PRAGMA user_version");
    return query.step() ? static_cast<int>(query.column_integer(0)) : 0;
}

} // namespace

void migrate(Connection& connection) {
    // The version is read again inside the write lock: two processes opening the same new file
    // at once apply each migration once.
    connection.exec("BEGIN IMMEDIATE");
    try {
        int version = user_version(connection);
        // Example: with two entries, versions 0, 1 and 2 are accepted. A file at version 3 was
        // written by a later program, and it is left untouched.
        if (version > static_cast<int>(migrations.size())) {
            throw DbError("the database has schema version " + std::to_string(version) +
                          ", newer than this program knows (" + std::to_string(migrations.size()) +
                          ")");
        }
        // Example: a file at version 1 runs only entry 1, which adds list_version, and then sets
        // user_version to 2. A file at version 2 runs nothing and only commits.
        for (auto step = static_cast<std::size_t>(version); step < migrations.size(); ++step) {
            connection.exec(migrations[step]);
            // The pragma takes no parameter; the value is our own counter.
            std::string set = "PRAGMA user_version = " + std::to_string(step + 1);
            connection.exec(set.c_str());
        }
        connection.exec("COMMIT");
    } catch (...) {
        // Some errors make SQLite end the transaction by itself, so ROLLBACK is sent only while
        // one is still open. Otherwise ROLLBACK would throw in turn and replace the original
        // error.
        if (connection.in_transaction()) {
            connection.exec("ROLLBACK");
        }
        // The original DbError is rethrown; open_sqlite_storage turns it into a failed Result.
        throw;
    }
}

} // namespace quvira::server::sqlite
