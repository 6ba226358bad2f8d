/*
 * Builds the CORS part of every answer. Both functions compare the request's Origin header with
 * the allowed list by exact string match. Only a match adds the Access-Control headers.
 */
#include "cors.hpp"

#include <algorithm>

namespace quvira::server {
namespace {

const std::string* allowed_origin(const HttpRequest& request,
                                  const std::vector<std::string>& allowed) {
    const std::string* origin = request.header("origin");
    if (!origin || std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) {
        return nullptr;
    }
    return origin;
}

} // namespace

void add_cors_headers(HttpResponse& response, const HttpRequest& request,
                      const std::vector<std::string>& allowed) {
    // Vary goes on every answer, whether the origin matches or not, because the answer differs by
    // Origin.
    response.headers.emplace_back("Vary", "Origin");
    if (const std::string* origin = allowed_origin(request, allowed)) {
        response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    }
}

HttpResponse preflight_response(const HttpRequest& request, const std::vector<std::string>& allowed,
                                std::string_view route_methods) {
    HttpResponse response;
    response.status = 204;
    // Allow is sent whatever the origin: the route's methods plus OPTIONS.
    response.headers.emplace_back("Allow", std::string(route_methods) + ", OPTIONS");
    if (allowed_origin(request, allowed)) {
        response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE");
        response.headers.emplace_back("Access-Control-Allow-Headers",
                                      "Authorization, Content-Type");
        // A Max-Age of 600 seconds lets the browser reuse this preflight for ten minutes.
        response.headers.emplace_back("Access-Control-Max-Age", "600");
        const std::string* private_network =
            request.header("access-control-request-private-network");
        // Private-network access is granted only when the preflight asks for it with exactly
        // "true".
        if (private_network && *private_network == "true") {
            response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
        }
    }
    return response;
}

} // namespace quvira::server
