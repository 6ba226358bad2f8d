/*
 * Implements the Storage interface with in-memory maps and vectors guarded by one mutex, so the
 * API routes can run in tests, from several threads at once, without a database. To-dos are
 * soft-deleted by setting deleted_at, and only purge removes them for good, together with their
 * images and with tokens not used recently. Each change to a user's to-do list raises a version
 * kept per owner, which find_token copies into every token row it returns. Every method returns an
 * ok result except ping, which fails while down is set. Tests read the counters and helper methods
 * to see the side effects of a route.
 */
#pragma once

#include "storage.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace quvira::server::testing {

// The storage interface kept in memory, for driving the routes without a database. The
// tests also read its rows to see what a route stored.
class MemoryStorage : public Storage {
  public:
    // Atomic because ping reads it without taking the mutex while a test sets it from another
    // thread.
    std::atomic<bool> down{false}; // ping fails, as a lost database would

    Result<bool> ping() override {
        if (down) {
            return Result<bool>::fail("database is gone");
        }
        return Result<bool>::ok(true);
    }

    // Only username_key is checked for a duplicate, scanning every user; the new row is then
    // stored under user.id.
    Result<Outcome> create_user(const UserRow& user) override {
        std::lock_guard lock(mutex_);
        for (const auto& [id, row] : users_) {
            if (row.username_key == user.username_key) {
                return done(Outcome::conflict);
            }
        }
        users_[user.id] = user;
        return done();
    }
    Result<std::optional<UserRow>> find_user_by_key(const std::string& key) override {
        std::lock_guard lock(mutex_);
        for (const auto& [id, row] : users_) {
            if (row.username_key == key) {
                return Result<std::optional<UserRow>>::ok(row);
            }
        }
        return Result<std::optional<UserRow>>::ok(std::nullopt);
    }
    Result<std::optional<UserRow>> find_user(const std::string& user_id) override {
        std::lock_guard lock(mutex_);
        auto found = users_.find(user_id);
        return Result<std::optional<UserRow>>::ok(
            found == users_.end() ? std::nullopt : std::optional<UserRow>(found->second));
    }
    // display_name and the whole ai settings are replaced together.
    Result<Outcome> update_profile(const std::string& user_id, const std::string& display_name,
                                   const AiSettings& ai) override {
        std::lock_guard lock(mutex_);
        auto found = users_.find(user_id);
        if (found == users_.end()) {
            return done(Outcome::not_found);
        }
        found->second.display_name = display_name;
        found->second.ai = ai;
        return done();
    }
    Result<Outcome> update_password_hash(const std::string& user_id,
                                         const std::string& hash) override {
        std::lock_guard lock(mutex_);
        auto found = users_.find(user_id);
        if (found == users_.end()) {
            return done(Outcome::not_found);
        }
        found->second.password_hash = hash;
        return done();
    }
    // Sets the new hash and removes every token of this user except the one whose hash is
    // keep_token_hash; a hash matching no token logs out all of them.
    Result<Outcome> change_password(const std::string& user_id, const std::string& hash,
                                    const std::string& keep_token_hash) override {
        std::lock_guard lock(mutex_);
        auto found = users_.find(user_id);
        if (found == users_.end()) {
            return done(Outcome::not_found);
        }
        found->second.password_hash = hash;
        std::erase_if(tokens_, [&](const auto& entry) {
            return entry.second.user_id == user_id && entry.first != keep_token_hash;
        });
        return done();
    }

    // A token with the same hash is overwritten. list_version is not kept with the token:
    // find_token fills it in at each read.
    Result<Outcome> insert_token(const std::string& token_hash, const std::string& user_id,
                                 Millis now) override {
        std::lock_guard lock(mutex_);
        tokens_[token_hash] = TokenRow{user_id, now, std::nullopt};
        return done();
    }
    Result<std::optional<TokenRow>> find_token(const std::string& token_hash) override {
        std::lock_guard lock(mutex_);
        auto found = tokens_.find(token_hash);
        if (found == tokens_.end()) {
            return Result<std::optional<TokenRow>>::ok(std::nullopt);
        }
        TokenRow row = found->second;
        // operator[] yields 0 for a user whose list never changed, so versions start at 0.
        row.list_version = list_versions_[row.user_id];
        return Result<std::optional<TokenRow>>::ok(row);
    }
    Result<Outcome> touch_token(const std::string& token_hash, Millis now) override {
        std::lock_guard lock(mutex_);
        auto found = tokens_.find(token_hash);
        if (found == tokens_.end()) {
            return done(Outcome::not_found);
        }
        found->second.last_used = now;
        // Counted so tests can see how often last_used is refreshed.
        ++touches;
        return done();
    }
    Result<Outcome> delete_token(const std::string& token_hash) override {
        std::lock_guard lock(mutex_);
        // erase returns the number removed, so 0 means the token did not exist.
        return done(tokens_.erase(token_hash) ? Outcome::done : Outcome::not_found);
    }

    Result<Outcome> record_failed_login(const std::string& key, Millis now) override {
        std::lock_guard lock(mutex_);
        // Failed logins are only appended; purge never prunes them, only clear_failed_logins does,
        // removing every entry for the key.
        failed_logins_.emplace_back(key, now);
        return done();
    }
    Result<int> count_failed_logins(const std::string& key, Millis since) override {
        std::lock_guard lock(mutex_);
        return Result<int>::ok(static_cast<int>(
            std::count_if(failed_logins_.begin(), failed_logins_.end(), [&](const auto& entry) {
                // The comparison is inclusive, so a failure at exactly since still counts.
                return entry.first == key && entry.second >= since;
            })));
    }
    Result<Outcome> clear_failed_logins(const std::string& key) override {
        std::lock_guard lock(mutex_);
        std::erase_if(failed_logins_, [&](const auto& entry) { return entry.first == key; });
        return done();
    }

    Result<std::vector<TodoRow>> list_todos(const std::string& owner_id) override {
        std::lock_guard lock(mutex_);
        std::vector<TodoRow> out;
        for (const Stored& stored : todos_) {
            if (stored.row.owner_id == owner_id && !stored.deleted_at) {
                out.push_back(stored.row);
            }
        }
        return Result<std::vector<TodoRow>>::ok(std::move(out));
    }
    Result<std::optional<TodoRow>> find_todo(const std::string& owner_id,
                                             const std::string& todo_id) override {
        std::lock_guard lock(mutex_);
        Stored* stored = live(owner_id, todo_id);
        return Result<std::optional<TodoRow>>::ok(stored ? std::optional<TodoRow>(stored->row)
                                                         : std::nullopt);
    }
    // The version rises once per to-do: creating three to-dos raises the owner's version by 3.
    Result<Outcome> create_todos(const std::vector<TodoRow>& todos,
                                 const std::vector<ImageRow>& images) override {
        std::lock_guard lock(mutex_);
        for (const ImageRow& image : images) {
            images_[image.id] = image;
        }
        for (const TodoRow& todo : todos) {
            todos_.push_back(Stored{todo, std::nullopt});
            ++list_versions_[todo.owner_id];
        }
        return done();
    }
    Result<Outcome> update_todo(const std::string& owner_id, const std::string& todo_id,
                                const TodoPatch& patch, Millis now) override {
        std::lock_guard lock(mutex_);
        Stored* stored = live(owner_id, todo_id);
        if (!stored) {
            return done(Outcome::not_found);
        }
        apply(stored->row, patch, now);
        ++list_versions_[owner_id];
        return done();
    }
    Result<Outcome> delete_todo(const std::string& owner_id, const std::string& todo_id,
                                Millis now) override {
        std::lock_guard lock(mutex_);
        Stored* stored = live(owner_id, todo_id);
        if (!stored) {
            return done(Outcome::not_found);
        }
        stored->deleted_at = now;
        ++list_versions_[owner_id];
        return done();
    }
    // Only a to-do deleted at or after deleted_since can come back; a live one, or one deleted
    // earlier, gives not_found.
    Result<Outcome> restore_todo(const std::string& owner_id, const std::string& todo_id,
                                 const TodoPatch& patch, Millis deleted_since,
                                 Millis now) override {
        std::lock_guard lock(mutex_);
        for (Stored& stored : todos_) {
            if (stored.row.owner_id == owner_id && stored.row.id == todo_id && stored.deleted_at &&
                *stored.deleted_at >= deleted_since) {
                stored.deleted_at.reset();
                apply(stored.row, patch, now);
                ++list_versions_[owner_id];
                return done();
            }
        }
        return done(Outcome::not_found);
    }
    Result<Outcome> purge(Millis deleted_before, Millis tokens_unused_since) override {
        std::lock_guard lock(mutex_);
        std::erase_if(todos_, [&](const Stored& stored) {
            // Strictly older deletions are removed: a to-do with deleted_at equal to
            // deleted_before is kept.
            if (!stored.deleted_at || *stored.deleted_at >= deleted_before) {
                return false;
            }
            for (const std::string& image : stored.row.image_ids) {
                images_.erase(image);
            }
            return true;
        });
        std::erase_if(tokens_, [&](const auto& entry) {
            // Also strict: a token last used exactly at tokens_unused_since survives. Purge does
            // not raise any list version, since the rows it removes were already hidden.
            return entry.second.last_used < tokens_unused_since;
        });
        ++purges;
        return done();
    }

    // Only the images of the owner's to-dos that are not deleted.
    Result<std::optional<ImageRow>> find_image(const std::string& owner_id,
                                               const std::string& image_id) override {
        std::lock_guard lock(mutex_);
        // Scans every to-do, so an image row that no live to-do of this owner lists is not
        // returned even though it still exists in images_.
        for (const Stored& stored : todos_) {
            const auto& ids = stored.row.image_ids;
            if (stored.row.owner_id == owner_id && !stored.deleted_at &&
                std::find(ids.begin(), ids.end(), image_id) != ids.end()) {
                auto image = images_.find(image_id);
                if (image != images_.end()) {
                    return Result<std::optional<ImageRow>>::ok(image->second);
                }
            }
        }
        return Result<std::optional<ImageRow>>::ok(std::nullopt);
    }

    // For assertions.
    std::optional<UserRow> user_named(const std::string& key) {
        // value() is safe here because find_user_by_key always returns ok.
        return find_user_by_key(key).value();
    }
    std::size_t token_count() {
        std::lock_guard lock(mutex_);
        return tokens_.size();
    }
    std::size_t image_count() {
        std::lock_guard lock(mutex_);
        return images_.size();
    }
    // Atomic so tests can read them without the mutex while other threads are still making calls.
    std::atomic<int> touches{0};
    std::atomic<int> purges{0};

  private:
    // deleted_at empty means the to-do is live; set means it is soft-deleted.
    struct Stored {
        TodoRow row;
        std::optional<Millis> deleted_at;
    };

    static Result<Outcome> done(Outcome outcome = Outcome::done) {
        return Result<Outcome>::ok(outcome);
    }

    Stored* live(const std::string& owner_id, const std::string& todo_id) {
        for (Stored& stored : todos_) {
            if (stored.row.owner_id == owner_id && stored.row.id == todo_id && !stored.deleted_at) {
                return &stored;
            }
        }
        return nullptr;
    }

    // Each optional field of the patch overwrites the row only when it is set. If images is set,
    // even to an empty list, every old image row is erased and replaced. updated_at always becomes
    // now.
    void apply(TodoRow& row, const TodoPatch& patch, Millis now) {
        auto set = [](auto& field, const auto& value) {
            if (value) {
                field = *value;
            }
        };
        set(row.content, patch.content);
        set(row.time_millis, patch.time_millis);
        set(row.time_text, patch.time_text);
        set(row.location, patch.location);
        set(row.importance, patch.importance);
        set(row.necessity, patch.necessity);
        set(row.note, patch.note);
        set(row.completed_at, patch.completed_at);
        if (patch.images) {
            for (const std::string& old : row.image_ids) {
                images_.erase(old);
            }
            row.image_ids.clear();
            for (const ImageRow& image : *patch.images) {
                images_[image.id] = image;
                row.image_ids.push_back(image.id);
            }
        }
        row.updated_at = now;
    }

    std::mutex mutex_;
    std::map<std::string, UserRow> users_;
    std::map<std::string, TokenRow> tokens_;
    std::map<std::string, std::int64_t> list_versions_; // raised by every change of a list
    std::vector<std::pair<std::string, Millis>> failed_logins_;
    std::vector<Stored> todos_;
    std::map<std::string, ImageRow> images_;
};

} // namespace quvira::server::testing
