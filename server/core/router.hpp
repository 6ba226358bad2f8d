#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvira::server {

enum class Route { health, register_account, sign_in, password, me, todos, todo, image, ingest };

struct RouteMatch {
    Route route;
    std::string id; // of /api/todos/{id} and /api/images/{id}
};

std::optional<RouteMatch> match_route(std::string_view path);

// The methods a route answers, as an Allow header lists them (OPTIONS aside).
std::string_view route_methods(Route route);

bool route_allows(Route route, std::string_view method);

} // namespace quvira::server
