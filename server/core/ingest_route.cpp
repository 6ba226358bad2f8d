/*
 * Runs the ingest route and the health check. ingest reads text or images from the body and adds
 * the caller's model settings with the opened key. It asks the ingestor for draft to-dos and turns
 * each into a row with its own image copies. All rows and images are then saved in one
 * create_todos call. health answers 200 or 503 by whether storage answers a ping.
 */
#include "context.hpp"
#include "images.hpp"
#include "json_body.hpp"
#include "messages.hpp"
#include "responses.hpp"
#include "todo_body.hpp"
#include "tokens.hpp"
#include "utf8.hpp"

#include <cmath>

namespace quvira::server {
namespace {

// The limit applies to the trimmed text, in bytes.
constexpr std::size_t max_text_bytes = 1024 * 1024;

Checked<IngestInput> read_input(const HttpRequest& request) {
    auto body = parse_object(request.body);
    if (!body) {
        return body.refusal();
    }
    IngestInput input;
    // An absent text and a null text both leave input.text empty.
    auto text = read_nullable_string(body.value(), "text");
    if (!text) {
        return text.refusal();
    }
    if (text.value() && *text.value()) {
        input.text = trim(**text.value());
        if (input.text.size() > max_text_bytes) {
            return Refusal{413, messages::long_ingest_text};
        }
    }
    // Images are read only when the trimmed text is empty, so a body with both uses the text and
    // ignores the images.
    if (input.text.empty()) {
        auto images = body.value().find("images");
        if (images != body.value().end() && !images->is_null()) {
            auto decoded = decode_images(*images, "images");
            if (!decoded) {
                return decoded.refusal();
            }
            input.images = std::move(decoded.value());
        }
    }
    if (input.text.empty() && input.images.empty()) {
        return Refusal{400, messages::empty_ingest};
    }
    return input;
}

// NaN and infinite times from the ingestor are dropped rather than stored.
std::optional<double> finite(std::optional<double> value) {
    return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    std::string trimmed = trim(*value);
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
}

// A draft as a stored to-do; whatever the ingestor got wrong falls back to the defaults.
TodoRow todo_from_draft(const DraftTodo& draft, const IngestInput& input, const Caller& caller,
                        Millis now, std::vector<ImageRow>& images) {
    TodoRow row;
    row.id = random_text(16);
    row.owner_id = caller.user_id;
    row.content = trim(draft.content);
    if (row.content.empty()) {
        // A blank content falls back to the input text, or to a fixed placeholder when the input
        // was images.
        row.content = input.text.empty() ? "查看图片" : input.text;
    }
    row.time_millis = finite(draft.time_millis);
    row.time_text = non_empty(draft.time_text);
    row.location = non_empty(draft.location);
    row.importance = valid_importance(draft.importance) ? draft.importance : "medium";
    row.necessity = valid_necessity(draft.necessity) ? draft.necessity : "should";
    row.note = non_empty(draft.note);
    if (!input.text.empty()) {
        row.source_text = input.text;
    }
    row.created_at = now;
    row.updated_at = now;
    // Each to-do owns its copies, so deleting one never takes another's images.
    for (std::size_t index : draft.images) {
        // Image indexes past the end of input.images are skipped.
        if (index >= input.images.size()) {
            continue;
        }
        ImageRow image;
        image.id = random_text(16);
        image.owner_id = caller.user_id;
        // The bytes passed the type check when they were decoded, so sniffing finds a type here.
        image.content_type = sniff_image_type(input.images[index]).value_or("");
        image.bytes = input.images[index];
        row.image_ids.push_back(image.id);
        images.push_back(std::move(image));
    }
    return row;
}

} // namespace

HttpResponse ingest(Context& context, const HttpRequest& request, const Caller& caller) {
    auto input = read_input(request);
    if (!input) {
        return refusal_response(input.refusal());
    }
    auto user = context.storage.find_user(caller.user_id);
    if (!user) {
        return storage_failure(context, user.error());
    }
    if (!user.value()) {
        return error_response(401, messages::session_lost);
    }
    IngestInput& in = input.value();
    in.model = ModelSettings{user.value()->ai.base_url, user.value()->ai.model,
                             context.open_api_key(*user.value())};
    in.now = context.now();

    auto drafts = context.ingestor.ingest(in);
    if (!drafts) {
        // The ingestor's message goes to the user unchanged, with status 502.
        return error_response(502, drafts.error());
    }
    std::vector<TodoRow> todos;
    std::vector<ImageRow> images;
    for (const DraftTodo& draft : drafts.value()) {
        // All rows from one ingest share in.now as their created and updated time.
        todos.push_back(todo_from_draft(draft, in, caller, in.now, images));
    }
    // With no drafts nothing is stored, and the answer is a count of 0.
    if (!todos.empty()) {
        auto created = context.storage.create_todos(todos, images);
        if (!created) {
            return storage_failure(context, created.error());
        }
    }
    return json_response(200, {{"count", todos.size()}});
}

HttpResponse health(Context& context) {
    auto ping = context.storage.ping();
    // The answer is 503 when the ping fails or reports false; only a failure carries an error to
    // report.
    if (!ping || !ping.value()) {
        if (!ping) {
            context.report("storage: " + ping.error());
        }
        return json_response(503, {{"ok", false}, {"error", messages::health_failed}});
    }
    return json_response(200, {{"ok", true}});
}

} // namespace quvira::server
