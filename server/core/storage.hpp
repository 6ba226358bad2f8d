#pragma once

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quvira::server {

// Milliseconds since the Unix epoch.
using Millis = std::int64_t;

struct AiSettings {
    std::string base_url;
    std::string model;
    std::string sealed_api_key; // encrypted by the core; storage keeps the bytes as they are
};

struct UserRow {
    std::string id;
    std::string username;
    std::string username_key; // case-folded name: unique
    std::string display_name;
    std::string password_hash; // Argon2id string as libsodium writes it
    AiSettings ai;
    Millis created_at = 0;
};

struct ImageRow {
    std::string id;
    std::string owner_id;
    std::string content_type;
    std::string bytes;
};

struct TodoRow {
    std::string id;
    std::string owner_id;
    std::string content;
    std::optional<double> time_millis;
    std::optional<std::string> time_text;
    std::optional<std::string> location;
    std::string importance = "medium";
    std::string necessity = "should";
    std::optional<std::string> note;
    std::optional<double> completed_at;
    std::optional<std::string> source_text;
    std::vector<std::string> image_ids; // in order
    Millis created_at = 0;
    Millis updated_at = 0;
};

// Only the fields that are set change; an inner nullopt stores null.
struct TodoPatch {
    std::optional<std::string> content;
    std::optional<std::optional<double>> time_millis;
    std::optional<std::optional<std::string>> time_text;
    std::optional<std::optional<std::string>> location;
    std::optional<std::string> importance;
    std::optional<std::string> necessity;
    std::optional<std::optional<std::string>> note;
    std::optional<std::optional<double>> completed_at;
    // Set: the to-do's images become these (already stored with put_images in the same call).
    std::optional<std::vector<ImageRow>> images;
};

struct TokenRow {
    std::string user_id;
    Millis last_used = 0;
    // The owner's list version: raised by every transaction that changes the owner's to-do
    // list (its images included), so an equal version means an unchanged list. Empty when
    // the engine keeps none.
    std::optional<std::int64_t> list_version;
};

enum class Outcome { done, not_found, conflict };

// One storage engine. Every call is one transaction and is safe to make from several
// threads at once; a failure of the engine itself comes back as an error value.
class Storage {
  public:
    virtual ~Storage() = default;

    virtual Result<bool> ping() = 0;
    // Gives back the caches the engine keeps per connection; called when the server is idle.
    virtual void release_memory() {}

    // Accounts. create_user answers conflict when username_key is taken.
    virtual Result<Outcome> create_user(const UserRow& user) = 0;
    virtual Result<std::optional<UserRow>> find_user_by_key(const std::string& username_key) = 0;
    virtual Result<std::optional<UserRow>> find_user(const std::string& user_id) = 0;
    virtual Result<Outcome> update_profile(const std::string& user_id,
                                           const std::string& display_name,
                                           const AiSettings& ai) = 0;
    virtual Result<Outcome> update_password_hash(const std::string& user_id,
                                                 const std::string& password_hash) = 0;
    // Sets the new hash and ends every token of the account but keep_token_hash.
    virtual Result<Outcome> change_password(const std::string& user_id,
                                            const std::string& password_hash,
                                            const std::string& keep_token_hash) = 0;

    // Tokens, by the SHA-256 of the token (never the token itself).
    virtual Result<Outcome> insert_token(const std::string& token_hash, const std::string& user_id,
                                         Millis now) = 0;
    virtual Result<std::optional<TokenRow>> find_token(const std::string& token_hash) = 0;
    virtual Result<Outcome> touch_token(const std::string& token_hash, Millis now) = 0;
    virtual Result<Outcome> delete_token(const std::string& token_hash) = 0;

    // Sign-in throttling, by case-folded user name.
    virtual Result<Outcome> record_failed_login(const std::string& username_key, Millis now) = 0;
    virtual Result<int> count_failed_logins(const std::string& username_key, Millis since) = 0;
    virtual Result<Outcome> clear_failed_logins(const std::string& username_key) = 0;

    // To-dos of one owner. Deleted to-dos are kept (with their images) until purged, so a
    // restore by id within the grace period brings them back whole.
    virtual Result<std::vector<TodoRow>> list_todos(const std::string& owner_id) = 0;
    virtual Result<std::optional<TodoRow>> find_todo(const std::string& owner_id,
                                                     const std::string& todo_id) = 0;
    // Stores the images, then the to-dos, all in one transaction.
    virtual Result<Outcome> create_todos(const std::vector<TodoRow>& todos,
                                         const std::vector<ImageRow>& images) = 0;
    virtual Result<Outcome> update_todo(const std::string& owner_id, const std::string& todo_id,
                                        const TodoPatch& patch, Millis now) = 0;
    virtual Result<Outcome> delete_todo(const std::string& owner_id, const std::string& todo_id,
                                        Millis now) = 0;
    // Brings back a to-do deleted at or after deleted_since; not_found otherwise.
    virtual Result<Outcome> restore_todo(const std::string& owner_id, const std::string& todo_id,
                                         const TodoPatch& patch, Millis deleted_since,
                                         Millis now) = 0;
    // Removes to-dos deleted before the instant, with their images, and expired tokens.
    // Failed sign-ins recorded before deleted_before go too (the grace outlasts the window).
    virtual Result<Outcome> purge(Millis deleted_before, Millis tokens_unused_since) = 0;

    // Only an image of one of the owner's to-dos that is not deleted: a deleted to-do's
    // images are unreachable until a restore brings them back.
    virtual Result<std::optional<ImageRow>> find_image(const std::string& owner_id,
                                                       const std::string& image_id) = 0;
};

} // namespace quvira::server
