/*
 * Maps request paths to routes and checks methods against them. Fixed paths are compared exactly
 * first, then two prefixes that each take one id segment. route_methods is the single list of
 * allowed methods: route_allows splits that same string, so it serves both the method check and
 * the Allow header.
 */
#include "router.hpp"

#include <array>
#include <utility>

namespace quvira::server {
namespace {

constexpr std::array<std::pair<std::string_view, Route>, 7> fixed_paths{{
    {"/api/health", Route::health},
    {"/api/auth/register", Route::register_account},
    {"/api/auth/login", Route::sign_in},
    {"/api/auth/password", Route::password},
    {"/api/me", Route::me},
    {"/api/todos", Route::todos},
    {"/api/ingest", Route::ingest},
}};

// The id after `prefix`, when the path is prefix + one non-empty segment.
std::optional<std::string> segment_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(rest);
}

} // namespace

std::optional<RouteMatch> match_route(std::string_view path) {
    for (const auto& [fixed, route] : fixed_paths) {
        if (path == fixed) {
            return RouteMatch{route, {}};
        }
    }
    if (auto id = segment_after(path, "/api/todos/")) {
        return RouteMatch{Route::todo, std::move(*id)};
    }
    if (auto id = segment_after(path, "/api/images/")) {
        return RouteMatch{Route::image, std::move(*id)};
    }
    return std::nullopt;
}

std::string_view route_methods(Route route) {
    switch (route) {
    case Route::health:
    case Route::image:
        return "GET";
    case Route::register_account:
    case Route::sign_in:
    case Route::password:
    case Route::ingest:
        return "POST";
    case Route::me:
        return "PATCH";
    case Route::todos:
        return "GET, POST";
    case Route::todo:
        return "PATCH, DELETE";
    }
    // Reached only by a value outside the enumerators; no method is then allowed.
    return "";
}

bool route_allows(Route route, std::string_view method) {
    std::string_view methods = route_methods(route);
    // Walks the ", "-separated list. For "GET, POST" and "POST": "GET" spans 0 to 3, at becomes 5,
    // no separator is found, so end is 9 and "POST" matches. at = end + 2 may pass the size, which
    // ends the loop.
    for (std::size_t at = 0; at < methods.size();) {
        std::size_t end = methods.find(", ", at);
        if (end == std::string_view::npos) {
            end = methods.size();
        }
        if (methods.substr(at, end - at) == method) {
            return true;
        }
        at = end + 2;
    }
    return false;
}

} // namespace quvira::server
