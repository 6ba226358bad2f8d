/*
 * Applies a caller's profile change. Validation comes first: the body, displayName and the "ai"
 * settings are all checked before any storage read, so a bad body costs no database work. The
 * caller's row is then loaded, and only the fields that were supplied are merged in. A new API key
 * is sealed, or the stored one is opened. The profile is written back and the user JSON is
 * returned with the key in clear. The account vanishing at the read or the write answers 401.
 */
#include "context.hpp"
#include "json_body.hpp"
#include "json_shapes.hpp"
#include "messages.hpp"
#include "responses.hpp"
#include "utf8.hpp"

namespace quvira::server {
namespace {

// Counted in code points; the three limits below are in bytes.
constexpr std::size_t max_display_name_length = 40;
constexpr std::size_t max_base_url_bytes = 2048;
constexpr std::size_t max_model_bytes = 200;
constexpr std::size_t max_api_key_bytes = 4096;

struct AiChange {
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<std::string> api_key;
};

Checked<AiChange> read_ai(const nlohmann::json& body) {
    AiChange change;
    auto ai = body.find("ai");
    // Absent or null "ai" leaves every model setting as it is.
    if (ai == body.end() || ai->is_null()) {
        return change;
    }
    if (!ai->is_object()) {
        return wrong_type("ai");
    }
    struct Field {
        const char* name;
        const char* label;
        std::size_t limit;
        std::optional<std::string>* target;
    };
    // Each label names the nested field in the wrong-type text, for example "ai.model".
    const Field fields[] = {
        {"baseUrl", "ai.baseUrl", max_base_url_bytes, &change.base_url},
        {"model", "ai.model", max_model_bytes, &change.model},
        {"apiKey", "ai.apiKey", max_api_key_bytes, &change.api_key},
    };
    for (const Field& field : fields) {
        auto value = read_string(*ai, field.name, field.label);
        if (!value) {
            return value.refusal();
        }
        if (value.value()) {
            // Whitespace is trimmed before the length check. A supplied blank value stays empty
            // and clears the stored setting.
            std::string trimmed = trim(*value.value());
            if (trimmed.size() > field.limit) {
                return Refusal{400, messages::long_ai_field};
            }
            *field.target = std::move(trimmed);
        }
    }
    // Empty means not supplied or supplied blank, and both are accepted; only a non-empty address
    // must carry the scheme.
    const std::string& url = change.base_url.value_or("");
    if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
        return Refusal{400, messages::bad_base_url};
    }
    return change;
}

} // namespace

HttpResponse update_me(Context& context, const HttpRequest& request, const Caller& caller) {
    auto body = parse_object(request.body);
    if (!body) {
        return refusal_response(body.refusal());
    }
    auto display_name = read_string(body.value(), "displayName");
    if (!display_name) {
        return refusal_response(display_name.refusal());
    }
    auto ai = read_ai(body.value());
    if (!ai) {
        return refusal_response(ai.refusal());
    }
    // The row is read again here rather than trusted from caller, so absent fields keep their
    // stored values.
    auto found = context.storage.find_user(caller.user_id);
    if (!found) {
        return storage_failure(context, found.error());
    }
    if (!found.value()) {
        return error_response(401, messages::session_lost);
    }
    UserRow user = std::move(*found.value());
    if (display_name.value()) {
        std::string trimmed = trim(*display_name.value());
        if (code_point_count(trimmed) > max_display_name_length) {
            return error_response(400, messages::long_display_name);
        }
        user.display_name = std::move(trimmed);
    }
    const AiChange& change = ai.value();
    // value_or keeps the stored setting when the field was absent.
    user.ai.base_url = change.base_url.value_or(user.ai.base_url);
    user.ai.model = change.model.value_or(user.ai.model);
    std::string api_key;
    // A new key is sealed before storing. Otherwise the stored key is opened so that the answer
    // still carries it in clear.
    if (change.api_key) {
        api_key = *change.api_key;
        user.ai.sealed_api_key = context.sealer.seal(api_key);
    } else {
        api_key = context.open_api_key(user);
    }
    auto updated = context.storage.update_profile(user.id, user.display_name, user.ai);
    if (!updated) {
        return storage_failure(context, updated.error());
    }
    // The account disappeared between the read and the write.
    if (updated.value() == Outcome::not_found) {
        return error_response(401, messages::session_lost);
    }
    return json_response(200, user_json(user, api_key));
}

} // namespace quvira::server
