/*
 * Builds JSON HTTP answers. Every builder ends in serialized_json_response, so every answer
 * carries the same content type, no-store and nosniff headers. Errors become an `{error}` object.
 * A storage failure is reported to the operator through the context while the user sees only a
 * fixed text.
 */
#include "responses.hpp"

#include "context.hpp"
#include "messages.hpp"

namespace quvira::server {

HttpResponse json_response(int status, const nlohmann::json& body) {
    return serialized_json_response(
        status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpResponse serialized_json_response(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body = std::move(body);
    return response;
}

HttpResponse shared_json_response(int status, std::shared_ptr<const std::string> body) {
    // The body is left empty and the text goes in shared_body, so a cached list is sent without
    // being copied.
    HttpResponse response = serialized_json_response(status, {});
    response.shared_body = std::move(body);
    return response;
}

HttpResponse error_response(int status, std::string_view text) {
    return json_response(status, {{"error", text}});
}

HttpResponse refusal_response(const Refusal& refusal) {
    return error_response(refusal.status, refusal.text);
}

HttpResponse storage_failure(const Context& context, std::string_view engine_error) {
    context.report(std::string("storage: ") + std::string(engine_error));
    return error_response(500, messages::storage_failed);
}

} // namespace quvira::server
