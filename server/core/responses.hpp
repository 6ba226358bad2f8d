#pragma once

#include "checked.hpp"
#include "http_message.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quvira::server {

struct Context;

HttpResponse json_response(int status, const nlohmann::json& body);
// The same answer for JSON already written out.
HttpResponse serialized_json_response(int status, std::string body);
HttpResponse shared_json_response(int status, std::shared_ptr<const std::string> body);
// `{error}` with the user's text.
HttpResponse error_response(int status, std::string_view text);
HttpResponse refusal_response(const Refusal& refusal);
// 500 with a plain text; the engine's message goes to the operator only.
HttpResponse storage_failure(const Context& context, std::string_view engine_error);

} // namespace quvira::server
