/*
 * Brings the database schema up to the migrations listed here. migrate serializes processes that
 * start together on a PostgreSQL advisory lock and creates the version table if needed. It then
 * runs each missing migration in its own transaction, together with the row that records its
 * number, and releases the lock on success and on failure. run_script uses PQexec because, unlike
 * PQexecParams, it accepts a string of several statements, as a migration is.
 */
#include "pg_connection.hpp"

#include <array>
#include <string>

namespace quvira::server::pg {

namespace {

// Numbered migrations: entry N brings the schema from version N to N + 1, recorded in
// schema_migrations. Append new entries; never edit one that has shipped.
constexpr std::array migrations = {
    R"sql(
CREATE TABLE users (
    id text PRIMARY KEY,
    username text NOT NULL,
    username_key text NOT NULL UNIQUE,
    display_name text NOT NULL,
    password_hash text NOT NULL,
    ai_base_url text NOT NULL,
    ai_model text NOT NULL,
    ai_key_sealed bytea NOT NULL,
    created_at bigint NOT NULL
);
CREATE TABLE tokens (
    token_hash text PRIMARY KEY,
    user_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at bigint NOT NULL,
    last_used bigint NOT NULL
);
CREATE INDEX tokens_user ON tokens (user_id);
CREATE INDEX tokens_last_used ON tokens (last_used);
CREATE TABLE todos (
    id text PRIMARY KEY,
    owner_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    content text NOT NULL,
    time_millis double precision,
    time_text text,
    location text,
    importance text NOT NULL,
    necessity text NOT NULL,
    note text,
    completed_at double precision,
    source_text text,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    deleted_at bigint
);
CREATE INDEX todos_owner ON todos (owner_id, created_at) WHERE deleted_at IS NULL;
CREATE INDEX todos_deleted ON todos (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE TABLE images (
    id text PRIMARY KEY,
    owner_id text NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    todo_id text NOT NULL REFERENCES todos (id) ON DELETE CASCADE,
    position integer NOT NULL,
    content_type text NOT NULL,
    bytes bytea NOT NULL
);
CREATE INDEX images_owner ON images (owner_id, todo_id, position);
CREATE INDEX images_todo ON images (todo_id, position);
CREATE TABLE login_failures (
    username_key text NOT NULL,
    at bigint NOT NULL
);
CREATE INDEX login_failures_key ON login_failures (username_key, at);
CREATE INDEX login_failures_at ON login_failures (at);
)sql",
};

// Held while migrating, so processes starting together migrate one after the other.
constexpr const char* migration_lock = "7419380021";

// The failure text comes from the connection, stripped of trailing newlines; ResultPtr frees the
// result on every path.
void run_script(PGconn* conn, const char* sql) {
    ResultPtr result(PQexec(conn, sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
        PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        std::string message = PQerrorMessage(conn);
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        throw DbError(message);
    }
}

} // namespace

void migrate(PGconn* conn) {
    // The key is sent as text and cast to bigint by the server; pg_advisory_lock blocks until no
    // other session holds it.
    exec(conn, "SELECT pg_advisory_lock($1::bigint)", Params().text(migration_lock));
    try {
        run_script(conn, "CREATE TABLE IF NOT EXISTS schema_migrations ("
                         "version integer PRIMARY KEY, applied_at timestamptz NOT NULL)");
        // coalesce makes an empty table read as version 0.
        auto current = exec(conn, "SELECT coalesce(max(version), 0) FROM schema_migrations");
        auto version = static_cast<std::size_t>(current.integer(0, 0));
        // A database migrated by a newer program is refused rather than used with a schema this
        // code does not know.
        if (version > migrations.size()) {
            throw DbError("the database has schema version " + std::to_string(version) +
                          ", newer than this program knows (" + std::to_string(migrations.size()) +
                          ")");
        }
        // version counts the applied entries, so entry version is the next to run: at 0 with one
        // entry, entry 0 runs and version 1 is recorded.
        for (; version < migrations.size(); ++version) {
            // Each entry's DDL and its version row commit together, so a failure leaves the
            // previous version intact.
            run_script(conn, "BEGIN");
            try {
                run_script(conn, migrations[version]);
                exec(conn, "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, now())",
                     Params().integer(static_cast<std::int64_t>(version + 1)));
                run_script(conn, "COMMIT");
            } catch (const DbError&) {
                // Without this rollback the session would stay in an aborted transaction, and the
                // unlock below would fail.
                run_script(conn, "ROLLBACK");
                throw;
            }
        }
    } catch (const DbError&) {
        // The lock is released before rethrowing, so a waiting process can proceed as soon as this
        // one fails.
        exec(conn, "SELECT pg_advisory_unlock($1::bigint)", Params().text(migration_lock));
        throw;
    }
    exec(conn, "SELECT pg_advisory_unlock($1::bigint)", Params().text(migration_lock));
}

} // namespace quvira::server::pg
