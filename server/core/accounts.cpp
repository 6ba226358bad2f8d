/*
 * Handles account registration, sign-in and password change. Each route reads a JSON body, checks
 * it and consults storage. Registration and sign-in end in signed_in, which issues a fresh bearer
 * token and stores only its hash. Sign-in and password change share one throttle: failed attempts
 * are recorded per username key, and both answer 429 once ten of them fall inside fifteen minutes.
 * Hashing and verification go through context.hasher, and storage errors become answers through
 * storage_failure.
 */
#include "context.hpp"
#include "json_body.hpp"
#include "json_shapes.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "responses.hpp"
#include "tokens.hpp"
#include "utf8.hpp"

namespace quvira::server {
namespace {

// Lengths are counted in code points, not bytes: "äöüäöü" is 12 bytes but 6 code points, so it
// meets the minimum.
constexpr std::size_t min_password_length = 6; // code points
constexpr std::size_t max_display_name_length = 40;
// Ten failures recorded for one username key within the window make sign-in and password change
// answer 429, even to the right password, until the older failures fall out of the window.
constexpr int max_failed_sign_ins = 10;
constexpr Millis failed_sign_in_window = 15LL * 60 * 1000;

// Every new account starts with these model settings and a sealed empty API key.
constexpr const char* default_base_url = "https://api.x.ai/v1";
constexpr const char* default_model = "grok-4.7";

struct Credentials {
    std::string username;
    std::string password;
    std::string display_name;
};

// A field that read_string yields no value for becomes an empty string. A body that is not an
// object, or a field read_string refuses, ends the read with that refusal. Callers therefore check
// for emptiness themselves.
Checked<Credentials> read_credentials(const HttpRequest& request) {
    auto body = parse_object(request.body);
    if (!body) {
        return body.refusal();
    }
    Credentials out;
    const std::pair<const char*, std::string*> fields[] = {
        {"username", &out.username},
        {"password", &out.password},
        {"displayName", &out.display_name},
    };
    for (const auto& [name, target] : fields) {
        auto value = read_string(body.value(), name);
        if (!value) {
            return value.refusal();
        }
        *target = value.value().value_or("");
    }
    return out;
}

// The name is trimmed before counting, so surrounding spaces don't count toward the 40-code-point
// limit; an empty name passes.
Checked<std::string> checked_display_name(const std::string& text) {
    std::string trimmed = trim(text);
    if (code_point_count(trimmed) > max_display_name_length) {
        return Refusal{400, messages::long_display_name};
    }
    return trimmed;
}

// The sign-in answer: a new token and the user record.
HttpResponse signed_in(Context& context, const UserRow& user) {
    // Only the token's hash is stored; the clear token leaves the server once, in this answer.
    const std::string token = random_text(32);
    auto stored = context.storage.insert_token(token_hash(token), user.id, context.now());
    if (!stored) {
        return storage_failure(context, stored.error());
    }
    return json_response(200,
                         {{"token", token}, {"user", user_json(user, context.open_api_key(user))}});
}

} // namespace

HttpResponse register_account(Context& context, const HttpRequest& request) {
    auto credentials = read_credentials(request);
    if (!credentials) {
        return refusal_response(credentials.refusal());
    }
    // parse_user_name yields a display form and a key; the key is what uniqueness and the failure
    // counter go by.
    auto name = parse_user_name(credentials.value().username);
    if (!name) {
        return error_response(400, messages::bad_name);
    }
    if (code_point_count(credentials.value().password) < min_password_length) {
        return error_response(400, messages::short_password);
    }
    auto display_name = checked_display_name(credentials.value().display_name);
    if (!display_name) {
        return refusal_response(display_name.refusal());
    }
    // Looked up first so that a taken name costs no hash; create_user still decides.
    auto existing = context.storage.find_user_by_key(name->key);
    if (!existing) {
        return storage_failure(context, existing.error());
    }
    if (existing.value()) {
        return error_response(409, messages::name_taken);
    }
    auto hash = context.hasher.hash(credentials.value().password);
    if (!hash) {
        context.report("password hash failed");
        return error_response(500, messages::storage_failed);
    }
    UserRow user;
    user.id = random_text(16);
    user.username = name->display;
    user.username_key = name->key;
    user.display_name = display_name.value();
    user.password_hash = *hash;
    user.ai = AiSettings{default_base_url, default_model, context.sealer.seal("")};
    user.created_at = context.now();
    auto created = context.storage.create_user(user);
    if (!created) {
        return storage_failure(context, created.error());
    }
    // Another registration of the same key can land between the lookup and this insert;
    // create_user's conflict outcome catches that and also answers 409.
    if (created.value() == Outcome::conflict) {
        return error_response(409, messages::name_taken);
    }
    return signed_in(context, user);
}

HttpResponse sign_in(Context& context, const HttpRequest& request) {
    auto credentials = read_credentials(request);
    if (!credentials) {
        return refusal_response(credentials.refusal());
    }
    const Millis now = context.now();
    auto name = parse_user_name(credentials.value().username);
    // user stays empty when the name does not parse, and verify then gets a null hash.
    std::optional<UserRow> user;
    if (name) {
        // The throttle is checked before the lookup and the hash. Example: with ten failures in
        // the last fifteen minutes the answer is 429 before the password is looked at.
        auto failures = context.storage.count_failed_logins(name->key, now - failed_sign_in_window);
        if (!failures) {
            return storage_failure(context, failures.error());
        }
        if (failures.value() >= max_failed_sign_ins) {
            return error_response(429, messages::throttled);
        }
        auto found = context.storage.find_user_by_key(name->key);
        if (!found) {
            return storage_failure(context, found.error());
        }
        user = std::move(found.value());
    }
    // An unknown name is checked against a dummy hash: it takes as long as a known one.
    const Verdict verdict =
        context.hasher.verify(user ? &user->password_hash : nullptr, credentials.value().password);
    if (verdict == Verdict::wrong) {
        // Failures are recorded only for names that parse, since only those have a key.
        if (name) {
            auto recorded = context.storage.record_failed_login(name->key, now);
            if (!recorded) {
                return storage_failure(context, recorded.error());
            }
        }
        return error_response(401, messages::sign_in_failed);
    }
    // A right password whose stored hash needs new parameters is hashed again and saved. A failed
    // hash or update is only reported, and sign-in still succeeds.
    if (verdict == Verdict::right_needs_rehash) {
        if (auto hash = context.hasher.hash(credentials.value().password)) {
            auto updated = context.storage.update_password_hash(user->id, *hash);
            if (!updated) {
                context.report("storage: " + updated.error());
            }
        }
    }
    // A successful sign-in clears the name's failure count.
    auto cleared = context.storage.clear_failed_logins(name->key);
    if (!cleared) {
        context.report("storage: " + cleared.error());
    }
    return signed_in(context, *user);
}

HttpResponse change_password(Context& context, const HttpRequest& request, const Caller& caller) {
    auto body = parse_object(request.body);
    if (!body) {
        return refusal_response(body.refusal());
    }
    auto old_password = read_string(body.value(), "oldPassword");
    if (!old_password) {
        return refusal_response(old_password.refusal());
    }
    auto new_password = read_string(body.value(), "newPassword");
    if (!new_password) {
        return refusal_response(new_password.refusal());
    }
    // The length check uses value_or(""), so an absent newPassword fails as an empty string. The
    // new password is therefore known to be present when it is dereferenced for hashing below.
    if (code_point_count(new_password.value().value_or("")) < min_password_length) {
        return error_response(400, messages::short_password);
    }
    auto user = context.storage.find_user(caller.user_id);
    if (!user) {
        return storage_failure(context, user.error());
    }
    if (!user.value()) {
        return error_response(401, messages::session_lost);
    }
    // Guesses of the current password count with failed sign-ins of the name: a token alone
    // must not make guessing the password cheaper.
    const Millis now = context.now();
    const std::string& key = user.value()->username_key;
    auto failures = context.storage.count_failed_logins(key, now - failed_sign_in_window);
    if (!failures) {
        return storage_failure(context, failures.error());
    }
    if (failures.value() >= max_failed_sign_ins) {
        return error_response(429, messages::throttled);
    }
    if (context.hasher.verify(&user.value()->password_hash, old_password.value().value_or("")) ==
        Verdict::wrong) {
        auto recorded = context.storage.record_failed_login(key, now);
        if (!recorded) {
            return storage_failure(context, recorded.error());
        }
        return error_response(401, messages::wrong_current_password);
    }
    auto hash = context.hasher.hash(*new_password.value());
    if (!hash) {
        context.report("password hash failed");
        return error_response(500, messages::storage_failed);
    }
    auto changed = context.storage.change_password(caller.user_id, *hash, caller.token_hash);
    if (!changed) {
        return storage_failure(context, changed.error());
    }
    return json_response(200, {{"ok", true}});
}

} // namespace quvira::server
