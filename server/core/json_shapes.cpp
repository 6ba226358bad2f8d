/*
 * Turns storage rows into the JSON the page reads. Optional text becomes a string or null,
 * optional numbers go through json_number, and image ids become paths under /api/images/.
 */
#include "json_shapes.hpp"

#include <cmath>
#include <cstdint>

namespace quvira::server {
namespace {

nlohmann::json json_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

nlohmann::json json_number(std::optional<double> value) {
    // JSON has no NaN or infinity, so those become null, just as a missing value does.
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    constexpr double exact_limit = 9007199254740992.0; // 2^53
    // Whole values below 2^53 are exact in a double and are sent as integers. For example,
    // 1700000000000.0 is sent as 1700000000000, while 1.5 and 1e300 stay doubles.
    if (std::trunc(*value) == *value && std::fabs(*value) < exact_limit) {
        return static_cast<std::int64_t>(*value);
    }
    return *value;
}

nlohmann::json todo_json(const TodoRow& todo) {
    nlohmann::json urls = nlohmann::json::array();
    for (const std::string& id : todo.image_ids) {
        urls.push_back("/api/images/" + id);
    }
    // Copied before urls is moved into the object. It repeats the first image path, or is null
    // when there are no images.
    nlohmann::json first = urls.empty() ? nlohmann::json(nullptr) : urls.front();
    return {
        {"id", todo.id},
        {"content", todo.content},
        {"timeMillis", json_number(todo.time_millis)},
        {"timeText", json_text(todo.time_text)},
        {"location", json_text(todo.location)},
        {"importance", todo.importance},
        {"necessity", todo.necessity},
        {"note", json_text(todo.note)},
        {"completedAt", json_number(todo.completed_at)},
        {"sourceText", json_text(todo.source_text)},
        {"imageUrls", std::move(urls)},
        {"imageUrl", std::move(first)},
        {"createdAt", todo.created_at},
        {"updatedAt", todo.updated_at},
    };
}

nlohmann::json user_json(const UserRow& user, const std::string& api_key) {
    return {
        {"id", user.id},
        {"username", user.username},
        {"displayName", user.display_name},
        {"ai", {{"baseUrl", user.ai.base_url}, {"model", user.ai.model}, {"apiKey", api_key}}},
    };
}

} // namespace quvira::server
