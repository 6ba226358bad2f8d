#include "context.hpp"
#include "images.hpp"
#include "json_body.hpp"
#include "json_shapes.hpp"
#include "messages.hpp"
#include "responses.hpp"
#include "todo_body.hpp"
#include "tokens.hpp"

#include <cmath>

namespace quvira::server {
namespace {

std::vector<ImageRow> image_rows(std::vector<std::string>& images, const std::string& owner) {
    std::vector<ImageRow> rows;
    // The image bytes are moved out, so after the call the caller's vector holds moved-from
    // strings.
    for (std::string& bytes : images) {
        ImageRow row;
        row.id = random_text(16);
        row.owner_id = owner;
        // The content type comes from the bytes themselves; a format that is not recognized is
        // stored as application/octet-stream.
        row.content_type = sniff_image_type(bytes).value_or("application/octet-stream");
        row.bytes = std::move(bytes);
        rows.push_back(std::move(row));
    }
    return rows;
}

// A time text without an instant gets the instant it names, when it names one.
void resolve_time_text(Context& context, TodoPatch& patch) {
    const bool has_text = patch.time_text && *patch.time_text && !(*patch.time_text)->empty();
    const bool has_instant = patch.time_millis && *patch.time_millis;
    // An instant given in the body always wins over the text; a null instant counts as no instant.
    if (!has_text || has_instant) {
        return;
    }
    auto instant = context.ingestor.resolve_time_text(**patch.time_text, context.now());
    // A phrase that cannot be resolved, or a result that is not finite, leaves the patch as the
    // body sent it.
    if (instant && std::isfinite(*instant)) {
        patch.time_millis = std::optional<double>(*instant);
    }
}

Checked<TodoBody> read_body(const HttpRequest& request) {
    auto body = parse_object(request.body);
    if (!body) {
        return body.refusal();
    }
    return parse_todo_body(body.value());
}

HttpResponse todo_answer(Context& context, int status, const std::string& owner,
                         const std::string& todo_id) {
    auto found = context.storage.find_todo(owner, todo_id);
    if (!found) {
        return storage_failure(context, found.error());
    }
    if (!found.value()) {
        return error_response(404, messages::todo_not_found);
    }
    return json_response(status, todo_json(*found.value()));
}

} // namespace

// The list is the one answer whose cost grows with the account, and the one read most: while
// the account's list version stands, the bytes built last time are the answer.
HttpResponse list_todos(Context& context, const Caller& caller) {
    // Without a list version there is nothing to key the cache on, so the list is built fresh
    // every time.
    if (caller.list_version) {
        if (auto kept = context.lists.find(caller.user_id, *caller.list_version)) {
            return shared_json_response(200, std::move(kept));
        }
    }
    auto todos = context.storage.list_todos(caller.user_id);
    if (!todos) {
        return storage_failure(context, todos.error());
    }
    nlohmann::json list = nlohmann::json::array();
    for (const TodoRow& todo : todos.value()) {
        list.push_back(todo_json(todo));
    }
    HttpResponse response = json_response(200, {{"todos", std::move(list)}});
    if (caller.list_version) {
        // The rows were read after the version, so they are at least as new as it says.
        auto built = std::make_shared<const std::string>(std::move(response.body));
        context.lists.store(caller.user_id, *caller.list_version, built);
        response = shared_json_response(200, std::move(built));
    }
    return response;
}

HttpResponse create_todo(Context& context, const HttpRequest& request, const Caller& caller) {
    auto body = read_body(request);
    if (!body) {
        return refusal_response(body.refusal());
    }
    TodoBody& todo = body.value();
    // A creation or restore needs content, but patch_todo does not.
    if (!todo.patch.content) {
        return error_response(400, messages::empty_content);
    }
    const Millis now = context.now();
    std::vector<ImageRow> images = image_rows(todo.images, caller.user_id);

    // A restore body naming a to-do deleted moments ago brings that one back whole.
    if (todo.id) {
        // The patch is copied before resolve_time_text runs, so a restore keeps the time fields
        // exactly as the body gave them.
        TodoPatch patch = todo.patch;
        if (!images.empty()) {
            patch.images = images;
        }
        auto restored = context.storage.restore_todo(caller.user_id, *todo.id, patch,
                                                     now - context.options.restore_grace, now);
        if (!restored) {
            return storage_failure(context, restored.error());
        }
        // Any other outcome falls through and creates a new to-do under a fresh id, reusing the
        // same image rows.
        if (restored.value() == Outcome::done) {
            return todo_answer(context, 200, caller.user_id, *todo.id);
        }
    }

    resolve_time_text(context, todo.patch);
    TodoRow row = todo_from_patch(todo.patch, random_text(16), caller.user_id, now);
    // image_ids keep the order in which images were decoded: the list first, then the single
    // image.
    for (const ImageRow& image : images) {
        row.image_ids.push_back(image.id);
    }
    auto created = context.storage.create_todos({row}, images);
    if (!created) {
        return storage_failure(context, created.error());
    }
    return json_response(201, todo_json(row));
}

HttpResponse patch_todo(Context& context, const HttpRequest& request, const Caller& caller,
                        const std::string& todo_id) {
    // The id is checked before the body is read, so a malformed id costs no parsing.
    if (!plausible_id(todo_id)) {
        return error_response(404, messages::todo_not_found);
    }
    auto body = read_body(request);
    if (!body) {
        return refusal_response(body.refusal());
    }
    TodoBody& todo = body.value();
    resolve_time_text(context, todo.patch);
    // An empty image list keeps the images; a non-empty one replaces them.
    if (!todo.images.empty()) {
        todo.patch.images = image_rows(todo.images, caller.user_id);
    }
    auto updated = context.storage.update_todo(caller.user_id, todo_id, todo.patch, context.now());
    if (!updated) {
        return storage_failure(context, updated.error());
    }
    // Every outcome other than done is reported as a missing to-do.
    if (updated.value() != Outcome::done) {
        return error_response(404, messages::todo_not_found);
    }
    // The to-do is read back so the reply carries the merged row and not just the patch.
    return todo_answer(context, 200, caller.user_id, todo_id);
}

HttpResponse delete_todo(Context& context, const Caller& caller, const std::string& todo_id) {
    if (!plausible_id(todo_id)) {
        return error_response(404, messages::todo_not_found);
    }
    auto deleted = context.storage.delete_todo(caller.user_id, todo_id, context.now());
    if (!deleted) {
        return storage_failure(context, deleted.error());
    }
    if (deleted.value() != Outcome::done) {
        return error_response(404, messages::todo_not_found);
    }
    return json_response(200, {{"ok", true}});
}

HttpResponse get_image(Context& context, const Caller& caller, const std::string& image_id) {
    if (!plausible_id(image_id)) {
        return error_response(404, messages::image_not_found);
    }
    auto found = context.storage.find_image(caller.user_id, image_id);
    if (!found) {
        return storage_failure(context, found.error());
    }
    if (!found.value()) {
        return error_response(404, messages::image_not_found);
    }
    ImageRow& image = *found.value();
    HttpResponse response;
    response.status = 200;
    // The type is sniffed again from the bytes instead of taken from the stored content_type.
    // nosniff tells browsers to keep it, and private keeps shared caches from storing the image.
    response.headers = {
        {"Content-Type", sniff_image_type(image.bytes).value_or("application/octet-stream")},
        {"Cache-Control", "private"},
        {"X-Content-Type-Options", "nosniff"},
    };
    response.body = std::move(image.bytes);
    return response;
}

} // namespace quvira::server
