/*
 * Implements Storage on PostgreSQL. open_postgres_storage migrates the schema on a connection of
 * its own, then builds a PostgresStorage. Each of its methods puts its statements in a lambda run
 * by transact, which takes a pooled session, adds BEGIN and COMMIT when the scope asks, turns
 * DbError into a failed Result and may retry once on a stale connection. Session::run caches
 * prepared statements keyed by the address of the SQL text, so composed texts are built once into
 * function statics. To-dos are soft-deleted through deleted_at and purged later; images belong to
 * a to-do and are read back in position order.
 */
#include "postgres_storage.hpp"

#include "pg_connection.hpp"
#include "pg_pool.hpp"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

namespace quvira::server {

namespace {

using pg::DbError;
using pg::Params;
using pg::Rows;

// Enough for PostgreSQL to commit concurrent writes together; several processes on one
// database still fit its default max_connections (100).
constexpr std::size_t pool_limit = 16;

// The column order here fixes the indices 0 to 8 that read_user reads; the trailing space lets a
// WHERE clause be appended.
constexpr const char* user_select =
    "SELECT id, username, username_key, display_name, password_hash, ai_base_url, ai_model, "
    "ai_key_sealed, created_at FROM users ";

// Shared by list_sql and find_sql. Its thirteen columns match indices 0 to 12 in read_todo, and
// find_sql's image-id column follows as 13.
constexpr const char* todo_columns =
    "id, owner_id, content, time_millis, time_text, location, importance, necessity, note, "
    "completed_at, source_text, created_at, updated_at";

UserRow read_user(const Rows& rows, int row) {
    UserRow user;
    user.id = rows.text(row, 0);
    user.username = rows.text(row, 1);
    user.username_key = rows.text(row, 2);
    user.display_name = rows.text(row, 3);
    user.password_hash = rows.text(row, 4);
    user.ai.base_url = rows.text(row, 5);
    user.ai.model = rows.text(row, 6);
    // ai_key_sealed is bytea and these answers are text format, so bytes unescapes it.
    user.ai.sealed_api_key = rows.bytes(row, 7);
    user.created_at = rows.integer(row, 8);
    return user;
}

TodoRow read_todo(const Rows& rows, int row) {
    TodoRow todo;
    todo.id = rows.text(row, 0);
    todo.owner_id = rows.text(row, 1);
    todo.content = rows.text(row, 2);
    // Nullable columns go through the maybe_ readers: a null read with text comes back empty, and
    // one read with integer fails to parse.
    todo.time_millis = rows.maybe_real(row, 3);
    todo.time_text = rows.maybe_text(row, 4);
    todo.location = rows.maybe_text(row, 5);
    todo.importance = rows.text(row, 6);
    todo.necessity = rows.text(row, 7);
    todo.note = rows.maybe_text(row, 8);
    todo.completed_at = rows.maybe_real(row, 9);
    todo.source_text = rows.maybe_text(row, 10);
    todo.created_at = rows.integer(row, 11);
    todo.updated_at = rows.integer(row, 12);
    return todo;
}

std::string sql_of(std::initializer_list<const char*> parts) {
    std::string sql;
    for (const char* part : parts) {
        sql += part;
    }
    return sql;
}

// Statement texts made once from constant pieces; nothing from a request ever enters them.
const std::string& user_by_key_sql() {
    // A function static is built once and never moves, so its c_str() gives the Session cache one
    // address on every call.
    static const std::string sql = sql_of({user_select, "WHERE username_key = $1"});
    return sql;
}
const std::string& user_by_id_sql() {
    static const std::string sql = sql_of({user_select, "WHERE id = $1"});
    return sql;
}
// One live to-do of the owner, by id. The deletion test is written so the partial list index
// (owner_id, created_at) WHERE deleted_at IS NULL cannot serve it: on a table without statistics
// yet the planner ties that index with the primary key, picks it and reads the owner's whole list.
#define QUVIRA_LIVE_BY_ID "id = $2 AND owner_id = $1 AND (deleted_at IS NULL) IS TRUE"

const std::string& list_sql() {
    static const std::string sql =
        sql_of({"SELECT ", todo_columns,
                " FROM todos WHERE owner_id = $1 AND deleted_at IS NULL ORDER BY created_at, id"});
    return sql;
}
const std::string& find_sql() {
    // The subquery gives the image ids as a JSON array ordered by position, or NULL when the to-do
    // has none, in column 13.
    static const std::string sql =
        sql_of({"SELECT ", todo_columns,
                ", (SELECT json_agg(i.id ORDER BY i.position) FROM images i "
                "WHERE i.todo_id = todos.id) FROM todos WHERE " QUVIRA_LIVE_BY_ID});
    return sql;
}

// Each column is paired with a flag: when $3 is true, content takes $4, otherwise it keeps its
// value; a true flag with a null value clears the column. The casts fix each placeholder's type
// for prepare, which receives no types from Params.
constexpr const char* patch_set =
    "content = CASE WHEN $3::boolean THEN $4::text ELSE content END, "
    "time_millis = CASE WHEN $5::boolean THEN $6::double precision ELSE time_millis END, "
    "time_text = CASE WHEN $7::boolean THEN $8::text ELSE time_text END, "
    "location = CASE WHEN $9::boolean THEN $10::text ELSE location END, "
    "importance = CASE WHEN $11::boolean THEN $12::text ELSE importance END, "
    "necessity = CASE WHEN $13::boolean THEN $14::text ELSE necessity END, "
    "note = CASE WHEN $15::boolean THEN $16::text ELSE note END, "
    "completed_at = CASE WHEN $17::boolean THEN $18::double precision ELSE completed_at END, "
    "updated_at = $19::bigint ";

const std::string& update_sql() {
    static const std::string sql =
        sql_of({"UPDATE todos SET ", patch_set, "WHERE " QUVIRA_LIVE_BY_ID});
    return sql;
}
// Matches only a deleted to-do whose deleted_at is at or after $20. restore_todo appends $20 after
// the patch parameters; deleted_at is cleared as the patch applies.
const std::string& restore_sql() {
    static const std::string sql =
        sql_of({"UPDATE todos SET ", patch_set,
                ", deleted_at = NULL WHERE id = $2 AND owner_id = $1 AND deleted_at IS NOT NULL "
                "AND deleted_at >= $20::bigint"});
    return sql;
}

// $1 owner, $2 id, $3 to $18 the patch, $19 now.
Params patch_params(const std::string& owner_id, const std::string& todo_id, const TodoPatch& patch,
                    Millis now) {
    // For nested optional fields, value_or(std::nullopt) gives three cases. Absent becomes flag
    // false and null, so the column is kept. Present but empty becomes flag true and null, so the
    // column is cleared. Present with a value becomes flag true and that value. Example:
    // time_millis absent keeps the column, while an empty time_millis sets it to NULL.
    Params params;
    params.text(owner_id).text(todo_id);
    params.boolean(patch.content.has_value()).maybe_text(patch.content);
    params.boolean(patch.time_millis.has_value())
        .maybe_real(patch.time_millis.value_or(std::nullopt));
    params.boolean(patch.time_text.has_value()).maybe_text(patch.time_text.value_or(std::nullopt));
    params.boolean(patch.location.has_value()).maybe_text(patch.location.value_or(std::nullopt));
    params.boolean(patch.importance.has_value()).maybe_text(patch.importance);
    params.boolean(patch.necessity.has_value()).maybe_text(patch.necessity);
    params.boolean(patch.note.has_value()).maybe_text(patch.note.value_or(std::nullopt));
    params.boolean(patch.completed_at.has_value())
        .maybe_real(patch.completed_at.value_or(std::nullopt));
    params.integer(now);
    return params;
}

// An image takes the owner of the to-do it belongs to; a different owner is a caller's fault.
bool insert_image(pg::Session& conn, const ImageRow& image, const std::string& owner_id,
                  const std::string& todo_id, int position) {
    // An empty owner_id on the image means unset, and the image takes the to-do's owner.
    if (!image.owner_id.empty() && image.owner_id != owner_id) {
        throw DbError("image " + image.id + " does not belong to the owner of its to-do");
    }
    auto inserted = conn.run("INSERT INTO images (id, owner_id, todo_id, position, content_type, "
                             "bytes) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
                             Params()
                                 .text(image.id)
                                 .text(owner_id)
                                 .text(todo_id)
                                 .integer(position)
                                 .text(image.content_type)
                                 .bytes(image.bytes));
    // ON CONFLICT DO NOTHING reports 0 rows for an existing image id, which the callers turn into
    // conflict.
    return inserted.changed() == 1;
}

Outcome replace_images(pg::Session& conn, const std::string& owner_id, const std::string& todo_id,
                       const std::vector<ImageRow>& images) {
    // All the to-do's images are deleted first, then the given list is inserted at positions 0, 1
    // and so on; an empty list leaves none. On a conflict transact rolls back, because the outcome
    // is not done.
    conn.run("DELETE FROM images WHERE todo_id = $1", Params().text(todo_id));
    for (std::size_t position = 0; position < images.size(); ++position) {
        if (!insert_image(conn, images[position], owner_id, todo_id, static_cast<int>(position))) {
            return Outcome::conflict;
        }
    }
    return Outcome::done;
}

Outcome done_if(bool changed, Outcome otherwise) {
    return changed ? Outcome::done : otherwise;
}

// A call that answers other than done leaves nothing behind.
template <class T> bool commits(const T&) {
    return true;
}
template <> bool commits(const Outcome& outcome) {
    return outcome == Outcome::done;
}

class PostgresStorage final : public Storage {
  public:
    PostgresStorage(std::string url) : pool_(std::move(url), pool_limit) {}

    Result<bool> ping() override {
        // Succeeds when one row comes back; as a read, it is retried once on a stale connection.
        return transact<bool>([](pg::Session& conn) { return conn.run("SELECT 1").size() == 1; },
                              Scope::one_read);
    }

    Result<Outcome> create_user(const UserRow& user) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // An existing id or username_key inserts nothing, which answers conflict instead
                // of an error.
                auto inserted = conn.run(
                    "INSERT INTO users (id, username, username_key, display_name, password_hash, "
                    "ai_base_url, ai_model, ai_key_sealed, created_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING",
                    Params()
                        .text(user.id)
                        .text(user.username)
                        .text(user.username_key)
                        .text(user.display_name)
                        .text(user.password_hash)
                        .text(user.ai.base_url)
                        .text(user.ai.model)
                        .bytes(user.ai.sealed_api_key)
                        .integer(user.created_at));
                return done_if(inserted.changed() == 1, Outcome::conflict);
            },
            Scope::one_write);
    }

    Result<std::optional<UserRow>> find_user_by_key(const std::string& username_key) override {
        return find_user_where(user_by_key_sql(), username_key);
    }

    Result<std::optional<UserRow>> find_user(const std::string& user_id) override {
        return find_user_where(user_by_id_sql(), user_id);
    }

    Result<Outcome> update_profile(const std::string& user_id, const std::string& display_name,
                                   const AiSettings& ai) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // Replaces the name and all AI settings at once; a missing user changes no row and
                // answers not_found.
                auto updated = conn.run("UPDATE users SET display_name = $2, ai_base_url = $3, "
                                        "ai_model = $4, ai_key_sealed = $5 WHERE id = $1",
                                        Params()
                                            .text(user_id)
                                            .text(display_name)
                                            .text(ai.base_url)
                                            .text(ai.model)
                                            .bytes(ai.sealed_api_key));
                return done_if(updated.changed() == 1, Outcome::not_found);
            },
            Scope::one_write);
    }

    Result<Outcome> update_password_hash(const std::string& user_id,
                                         const std::string& password_hash) override {
        return transact<Outcome>(
            [&](pg::Session& conn) { return set_hash(conn, user_id, password_hash); },
            Scope::one_write);
    }

    Result<Outcome> change_password(const std::string& user_id, const std::string& password_hash,
                                    const std::string& keep_token_hash) override {
        // This runs in the default transaction scope: the new hash and the removal of the other
        // tokens commit together.
        return transact<Outcome>([&](pg::Session& conn) {
            if (set_hash(conn, user_id, password_hash) != Outcome::done) {
                return Outcome::not_found;
            }
            // Every token of the user except keep_token_hash is removed.
            conn.run("DELETE FROM tokens WHERE user_id = $1 AND token_hash <> $2",
                     Params().text(user_id).text(keep_token_hash));
            return Outcome::done;
        });
    }

    Result<Outcome> insert_token(const std::string& token_hash, const std::string& user_id,
                                 Millis now) override {
        // The user is checked first, so a missing one answers not_found rather than a foreign-key
        // DbError; an existing token hash answers conflict.
        return transact<Outcome>([&](pg::Session& conn) {
            if (conn.run("SELECT 1 FROM users WHERE id = $1", Params().text(user_id)).size() == 0) {
                return Outcome::not_found;
            }
            auto inserted =
                conn.run("INSERT INTO tokens (token_hash, user_id, created_at, last_used) "
                         "VALUES ($1, $2, $3, $3) ON CONFLICT DO NOTHING",
                         Params().text(token_hash).text(user_id).integer(now));
            return done_if(inserted.changed() == 1, Outcome::conflict);
        });
    }

    Result<std::optional<TokenRow>> find_token(const std::string& token_hash) override {
        return transact<std::optional<TokenRow>>(
            [&](pg::Session& conn) -> std::optional<TokenRow> {
                auto rows = conn.run("SELECT user_id, last_used FROM tokens WHERE token_hash = $1",
                                     Params().text(token_hash));
                if (rows.size() == 0) {
                    return std::nullopt;
                }
                // No list version here: a shared counter would make an account's writes wait for
                // each other.
                return TokenRow{rows.text(0, 0), rows.integer(0, 1), std::nullopt};
            },
            Scope::one_read);
    }

    Result<Outcome> touch_token(const std::string& token_hash, Millis now) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // A token removed meanwhile changes no row and answers not_found.
                auto updated = conn.run("UPDATE tokens SET last_used = $2 WHERE token_hash = $1",
                                        Params().text(token_hash).integer(now));
                return done_if(updated.changed() == 1, Outcome::not_found);
            },
            Scope::one_write);
    }

    Result<Outcome> delete_token(const std::string& token_hash) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                auto removed =
                    conn.run("DELETE FROM tokens WHERE token_hash = $1", Params().text(token_hash));
                return done_if(removed.changed() == 1, Outcome::not_found);
            },
            Scope::one_write);
    }

    Result<Outcome> record_failed_login(const std::string& username_key, Millis now) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // Each failure is its own row with its time, so count_failed_logins can count
                // within any window.
                conn.run("INSERT INTO login_failures (username_key, at) VALUES ($1, $2)",
                         Params().text(username_key).integer(now));
                return Outcome::done;
            },
            Scope::one_write);
    }

    Result<int> count_failed_logins(const std::string& username_key, Millis since) override {
        return transact<int>(
            [&](pg::Session& conn) {
                auto rows = conn.run(
                    "SELECT count(*) FROM login_failures WHERE username_key = $1 AND at >= $2",
                    Params().text(username_key).integer(since));
                // count(*) always yields one row, so row 0 exists even with no failures.
                return static_cast<int>(rows.integer(0, 0));
            },
            Scope::one_read);
    }

    Result<Outcome> clear_failed_logins(const std::string& username_key) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                conn.run("DELETE FROM login_failures WHERE username_key = $1",
                         Params().text(username_key));
                return Outcome::done;
            },
            Scope::one_write);
    }

    Result<std::vector<TodoRow>> list_todos(const std::string& owner_id) override {
        return transact<std::vector<TodoRow>>(
            [&](pg::Session& conn) {
                // Rows come in created_at then id order, which becomes the list order; index maps
                // each id to its slot so image ids can be attached.
                auto rows = conn.run(list_sql().c_str(), Params().text(owner_id));
                std::vector<TodoRow> todos;
                std::unordered_map<std::string, std::size_t> index;
                todos.reserve(rows.size());
                for (int row = 0; row < rows.size(); ++row) {
                    todos.push_back(read_todo(rows, row));
                    index.emplace(todos.back().id, todos.size() - 1);
                }
                // All the owner's image ids in one query; those of deleted to-dos find no entry.
                auto images = conn.run(
                    "SELECT todo_id, id FROM images WHERE owner_id = $1 ORDER BY todo_id, position",
                    Params().text(owner_id));
                for (int row = 0; row < images.size(); ++row) {
                    auto found = index.find(images.text(row, 0));
                    if (found != index.end()) {
                        todos[found->second].image_ids.push_back(images.text(row, 1));
                    }
                }
                return todos;
            },
            Scope::snapshot); // the to-dos and their image ids from one snapshot
    }

    Result<std::optional<TodoRow>> find_todo(const std::string& owner_id,
                                             const std::string& todo_id) override {
        return transact<std::optional<TodoRow>>(
            [&](pg::Session& conn) -> std::optional<TodoRow> {
                // One statement with the image ids, so answering a write costs one round trip.
                auto rows = conn.run(find_sql().c_str(), Params().text(owner_id).text(todo_id));
                if (rows.size() == 0) {
                    return std::nullopt;
                }
                TodoRow todo = read_todo(rows, 0);
                // Column 13 is null when the to-do has no images; otherwise it is a JSON array of
                // id strings.
                if (!rows.is_null(0, 13)) {
                    for (const auto& id : nlohmann::json::parse(rows.text(0, 13))) {
                        todo.image_ids.push_back(id.get<std::string>());
                    }
                }
                return todo;
            },
            Scope::one_read);
    }

    Result<Outcome> create_todos(const std::vector<TodoRow>& todos,
                                 const std::vector<ImageRow>& images) override {
        // A single to-do without images is one statement and runs as one_write. Anything more
        // needs a transaction, so a conflict or an error midway leaves nothing behind.
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // Images are looked up by id as each to-do names them; placed counts those
                // inserted, so an image that no to-do names is caught at the end.
                std::map<std::string, const ImageRow*> by_id;
                for (const auto& image : images) {
                    by_id.emplace(image.id, &image);
                }
                std::size_t placed = 0;
                for (const auto& todo : todos) {
                    auto inserted = conn.run(
                        "INSERT INTO todos (id, owner_id, content, time_millis, time_text, "
                        "location, "
                        "importance, necessity, note, completed_at, source_text, created_at, "
                        "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                        "$13) "
                        "ON CONFLICT DO NOTHING",
                        Params()
                            .text(todo.id)
                            .text(todo.owner_id)
                            .text(todo.content)
                            .maybe_real(todo.time_millis)
                            .maybe_text(todo.time_text)
                            .maybe_text(todo.location)
                            .text(todo.importance)
                            .text(todo.necessity)
                            .maybe_text(todo.note)
                            .maybe_real(todo.completed_at)
                            .maybe_text(todo.source_text)
                            .integer(todo.created_at)
                            .integer(todo.updated_at));
                    // An id already taken answers conflict, and transact rolls back the rows
                    // inserted before it.
                    if (inserted.changed() != 1) {
                        return Outcome::conflict;
                    }
                    for (std::size_t position = 0; position < todo.image_ids.size(); ++position) {
                        auto found = by_id.find(todo.image_ids[position]);
                        // Thrown as DbError, so transact rolls back and answers a failed Result
                        // with this message.
                        if (found == by_id.end()) {
                            throw DbError("to-do " + todo.id +
                                          " names an image that was not given");
                        }
                        if (!insert_image(conn, *found->second, todo.owner_id, todo.id,
                                          static_cast<int>(position))) {
                            return Outcome::conflict;
                        }
                        ++placed;
                    }
                }
                // Example: two images are given but only one is named, so placed is 1, not 2, and
                // the whole call fails and rolls back.
                if (placed != images.size()) {
                    throw DbError("an image was given that no to-do names");
                }
                return Outcome::done;
            },
            todos.size() == 1 && todos[0].image_ids.empty() && images.empty() ? Scope::one_write
                                                                              : Scope::transaction);
    }

    Result<Outcome> update_todo(const std::string& owner_id, const std::string& todo_id,
                                const TodoPatch& patch, Millis now) override {
        // With images, the update and the replacement need a transaction; without them, the update
        // alone is a single write.
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // Matches only a live to-do of this owner; a deleted or foreign one changes no row
                // and answers not_found.
                auto updated =
                    conn.run(update_sql().c_str(), patch_params(owner_id, todo_id, patch, now));
                if (updated.changed() != 1) {
                    return Outcome::not_found;
                }
                // An images value, even an empty one, replaces the whole image list; an absent one
                // leaves the images as they are.
                return patch.images ? replace_images(conn, owner_id, todo_id, *patch.images)
                                    : Outcome::done;
            },
            patch.images ? Scope::transaction : Scope::one_write);
    }

    Result<Outcome> delete_todo(const std::string& owner_id, const std::string& todo_id,
                                Millis now) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                // A soft delete: the row stays, with deleted_at set to now, until purge removes
                // it, and restore_todo can bring it back meanwhile.
                auto updated = conn.run("UPDATE todos SET deleted_at = $3 WHERE " QUVIRA_LIVE_BY_ID,
                                        Params().text(owner_id).text(todo_id).integer(now));
                return done_if(updated.changed() == 1, Outcome::not_found);
            },
            Scope::one_write);
    }

    Result<Outcome> restore_todo(const std::string& owner_id, const std::string& todo_id,
                                 const TodoPatch& patch, Millis deleted_since,
                                 Millis now) override {
        return transact<Outcome>(
            [&](pg::Session& conn) {
                auto params = patch_params(owner_id, todo_id, patch, now);
                // Parameter $20 lets the restore succeed only when the deletion is at or after
                // deleted_since; a to-do deleted earlier answers not_found.
                params.integer(deleted_since);
                auto updated = conn.run(restore_sql().c_str(), params);
                if (updated.changed() != 1) {
                    return Outcome::not_found;
                }
                return patch.images ? replace_images(conn, owner_id, todo_id, *patch.images)
                                    : Outcome::done;
            },
            patch.images ? Scope::transaction : Scope::one_write);
    }

    Result<Outcome> purge(Millis deleted_before, Millis tokens_unused_since) override {
        // In the default transaction scope the three deletes commit together; deleted_before is
        // the cutoff for both to-dos and login failures.
        return transact<Outcome>([&](pg::Session& conn) {
            // Images go with their to-dos (ON DELETE CASCADE).
            conn.run("DELETE FROM todos WHERE deleted_at IS NOT NULL AND deleted_at < $1",
                     Params().integer(deleted_before));
            conn.run("DELETE FROM tokens WHERE last_used < $1",
                     Params().integer(tokens_unused_since));
            conn.run("DELETE FROM login_failures WHERE at < $1", Params().integer(deleted_before));
            return Outcome::done;
        });
    }

    Result<std::optional<ImageRow>> find_image(const std::string& owner_id,
                                               const std::string& image_id) override {
        return transact<std::optional<ImageRow>>(
            [&](pg::Session& conn) -> std::optional<ImageRow> {
                // A binary answer: the bytes arrive as they are, not hex-encoded.
                auto rows =
                    conn.run("SELECT i.id, i.owner_id, i.content_type, i.bytes FROM images i "
                             "JOIN todos t ON t.id = i.todo_id "
                             "WHERE i.id = $2 AND i.owner_id = $1 AND t.deleted_at IS NULL",
                             Params().text(owner_id).text(image_id), true);
                if (rows.size() == 0) {
                    return std::nullopt;
                }
                // In a binary answer the text columns are their raw bytes too, so text() reads all
                // four; the join hides images of deleted to-dos.
                return ImageRow{rows.text(0, 0), rows.text(0, 1), rows.text(0, 2), rows.text(0, 3)};
            },
            Scope::one_read);
    }

  private:
    // How a call runs on its pooled connection. A single statement runs on its own (it is its
    // own transaction), which saves the two round trips of BEGIN and COMMIT.
    enum class Scope {
        transaction, // BEGIN ... COMMIT; rolled back unless the call answers done
        snapshot,    // several reads that must agree: one read-only, repeatable-read transaction
        one_read,    // one reading statement
        one_write,   // one writing statement
    };

    // A pooled connection that went stale (the server restarted) fails on first use. That use
    // is tried once more when it cannot have changed anything: a BEGIN, or a read. A single
    // write that fails so is answered with the error, since it may have been applied.
    template <class T>
    Result<T> transact(const std::function<T(pg::Session&)>& body,
                       Scope scope = Scope::transaction) {
        // At most two attempts, since the loop continues only when attempt is 0.
        for (int attempt = 0;; ++attempt) {
            auto taken = pool_.take();
            if (!taken) {
                return Result<T>::fail(taken.error());
            }
            pg::Session& conn = *taken.value();
            // A one_write may have been applied before failing, so it is never retried; a one_read
            // stays retryable throughout.
            bool retryable = scope != Scope::one_write;
            try {
                if (scope == Scope::transaction || scope == Scope::snapshot) {
                    pg::exec(conn.handle(), scope == Scope::snapshot
                                                ? "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"
                                                : "BEGIN");
                    // Once BEGIN has succeeded the body may have written, so a later failure is
                    // not retried; a failing BEGIN still is.
                    retryable = false;
                }
                T value = body(conn);
                if (scope == Scope::transaction || scope == Scope::snapshot) {
                    // A snapshot commits its read-only transaction; a transaction commits only
                    // when commits accepts the answer, and rolls back otherwise.
                    pg::exec(conn.handle(), commits(value) ? "COMMIT" : "ROLLBACK");
                }
                pool_.give_back(std::move(taken.value()));
                return Result<T>::ok(std::move(value));
            } catch (const DbError& error) {
                // broken is read before give_back, which closes a connection that is broken or
                // still inside a transaction.
                bool broken = PQstatus(conn.handle()) != CONNECTION_OK;
                if (!broken && PQtransactionStatus(conn.handle()) != PQTRANS_IDLE) {
                    // A statement error inside BEGIN leaves the transaction aborted; rolling back
                    // here returns the connection to the pool as idle instead of closed.
                    pg::ResultPtr ignored(PQexec(conn.handle(), "ROLLBACK"));
                }
                pool_.give_back(std::move(taken.value()));
                if (broken) {
                    // One broken connection suggests that the idle ones went stale with it, so
                    // they are closed rather than each failing a later call.
                    pool_.drop_idle(); // they went stale together
                }
                // Example: a one_read on a connection whose server restarted fails, the idle
                // sessions are dropped, and the second attempt opens a fresh connection.
                if (broken && retryable && attempt == 0) {
                    continue;
                }
                return Result<T>::fail(error.what());
            }
        }
    }

    Result<std::optional<UserRow>> find_user_where(const std::string& sql,
                                                   const std::string& value) {
        return transact<std::optional<UserRow>>(
            [&](pg::Session& conn) -> std::optional<UserRow> {
                // sql is a function static from user_by_key_sql or user_by_id_sql, so its address
                // stays stable for the prepared-statement cache.
                auto rows = conn.run(sql.c_str(), Params().text(value));
                if (rows.size() == 0) {
                    return std::nullopt;
                }
                return read_user(rows, 0);
            },
            Scope::one_read);
    }

    // Shared by update_password_hash and change_password; it runs inside whatever scope the caller
    // chose.
    static Outcome set_hash(pg::Session& conn, const std::string& user_id,
                            const std::string& password_hash) {
        auto updated = conn.run("UPDATE users SET password_hash = $2 WHERE id = $1",
                                Params().text(user_id).text(password_hash));
        return done_if(updated.changed() == 1, Outcome::not_found);
    }

    // Every call takes one session from here; at most pool_limit exist at once, and none are
    // opened until the first call.
    pg::Pool pool_;
};

} // namespace

// A migration failure answers a failed Result. The separate connection closes when conn leaves
// scope, which also ends its session and any advisory lock it held.
Result<std::unique_ptr<Storage>> open_postgres_storage(const std::string& url) {
    using R = Result<std::unique_ptr<Storage>>;
    // A connection of its own: it holds the migration lock and is closed afterwards.
    auto conn = pg::connect(url);
    if (!conn) {
        return R::fail(conn.error());
    }
    try {
        pg::migrate(conn.value().get());
    } catch (const DbError& error) {
        return R::fail(std::string("cannot migrate the database: ") + error.what());
    }
    return R::ok(std::make_unique<PostgresStorage>(url));
}

} // namespace quvira::server
