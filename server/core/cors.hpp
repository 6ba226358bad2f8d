#pragma once

#include "http_message.hpp"

#include <string>
#include <vector>

namespace quvira::server {

// Adds Vary: Origin to every answer, and Access-Control-Allow-Origin when the request's
// Origin is one of `allowed`; other origins get no CORS headers.
void add_cors_headers(HttpResponse& response, const HttpRequest& request,
                      const std::vector<std::string>& allowed);

// The answer to an OPTIONS preflight of a known route (204).
HttpResponse preflight_response(const HttpRequest& request, const std::vector<std::string>& allowed,
                                std::string_view route_methods);

} // namespace quvira::server
