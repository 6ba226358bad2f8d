#pragma once

#include "checked.hpp"
#include "http_message.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

namespace quvira::server {

struct Context;

HttpResponse json_response(int status, const nlohmann::json& body);
// `{error}` with the user's text.
HttpResponse error_response(int status, std::string_view text);
HttpResponse refusal_response(const Refusal& refusal);
// 500 with a plain text; the engine's message goes to the operator only.
HttpResponse storage_failure(const Context& context, std::string_view engine_error);

} // namespace quvira::server
