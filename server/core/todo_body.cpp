#include "todo_body.hpp"

#include "images.hpp"
#include "json_body.hpp"
#include "messages.hpp"
#include "tokens.hpp"
#include "utf8.hpp"

#include <cmath>

namespace quvira::server {
namespace {

constexpr double max_instant = 8.64e15; // the JavaScript Date range, in milliseconds

Checked<std::optional<std::optional<double>>> read_instant(const nlohmann::json& body,
                                                           const char* name) {
    // Absent and null values pass through unchecked; only a number that is given gets its range
    // checked.
    auto value = read_nullable_number(body, name);
    if (!value) {
        return value;
    }
    const auto& read = value.value();
    // A value of 1e16 is refused with 400. Exactly 8.64e15 passes, because the test is strictly
    // greater than.
    if (read && *read && (!std::isfinite(**read) || std::fabs(**read) > max_instant)) {
        return Refusal{400, messages::bad_instant};
    }
    return value;
}

// Trimmed, empty becomes null, at most `limit` UTF-16 units.
Checked<std::optional<std::optional<std::string>>> read_text(const nlohmann::json& body,
                                                             const char* name, std::size_t limit) {
    auto value = read_nullable_string(body, name);
    // Absent, null and refused values go back unchanged; only a string that is given gets trimmed.
    if (!value || !value.value() || !*value.value()) {
        return value;
    }
    std::string trimmed = trim(**value.value());
    // The limit is checked after trimming, so white space at the ends never counts against it.
    if (utf16_length(trimmed) > limit) {
        return Refusal{400, messages::long_text_field};
    }
    using Value = std::optional<std::optional<std::string>>;
    // A value that trims to nothing, such as "   ", is stored as null and not as an empty string.
    return trimmed.empty() ? Value{std::optional<std::string>{}} : Value{std::move(trimmed)};
}

Checked<std::vector<std::string>> read_images(const nlohmann::json& body) {
    std::vector<std::string> images;
    auto list = body.find("imagesBase64");
    if (list != body.end() && !list->is_null()) {
        // A null or absent list is skipped; decode_images sets the rules for the list itself.
        auto decoded = decode_images(*list, "imagesBase64");
        if (!decoded) {
            return decoded.refusal();
        }
        images = std::move(decoded.value());
    }
    auto single = read_nullable_string(body, "imageBase64");
    if (!single) {
        return single.refusal();
    }
    // An empty single string is treated as if it were absent.
    if (single.value() && *single.value() && !single.value()->value().empty()) {
        // The single image is added after the list and counts toward the same per-request cap. If
        // the list already holds the cap, the request is refused with 413.
        if (images.size() >= max_images_per_request) {
            return Refusal{413, messages::too_many_images};
        }
        auto image = decode_image(**single.value());
        if (!image) {
            return image.refusal();
        }
        images.push_back(std::move(image.value()));
    }
    return images;
}

} // namespace

bool valid_importance(const std::string& value) {
    return value == "high" || value == "medium" || value == "low";
}

bool valid_necessity(const std::string& value) {
    return value == "must" || value == "should" || value == "optional";
}

Checked<TodoBody> parse_todo_body(const nlohmann::json& body) {
    TodoBody out;
    TodoPatch& patch = out.patch;

    auto content = read_string(body, "content");
    if (!content) {
        return content.refusal();
    }
    if (content.value()) {
        std::string trimmed = trim(*content.value());
        if (trimmed.empty()) {
            return Refusal{400, messages::empty_content};
        }
        if (utf16_length(trimmed) > max_content_length) {
            return Refusal{400, messages::long_content};
        }
        patch.content = std::move(trimmed);
    }

    auto importance = read_string(body, "importance");
    if (!importance) {
        return importance.refusal();
    }
    // A value outside the set is refused. An absent field leaves patch.importance unset, because
    // the optional is copied as it is.
    if (importance.value() && !valid_importance(*importance.value())) {
        return Refusal{400, messages::bad_importance};
    }
    patch.importance = importance.value();

    auto necessity = read_string(body, "necessity");
    if (!necessity) {
        return necessity.refusal();
    }
    if (necessity.value() && !valid_necessity(*necessity.value())) {
        return Refusal{400, messages::bad_necessity};
    }
    patch.necessity = necessity.value();

    auto time_millis = read_instant(body, "timeMillis");
    if (!time_millis) {
        return time_millis.refusal();
    }
    patch.time_millis = time_millis.value();
    auto completed_at = read_instant(body, "completedAt");
    if (!completed_at) {
        return completed_at.refusal();
    }
    patch.completed_at = completed_at.value();

    auto time_text = read_text(body, "timeText", max_short_text_length);
    if (!time_text) {
        return time_text.refusal();
    }
    patch.time_text = time_text.value();
    auto location = read_text(body, "location", max_short_text_length);
    if (!location) {
        return location.refusal();
    }
    patch.location = location.value();
    auto note = read_text(body, "note", max_note_length);
    if (!note) {
        return note.refusal();
    }
    patch.note = note.value();

    auto images = read_images(body);
    if (!images) {
        return images.refusal();
    }
    out.images = std::move(images.value());

    auto id = read_nullable_string(body, "id");
    if (!id) {
        return id.refusal();
    }
    // An id that does not look like one made by random_text is dropped without a refusal, so the
    // body is treated as a new to-do.
    if (id.value() && *id.value() && plausible_id(**id.value())) {
        out.id = **id.value();
    }
    return out;
}

TodoRow todo_from_patch(const TodoPatch& patch, const std::string& id, const std::string& owner,
                        Millis now) {
    TodoRow row;
    row.id = id;
    row.owner_id = owner;
    // The caller must already have checked that content is set; otherwise the row gets empty
    // content. Absent and null optional fields both end up null, and the caller fills image_ids.
    row.content = patch.content.value_or("");
    row.time_millis = patch.time_millis.value_or(std::nullopt);
    row.time_text = patch.time_text.value_or(std::nullopt);
    row.location = patch.location.value_or(std::nullopt);
    row.importance = patch.importance.value_or("medium");
    row.necessity = patch.necessity.value_or("should");
    row.note = patch.note.value_or(std::nullopt);
    row.completed_at = patch.completed_at.value_or(std::nullopt);
    row.created_at = now;
    row.updated_at = now;
    return row;
}

} // namespace quvira::server
