/*
 * Implements Storage on one SQLite file. Every change goes through WriteQueue, which runs each
 * write lambda in its own savepoint, while reads go through a ReaderPool capped at four
 * connections. A write lambda answers an Outcome, and anything other than done makes the queue
 * undo that write alone, so a lambda may return conflict after some of its rows are already
 * inserted. Each change to an owner's to-dos raises users.list_version in the same savepoint, and
 * find_token returns that value with the token. To-dos are soft-deleted through deleted_at and
 * removed later by purge.
 */
#include "sqlite_storage.hpp"

#include "sqlite_connection.hpp"
#include "sqlite_reader_pool.hpp"
#include "sqlite_write_queue.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quvira::server {

namespace {

using sqlite::Connection;
using sqlite::DbError;
using sqlite::Query;

// Passed to ReaderPool as its cap on read connections.
constexpr std::size_t reader_limit = 4;

// Column positions 0 to 8 must match the SELECT lists in find_user and find_user_by_key.
UserRow read_user(const Query& row) {
    UserRow user;
    user.id = row.column_text(0);
    user.username = row.column_text(1);
    user.username_key = row.column_text(2);
    user.display_name = row.column_text(3);
    user.password_hash = row.column_text(4);
    user.ai.base_url = row.column_text(5);
    user.ai.model = row.column_text(6);
    user.ai.sealed_api_key = row.column_text(7);
    user.created_at = row.column_integer(8);
    return user;
}

// Expects the thirteen columns in the order of the to-do SELECTs. NULL columns become empty
// optionals, and image_ids is left empty for the caller to fill.
TodoRow read_todo(const Query& row) {
    TodoRow todo;
    todo.id = row.column_text(0);
    todo.owner_id = row.column_text(1);
    todo.content = row.column_text(2);
    todo.time_millis = row.column_optional_real(3);
    todo.time_text = row.column_optional_text(4);
    todo.location = row.column_optional_text(5);
    todo.importance = row.column_text(6);
    todo.necessity = row.column_text(7);
    todo.note = row.column_optional_text(8);
    todo.completed_at = row.column_optional_real(9);
    todo.source_text = row.column_optional_text(10);
    todo.created_at = row.column_integer(11);
    todo.updated_at = row.column_integer(12);
    return todo;
}

// An image takes the owner of the to-do it belongs to; a different owner is a caller's fault.
void check_image_owner(const ImageRow& image, const std::string& owner_id) {
    // An image with an empty owner_id is accepted, and the to-do's owner is stored in its place.
    if (!image.owner_id.empty() && image.owner_id != owner_id) {
        throw DbError("image " + image.id + " does not belong to the owner of its to-do");
    }
}

// Stores the image at position; false when its id is taken.
bool insert_image(Connection& db, const ImageRow& image, const std::string& owner_id,
                  const std::string& todo_id, int position) {
    check_image_owner(image, owner_id);
    // ON CONFLICT DO NOTHING turns a duplicate id into zero changed rows instead of an error, so
    // the caller can answer conflict.
    auto insert = db.prepare("INSERT INTO images (id, owner_id, todo_id, position, content_type, "
                             "bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING");
    insert.text(1, image.id)
        .text(2, owner_id)
        .text(3, todo_id)
        .integer(4, position)
        .text(5, image.content_type)
        .blob(6, image.bytes);
    // One changed row means the image was stored. Zero means the id already existed.
    return insert.run() == 1;
}

// Every transaction that changes an owner's list raises its version (see TokenRow).
void raise_list_version(Connection& db, const std::string& owner_id) {
    // When no user has this id, nothing changes and no error is raised.
    db.prepare("UPDATE users SET list_version = list_version + 1 WHERE id = ?1")
        .text(1, owner_id)
        .run();
}

// Deletes every image of the to-do, then inserts the given list at positions 0, 1, 2 and so on, so
// list order becomes stored order. An empty list only clears the images. When an insert conflicts,
// the deletions are still done, but the caller returns conflict and the queue rolls back the
// savepoint, so the old images survive.
Outcome replace_images(Connection& db, const std::string& owner_id, const std::string& todo_id,
                       const std::vector<ImageRow>& images) {
    db.prepare("DELETE FROM images WHERE todo_id = ?1").text(1, todo_id).run();
    for (std::size_t position = 0; position < images.size(); ++position) {
        if (!insert_image(db, images[position], owner_id, todo_id, static_cast<int>(position))) {
            return Outcome::conflict;
        }
    }
    return Outcome::done;
}

// Binds ?3 to ?18 of the patch statements: a set flag, then the value, for each field.
void bind_patch(Query& query, const TodoPatch& patch) {
    // An empty outer optional binds the flag as 0, and the CASE then keeps the old column. For
    // nullable columns, value_or(nullopt) unwraps one layer, so a present but empty value writes
    // NULL. Example: a note of optional(nullopt) binds ?15=1 and ?16=NULL, which clears the note.
    // A missing content binds ?4 as NULL, but flag 0 keeps the old value, so NOT NULL is never
    // hit.
    query.integer(3, patch.content.has_value()).maybe_text(4, patch.content);
    query.integer(5, patch.time_millis.has_value())
        .maybe_real(6, patch.time_millis.value_or(std::nullopt));
    query.integer(7, patch.time_text.has_value())
        .maybe_text(8, patch.time_text.value_or(std::nullopt));
    query.integer(9, patch.location.has_value())
        .maybe_text(10, patch.location.value_or(std::nullopt));
    query.integer(11, patch.importance.has_value()).maybe_text(12, patch.importance);
    query.integer(13, patch.necessity.has_value()).maybe_text(14, patch.necessity);
    query.integer(15, patch.note.has_value()).maybe_text(16, patch.note.value_or(std::nullopt));
    query.integer(17, patch.completed_at.has_value())
        .maybe_real(18, patch.completed_at.value_or(std::nullopt));
}

// update_sql and restore_sql share this clause, so both use the same numbers: ?1 owner, ?2 id, ?3
// to ?18 from bind_patch, and ?19 the update time.
#define QUVIRA_PATCH_SET                                                                           \
    "content = CASE WHEN ?3 THEN ?4 ELSE content END, "                                            \
    "time_millis = CASE WHEN ?5 THEN ?6 ELSE time_millis END, "                                    \
    "time_text = CASE WHEN ?7 THEN ?8 ELSE time_text END, "                                        \
    "location = CASE WHEN ?9 THEN ?10 ELSE location END, "                                         \
    "importance = CASE WHEN ?11 THEN ?12 ELSE importance END, "                                    \
    "necessity = CASE WHEN ?13 THEN ?14 ELSE necessity END, "                                      \
    "note = CASE WHEN ?15 THEN ?16 ELSE note END, "                                                \
    "completed_at = CASE WHEN ?17 THEN ?18 ELSE completed_at END, "                                \
    "updated_at = ?19 "

// Only a live to-do of this owner matches. A deleted, missing or foreign one changes zero rows.
constexpr const char* update_sql =
    "UPDATE todos SET " QUVIRA_PATCH_SET "WHERE id = ?2 AND owner_id = ?1 AND deleted_at IS NULL";
// Applies the patch and clears deleted_at in one statement, but only for a to-do deleted at or
// after ?20. Example: one deleted at 1000 is restored with a ?20 of 900 and not with 1100.
constexpr const char* restore_sql =
    "UPDATE todos SET " QUVIRA_PATCH_SET ", deleted_at = NULL "
    "WHERE id = ?2 AND owner_id = ?1 AND deleted_at IS NOT NULL AND deleted_at >= ?20";

#undef QUVIRA_PATCH_SET

class SqliteStorage final : public Storage {
  public:
    // The writer connection arrives already migrated. The readers open their own connections to
    // the same path.
    SqliteStorage(std::unique_ptr<Connection> writer, const std::string& path)
        : writes_(std::move(writer)), reads_(path, reader_limit) {}

    // Runs a trivial query through the reader pool, so the answer shows whether a read connection
    // works.
    Result<bool> ping() override {
        return read<bool>([](Connection& db) {
            auto query = db.prepare("SELECT 1");
            return query.step();
        });
    }

    void release_memory() override {
        reads_.release_memory();
        // In the write queue's turn, so no write is using the connection.
        (void)writes_.run([](Connection& db) {
            sqlite3_db_release_memory(db.handle());
            return Outcome::done;
        });
    }

    // A duplicate id or username_key (UNIQUE) changes no row, and the call answers conflict
    // instead of raising an error.
    Result<Outcome> create_user(const UserRow& user) override {
        return writes_.run([&](Connection& db) {
            auto insert = db.prepare(
                "INSERT INTO users (id, username, username_key, display_name, password_hash, "
                "ai_base_url, ai_model, ai_key_sealed, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT DO NOTHING");
            insert.text(1, user.id)
                .text(2, user.username)
                .text(3, user.username_key)
                .text(4, user.display_name)
                .text(5, user.password_hash)
                .text(6, user.ai.base_url)
                .text(7, user.ai.model)
                .blob(8, user.ai.sealed_api_key)
                .integer(9, user.created_at);
            return insert.run() == 1 ? Outcome::done : Outcome::conflict;
        });
    }

    // username_key is UNIQUE, so at most one row can match.
    Result<std::optional<UserRow>> find_user_by_key(const std::string& username_key) override {
        return read<std::optional<UserRow>>([&](Connection& db) {
            auto query = db.prepare(
                "SELECT id, username, username_key, display_name, password_hash, ai_base_url, "
                "ai_model, ai_key_sealed, created_at FROM users WHERE username_key = ?1");
            query.text(1, username_key);
            return query.step() ? std::optional(read_user(query)) : std::nullopt;
        });
    }

    Result<std::optional<UserRow>> find_user(const std::string& user_id) override {
        return read<std::optional<UserRow>>([&](Connection& db) {
            auto query = db.prepare(
                "SELECT id, username, username_key, display_name, password_hash, ai_base_url, "
                "ai_model, ai_key_sealed, created_at FROM users WHERE id = ?1");
            query.text(1, user_id);
            return query.step() ? std::optional(read_user(query)) : std::nullopt;
        });
    }

    // The sealed key is replaced together with the other settings. A missing user answers
    // not_found.
    Result<Outcome> update_profile(const std::string& user_id, const std::string& display_name,
                                   const AiSettings& ai) override {
        return writes_.run([&](Connection& db) {
            auto update = db.prepare("UPDATE users SET display_name = ?2, ai_base_url = ?3, "
                                     "ai_model = ?4, ai_key_sealed = ?5 WHERE id = ?1");
            update.text(1, user_id)
                .text(2, display_name)
                .text(3, ai.base_url)
                .text(4, ai.model)
                .blob(5, ai.sealed_api_key);
            return update.run() == 1 ? Outcome::done : Outcome::not_found;
        });
    }

    Result<Outcome> update_password_hash(const std::string& user_id,
                                         const std::string& password_hash) override {
        return writes_.run([&](Connection& db) { return set_hash(db, user_id, password_hash); });
    }

    // The hash update and the token removal run in one write, so either both take effect or
    // neither does. Every token of the user except keep_token_hash is removed. A value that
    // matches no token removes them all.
    Result<Outcome> change_password(const std::string& user_id, const std::string& password_hash,
                                    const std::string& keep_token_hash) override {
        return writes_.run([&](Connection& db) {
            if (set_hash(db, user_id, password_hash) != Outcome::done) {
                return Outcome::not_found;
            }
            db.prepare("DELETE FROM tokens WHERE user_id = ?1 AND token_hash <> ?2")
                .text(1, user_id)
                .text(2, keep_token_hash)
                .run();
            return Outcome::done;
        });
    }

    // The user is looked up first so that an unknown id answers not_found. created_at and
    // last_used both take ?3.
    Result<Outcome> insert_token(const std::string& token_hash, const std::string& user_id,
                                 Millis now) override {
        return writes_.run([&](Connection& db) {
            auto user = db.prepare("SELECT 1 FROM users WHERE id = ?1");
            if (!user.text(1, user_id).step()) {
                return Outcome::not_found;
            }
            auto insert = db.prepare("INSERT INTO tokens (token_hash, user_id, created_at, "
                                     "last_used) VALUES (?1, ?2, ?3, ?3) ON CONFLICT DO NOTHING");
            insert.text(1, token_hash).text(2, user_id).integer(3, now);
            return insert.run() == 1 ? Outcome::done : Outcome::conflict;
        });
    }

    // The join returns nullopt for a token whose user row is gone. It also fetches the owner's
    // list_version in the same query.
    Result<std::optional<TokenRow>> find_token(const std::string& token_hash) override {
        return read<std::optional<TokenRow>>([&](Connection& db) -> std::optional<TokenRow> {
            auto query = db.prepare("SELECT t.user_id, t.last_used, u.list_version FROM tokens t "
                                    "JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?1");
            if (!query.text(1, token_hash).step()) {
                return std::nullopt;
            }
            return TokenRow{query.column_text(0), query.column_integer(1), query.column_integer(2)};
        });
    }

    // Answers not_found when the token has already been deleted or purged.
    Result<Outcome> touch_token(const std::string& token_hash, Millis now) override {
        return writes_.run([&](Connection& db) {
            auto update = db.prepare("UPDATE tokens SET last_used = ?2 WHERE token_hash = ?1");
            return update.text(1, token_hash).integer(2, now).run() == 1 ? Outcome::done
                                                                         : Outcome::not_found;
        });
    }

    Result<Outcome> delete_token(const std::string& token_hash) override {
        return writes_.run([&](Connection& db) {
            auto remove = db.prepare("DELETE FROM tokens WHERE token_hash = ?1");
            return remove.text(1, token_hash).run() == 1 ? Outcome::done : Outcome::not_found;
        });
    }

    // Each failure is its own row. count_failed_logins counts them within a time window, and
    // clear_failed_logins or purge removes them.
    Result<Outcome> record_failed_login(const std::string& username_key, Millis now) override {
        return writes_.run([&](Connection& db) {
            db.prepare("INSERT INTO login_failures (username_key, at) VALUES (?1, ?2)")
                .text(1, username_key)
                .integer(2, now)
                .run();
            return Outcome::done;
        });
    }

    // count(*) always yields one row, so the fallback to 0 is reached only when step gives no row.
    Result<int> count_failed_logins(const std::string& username_key, Millis since) override {
        return read<int>([&](Connection& db) {
            auto query = db.prepare(
                "SELECT count(*) FROM login_failures WHERE username_key = ?1 AND at >= ?2");
            query.text(1, username_key).integer(2, since);
            return query.step() ? static_cast<int>(query.column_integer(0)) : 0;
        });
    }

    Result<Outcome> clear_failed_logins(const std::string& username_key) override {
        return writes_.run([&](Connection& db) {
            db.prepare("DELETE FROM login_failures WHERE username_key = ?1")
                .text(1, username_key)
                .run();
            return Outcome::done;
        });
    }

    // Uses two queries in all instead of one image query per to-do. Ordering by created_at and
    // then id keeps the order stable when two to-dos share a time.
    Result<std::vector<TodoRow>> list_todos(const std::string& owner_id) override {
        return read<std::vector<TodoRow>>([&](Connection& db) {
            std::vector<TodoRow> todos;
            std::unordered_map<std::string, std::size_t> index;
            {
                static constexpr const char* sql =
                    "SELECT id, owner_id, content, time_millis, time_text, location, importance, "
                    "necessity, note, completed_at, source_text, created_at, updated_at FROM todos "
                    "WHERE owner_id = ?1 AND deleted_at IS NULL ORDER BY created_at, id";
                auto query = db.prepare(sql);
                query.text(1, owner_id);
                while (query.step()) {
                    todos.push_back(read_todo(query));
                    // The index stores vector positions, not pointers, so later push_backs that
                    // reallocate leave it valid.
                    index.emplace(todos.back().id, todos.size() - 1);
                }
            }
            // All the owner's image ids in one query; those of deleted to-dos find no entry.
            auto images = db.prepare(
                "SELECT todo_id, id FROM images WHERE owner_id = ?1 ORDER BY todo_id, position");
            images.text(1, owner_id);
            while (images.step()) {
                // Image rows whose to-do is deleted, or was not listed, have no entry and are
                // skipped. Sorting by position puts each image_ids list in stored order.
                auto found = index.find(images.column_text(0));
                if (found != index.end()) {
                    todos[found->second].image_ids.push_back(images.column_text(1));
                }
            }
            return todos;
        });
    }

    Result<std::optional<TodoRow>> find_todo(const std::string& owner_id,
                                             const std::string& todo_id) override {
        return read<std::optional<TodoRow>>([&](Connection& db) -> std::optional<TodoRow> {
            static constexpr const char* sql =
                "SELECT id, owner_id, content, time_millis, time_text, location, importance, "
                "necessity, note, completed_at, source_text, created_at, updated_at FROM todos "
                "WHERE id = ?2 AND owner_id = ?1 AND deleted_at IS NULL";
            std::optional<TodoRow> todo;
            {
                auto query = db.prepare(sql);
                query.text(1, owner_id).text(2, todo_id);
                if (!query.step()) {
                    return std::nullopt;
                }
                todo = read_todo(query);
            }
            auto images = db.prepare("SELECT id FROM images WHERE todo_id = ?1 ORDER BY position");
            images.text(1, todo_id);
            while (images.step()) {
                todo->image_ids.push_back(images.column_text(0));
            }
            return todo;
        });
    }

    // Inserts a batch of to-dos, each naming its images by id from the images list, at their index
    // in image_ids. Every given image must be placed: an unknown id or a leftover image throws
    // DbError, and a duplicate id answers conflict. In both cases the queue undoes every row this
    // call inserted.
    Result<Outcome> create_todos(const std::vector<TodoRow>& todos,
                                 const std::vector<ImageRow>& images) override {
        return writes_.run([&](Connection& db) {
            // Maps each id to its image. With duplicate ids in the input, emplace keeps the first.
            std::map<std::string, const ImageRow*> by_id;
            for (const auto& image : images) {
                by_id.emplace(image.id, &image);
            }
            std::size_t placed = 0;
            for (const auto& todo : todos) {
                auto insert = db.prepare(
                    "INSERT INTO todos (id, owner_id, content, time_millis, time_text, location, "
                    "importance, necessity, note, completed_at, source_text, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                    "ON CONFLICT DO NOTHING");
                insert.text(1, todo.id)
                    .text(2, todo.owner_id)
                    .text(3, todo.content)
                    .maybe_real(4, todo.time_millis)
                    .maybe_text(5, todo.time_text)
                    .maybe_text(6, todo.location)
                    .text(7, todo.importance)
                    .text(8, todo.necessity)
                    .maybe_text(9, todo.note)
                    .maybe_real(10, todo.completed_at)
                    .maybe_text(11, todo.source_text)
                    .integer(12, todo.created_at)
                    .integer(13, todo.updated_at);
                if (insert.run() != 1) {
                    return Outcome::conflict;
                }
                for (std::size_t position = 0; position < todo.image_ids.size(); ++position) {
                    auto found = by_id.find(todo.image_ids[position]);
                    if (found == by_id.end()) {
                        throw DbError("to-do " + todo.id + " names an image that was not given");
                    }
                    if (!insert_image(db, *found->second, todo.owner_id, todo.id,
                                      static_cast<int>(position))) {
                        return Outcome::conflict;
                    }
                    ++placed;
                }
            }
            // Example: three images are given and the to-dos name two of them. Then placed is 2,
            // not 3, and the whole batch fails.
            if (placed != images.size()) {
                throw DbError("an image was given that no to-do names");
            }
            // The set raises each owner's version once, however many of that owner's to-dos were
            // added.
            std::set<std::string> owners;
            for (const auto& todo : todos) {
                owners.insert(todo.owner_id);
            }
            for (const auto& owner : owners) {
                raise_list_version(db, owner);
            }
            return Outcome::done;
        });
    }

    Result<Outcome> update_todo(const std::string& owner_id, const std::string& todo_id,
                                const TodoPatch& patch, Millis now) override {
        return writes_.run([&](Connection& db) {
            auto update = db.prepare(update_sql);
            update.text(1, owner_id).text(2, todo_id).integer(19, now);
            bind_patch(update, patch);
            // Missing, deleted and foreign to-dos all answer not_found, and nothing else runs.
            if (update.run() != 1) {
                return Outcome::not_found;
            }
            raise_list_version(db, owner_id);
            // Images are replaced only when patch.images is set. An empty vector removes them all.
            return patch.images ? replace_images(db, owner_id, todo_id, *patch.images)
                                : Outcome::done;
        });
    }

    // A soft delete: the row and its images stay until purge, but the live-only queries no longer
    // return them.
    Result<Outcome> delete_todo(const std::string& owner_id, const std::string& todo_id,
                                Millis now) override {
        return writes_.run([&](Connection& db) {
            auto update = db.prepare("UPDATE todos SET deleted_at = ?3 "
                                     "WHERE id = ?2 AND owner_id = ?1 AND deleted_at IS NULL");
            update.text(1, owner_id).text(2, todo_id).integer(3, now);
            if (update.run() != 1) {
                return Outcome::not_found;
            }
            raise_list_version(db, owner_id);
            return Outcome::done;
        });
    }

    // Restores and patches a deleted to-do in one statement. A missing to-do, a live one, or one
    // deleted before deleted_since answers not_found.
    Result<Outcome> restore_todo(const std::string& owner_id, const std::string& todo_id,
                                 const TodoPatch& patch, Millis deleted_since,
                                 Millis now) override {
        return writes_.run([&](Connection& db) {
            auto update = db.prepare(restore_sql);
            update.text(1, owner_id).text(2, todo_id).integer(19, now).integer(20, deleted_since);
            bind_patch(update, patch);
            if (update.run() != 1) {
                return Outcome::not_found;
            }
            raise_list_version(db, owner_id);
            return patch.images ? replace_images(db, owner_id, todo_id, *patch.images)
                                : Outcome::done;
        });
    }

    // Removes soft-deleted to-dos older than deleted_before, tokens last used before
    // tokens_unused_since, and failed logins older than deleted_before, all in one write.
    Result<Outcome> purge(Millis deleted_before, Millis tokens_unused_since) override {
        return writes_.run([&](Connection& db) {
            // Images go with their to-dos (ON DELETE CASCADE).
            db.prepare("DELETE FROM todos WHERE deleted_at IS NOT NULL AND deleted_at < ?1")
                .integer(1, deleted_before)
                .run();
            db.prepare("DELETE FROM tokens WHERE last_used < ?1")
                .integer(1, tokens_unused_since)
                .run();
            db.prepare("DELETE FROM login_failures WHERE at < ?1").integer(1, deleted_before).run();
            return Outcome::done;
        });
    }

    Result<std::optional<ImageRow>> find_image(const std::string& owner_id,
                                               const std::string& image_id) override {
        // The join hides an image whose to-do is soft-deleted, even though the image row still
        // exists.
        return read<std::optional<ImageRow>>([&](Connection& db) -> std::optional<ImageRow> {
            auto query =
                db.prepare("SELECT i.id, i.owner_id, i.content_type, i.bytes FROM images i "
                           "JOIN todos t ON t.id = i.todo_id "
                           "WHERE i.id = ?2 AND i.owner_id = ?1 AND t.deleted_at IS NULL");
            query.text(1, owner_id).text(2, image_id);
            if (!query.step()) {
                return std::nullopt;
            }
            return ImageRow{query.column_text(0), query.column_text(1), query.column_text(2),
                            query.column_text(3)};
        });
    }

  private:
    // Every read goes through the pool. The body gets a pooled connection and its value comes back
    // as a Result.
    template <class T> Result<T> read(const std::function<T(Connection&)>& body) {
        return reads_.run<T>(body);
    }

    // Shared by update_password_hash and change_password, so the hash update runs inside the
    // caller's write.
    static Outcome set_hash(Connection& db, const std::string& user_id,
                            const std::string& password_hash) {
        auto update = db.prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1");
        return update.text(1, user_id).text(2, password_hash).run() == 1 ? Outcome::done
                                                                         : Outcome::not_found;
    }

    // Owns the only writing connection. Every method that changes data goes through it.
    sqlite::WriteQueue writes_;
    sqlite::ReaderPool reads_;
};

} // namespace

// Creates the parent folder, opens the writing connection, migrates the schema, and only then
// builds the storage. Each step's failure becomes a failed Result with the path in the message.
Result<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path) {
    using R = Result<std::unique_ptr<Storage>>;
    auto folder = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent path, and then no folder is created.
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            return R::fail("cannot create the data folder " + folder.string() + ": " +
                           error.message());
        }
    }
    auto writer = sqlite::Connection::open(path, true);
    if (!writer) {
        return R::fail("cannot open the database " + path + ": " + writer.error());
    }
    try {
        sqlite::migrate(*writer.value());
    } catch (const DbError& error) {
        return R::fail("cannot migrate the database " + path + ": " + error.what());
    }
    return R::ok(std::make_unique<SqliteStorage>(std::move(writer.value()), path));
}

} // namespace quvira::server
